// Reading one member of a JSON object: absent as a null pointer, absent as null, or absent as the KeyError (and a
// value that is not an object as the TypeError) that each reader names in its own words; a member of one wanted
// type or nothing; and a value held as text in the one written form a reader wants. Logs and reports show the
// error texts, so each reader passes its own. Pure functions: any thread, never block.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/json/json.h"

namespace halvane::json {

// The member `key` of `object`; nullptr when it is absent or `object` is not an object.
const Json* find_member(const Json& object, std::string_view key);
// The same, for a reader that takes the member over (moves it out, or changes it in place).
Json* find_member(Json& object, std::string_view key);
// The member `key` of `object`, or null when it is absent or `object` is not an object: for readers to which an
// absent member and a null one are alike.
const Json& member_or_null(const Json& object, std::string_view key);

// How required_member names its failures.
struct MemberTexts {
  // Who holds the member: KeyError "<owner> has no '<key>'"; empty: KeyError "'<key>'" (Python's form).
  std::string_view owner = {};
  // TypeError with this text when `object` is not an object; empty: such a value has no member (KeyError).
  std::string_view not_object = {};
};
// The member `key` of `object`: KeyError when it is absent, TypeError as `texts` says. The error names the
// caller's line as the place it was raised, as log lines show it.
const Json& required_member(const Json& object, std::string_view key, const MemberTexts& texts = {},
                            std::source_location where = std::source_location::current());
// The KeyError required_member raises for an absent `key`, for a reader that knows the member is absent already.
KeyError missing_member(std::string_view key, const MemberTexts& texts = {},
                        std::source_location where = std::source_location::current());

// The member `key` if it is text; nothing when it is absent, of another type, or `object` is not an object: for
// documents from outside in which a value of the wrong type counts as not sent.
std::optional<std::string> text_member(const Json& object, std::string_view key);
// The member `key` if it is a JSON integer within 64 bits (never a boolean, never 3.0); nothing otherwise, as above.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key);

// How whole_number takes a float: not at all (3.0 is a number of another kind), when it has no fraction (50.0 and
// 5e1 are the whole number 50 written otherwise), or with its fraction cut toward zero (3.7 is 3, -3.7 is -3).
enum class Floats : std::uint8_t { REFUSED, WHOLE, CUT };

// What whole_number made of a JSON value.
struct WholeNumber {
  enum class Is : std::uint8_t {
    INTEGER,    // within 64 bits: `value`
    BELOW,      // a whole number below the 64-bit range: a big integer, or a float taken
    ABOVE,      // one above it: the same, or an integer past INT64_MAX
    NOT_WHOLE,  // a float taken by Floats::WHOLE or CUT that has a fraction or is infinite or NaN
    OTHER,      // anything else: text, a boolean, null, a list, an object, a float under Floats::REFUSED
  };
  Is is = Is::OTHER;
  std::int64_t value = 0;
  // The value when it is one within 64 bits.
  std::optional<std::int64_t> integer() const {
    return is == Is::INTEGER ? std::optional<std::int64_t>(value) : std::nullopt;
  }
};
// A JSON value read as a whole number: any JSON integer (big ones included, never a boolean), and a float as
// `floats` says. Each reader decides what an integer out of its range or a value of another kind means to it.
WholeNumber whole_number(const Json& value, Floats floats = Floats::REFUSED);
// The decimal digits of a JSON integer, big ones included, with a "-" in front when it is negative. Precondition:
// is_integer(value).
std::string integer_digits(const Json& value);

// A value that stands for a text: a text as it is, any other value in its written form (dumps, Python's json.dumps
// defaults), as a text field that was sent a number or a list keeps it. ValueError for what dumps refuses.
std::string as_text(const Json& value);
// Python's str() of a value, as a record a Python writer rendered shows it: a text as it is, True, False and None,
// a float as its repr; an integer, a list or an object in its written form (dumps).
std::string python_str(const Json& value);

// Python's truth of a JSON value, as the server's flags are meant: null, false, zero and empty text, lists and
// objects are false; anything else, a big integer included (never zero), is true.
bool truthy(const Json& value);

}  // namespace halvane::json
