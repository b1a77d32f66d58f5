/*
 * Checks the helpers that read members out of JSON values: plain lookup, typed reads, whole
 * numbers, text forms, Python truth and required members. Tables pair an input with the expected
 * result, and a loop runs the helper on each row, adding the key or value to the failure message
 * to tell which row broke. Numbers at or past the 64-bit limits are read by hj::parse, so that
 * they reach the helpers as integers and not as rounded floats.
 */
#include "halvane/json/member.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "halvane/error_types.h"

namespace {

using halvane::json::Json;
namespace hj = halvane::json;

TEST(JsonMember, AbsentAndNotAnObjectReadAsNoMember) {
  const Json object = Json::parse(R"({"a": 1, "n": null})");
  ASSERT_NE(hj::find_member(object, "a"), nullptr);
  EXPECT_EQ(*hj::find_member(object, "a"), 1);
  EXPECT_EQ(hj::find_member(object, "b"), nullptr);
  // Here a JSON value is compared with null, while the line above compares a pointer: an absent
  // member reads as a null value that can be used without a check.
  EXPECT_EQ(hj::member_or_null(object, "b"), nullptr);
  EXPECT_EQ(&hj::member_or_null(object, "a"), hj::find_member(object, "a"));  // the member itself, not a copy
  for (const Json& other : {Json(nullptr), Json::array({"a"}), Json("a"), Json(1)}) {
    EXPECT_EQ(hj::find_member(other, "a"), nullptr) << other.dump();
    EXPECT_TRUE(hj::member_or_null(other, "a").is_null()) << other.dump();
  }
}

// A member of the wrong type counts as not sent; an integer must fit 64 bits.
TEST(JsonMember, TypedMembersAreTheMemberOfThatTypeOrNothing) {
  // The integers sit on the edges: "max" is the largest signed 64-bit value, and "over" is one
  // more, which only an unsigned one could hold, so it reads as nothing. "f" is whole in value but
  // written as a float, and so is no integer either.
  const Json object = hj::parse(
      R"({"t": "x", "e": "", "n": 7, "neg": -9223372036854775808, "max": 9223372036854775807,
          "over": 9223372036854775808, "big": 123456789012345678901234567890, "f": 3.0, "b": true, "z": null})",
      4096);
  struct Case {
    const char* key;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"t", "x", std::nullopt},
      {"e", "", std::nullopt},
      {"n", std::nullopt, 7},
      {"neg", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"max", std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {"over", std::nullopt, std::nullopt},
      {"big", std::nullopt, std::nullopt},
      {"f", std::nullopt, std::nullopt},
      {"b", std::nullopt, std::nullopt},
      {"z", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  // Both readers run on each key, so a row also proves that the other reader refuses the value:
  // "n" gives 7 as an integer and nothing as text. An empty string is still text, not nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(hj::text_member(object, c.key), c.text) << c.key;
    EXPECT_EQ(hj::integer_member(object, c.key), c.integer) << c.key;
  }
  EXPECT_EQ(hj::text_member(Json::array({"t"}), "t"), std::nullopt);
  EXPECT_EQ(hj::integer_member(Json("n"), "n"), std::nullopt);
}

// Every integer form (unsigned, signed, big) reads alike; a float as the caller's rule says.
TEST(JsonMember, WholeNumbersInEveryFormUnderEachFloatRule) {
  // Folds a result into one string, so a row can hold either the digits or the reason there are
  // none; `value` is read for INTEGER alone.
  const auto shown = [](const hj::WholeNumber& whole) -> std::string {
    switch (whole.is) {
      case hj::WholeNumber::Is::INTEGER:
        return std::to_string(whole.value);
      case hj::WholeNumber::Is::BELOW:
        return "below";
      case hj::WholeNumber::Is::ABOVE:
        return "above";
      case hj::WholeNumber::Is::NOT_WHOLE:
        return "not whole";
      case hj::WholeNumber::Is::OTHER:
        return "other";
    }
    return "?";
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The three texts are the results with no float rule, with WHOLE and with CUT. WHOLE takes 50.0
  // as 50 but refuses 3.7; CUT drops the fraction toward zero, so -3.7 gives -3, not -4. The float
  // limits are uneven: -2^63 still fits, while 2^63 is one past the largest value and counts as
  // above.
  struct Case {
    Json value;
    std::string refused;
    std::string whole;
    std::string cut;
  } cases[] = {
      {hj::parse("7", 64), "7", "7", "7"},
      {hj::parse("-9223372036854775808", 64), "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {hj::parse("9223372036854775807", 64), "9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {hj::parse("9223372036854775808", 64), "above", "above", "above"},
      {hj::parse("-9223372036854775809", 64), "below", "below", "below"},
      {hj::parse("123456789012345678901234567890", 64), "above", "above", "above"},
      {hj::parse("50.0", 64), "other", "50", "50"},
      {hj::parse("5e1", 64), "other", "50", "50"},
      {hj::parse("3.7", 64), "other", "not whole", "3"},
      {hj::parse("-3.7", 64), "other", "not whole", "-3"},
      {hj::parse("-9223372036854775808.0", 64), "other", "-9223372036854775808", "-9223372036854775808"},
      {hj::parse("9223372036854775808.0", 64), "other", "above", "above"},
      {hj::parse("-1e19", 64), "other", "below", "below"},
      {Json(inf), "other", "not whole", "not whole"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "other", "not whole", "not whole"},
      {Json(true), "other", "other", "other"},
      {Json("7"), "other", "other", "other"},
      {Json(nullptr), "other", "other", "other"},
  };
  for (const Case& c : cases) {
    const std::string written = hj::dumps(c.value);
    EXPECT_EQ(shown(hj::whole_number(c.value)), c.refused) << written;
    EXPECT_EQ(shown(hj::whole_number(c.value, hj::Floats::WHOLE)), c.whole) << written;
    EXPECT_EQ(shown(hj::whole_number(c.value, hj::Floats::CUT)), c.cut) << written;
  }
  for (const char* digits :
       {"0", "-7", "18446744073709551615", "-9223372036854775808", "-123456789012345678901234567890"}) {
    EXPECT_EQ(hj::integer_digits(hj::parse(digits, 64)), digits);
  }
}

// Text fields keep a value of another type in its written form; a Python-written record shows Python's str().
TEST(JsonMember, ValuesAsTextInTheirWrittenFormOrAsPythonsStr) {
  // The two columns differ only for a bare true or null; inside an array or object both keep
  // JSON's spelling, as the last row shows. A bare string stays as it is, while the same letter
  // within the array is written as an escape.
  struct Case {
    Json value;
    std::string text;
    std::string python;
  } cases[] = {
      {Json("caf\u00e9 [1]"), "caf\u00e9 [1]", "caf\u00e9 [1]"},
      {Json(5), "5", "5"},
      {Json(true), "true", "True"},
      {Json(nullptr), "null", "None"},
      {Json(1e15), "1000000000000000.0", "1000000000000000.0"},
      {Json(0.1), "0.1", "0.1"},
      {hj::big_integer("123456789012345678901234567890"), "123456789012345678901234567890",
       "123456789012345678901234567890"},
      {Json::parse(R"([1, "\u00e9", {"b": false, "a": null}])"), R"([1, "\u00e9", {"b": false, "a": null}])",
       R"([1, "\u00e9", {"b": false, "a": null}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hj::as_text(c.value), c.text) << c.text;
    EXPECT_EQ(hj::python_str(c.value), c.python) << c.python;
  }
  EXPECT_EQ(hj::python_str(Json(std::numeric_limits<double>::quiet_NaN())), "nan");
}

// Each reader's texts are what its log lines show: the kind and the text must come out exactly as given.
TEST(JsonMember, TruthyIsPythonsTruth) {
  // Zero is tried as a signed, an unsigned and a floating number, since JSON values keep these
  // apart. Strings, arrays and objects are true when not empty, whatever they hold: "0", [0] and
  // {"a": null} all count as true.
  const std::pair<Json, bool> cases[] = {
      {Json(nullptr), false},       {Json(false), false},       {Json(true), true},
      {Json(0), false},             {Json(-1), true},           {Json(0u), false},
      {Json(7u), true},             {Json(0.0), false},         {Json(0.5), true},
      {Json(""), false},            {Json("0"), true},          {Json::array(), false},
      {Json::array({0}), true},     {Json::object(), false},    {Json{{"a", nullptr}}, true},
      {hj::big_integer("-123456789012345678901234567890"), true},
  };
  for (const auto& [value, truth] : cases) EXPECT_EQ(hj::truthy(value), truth) << value.dump();
}

// `owner` changes only the wording of the KeyError. `not_object` decides the kind: with it a value
// that is no object raises TypeError, without it the same value is reported as a missing key. An
// empty object stays a KeyError even when `not_object` is set.
TEST(JsonMember, RequiredNamesItsFailuresInTheCallersWords) {
  struct Case {
    Json object;
    hj::MemberTexts texts;
    std::string expected;  // "<kind>: <text>"
  };
  const Case cases[] = {
      {Json::object(), {}, "KeyError: 'k'"},
      {Json::array(), {}, "KeyError: 'k'"},
      {Json::object(), {.owner = "a plan entry"}, "KeyError: a plan entry has no 'k'"},
      {Json(3), {.owner = "a plan entry"}, "KeyError: a plan entry has no 'k'"},
      {Json::object(), {.not_object = "the order is not an object"}, "KeyError: 'k'"},
      {Json(nullptr), {.not_object = "the order is not an object"}, "TypeError: the order is not an object"},
      {Json::array(), {.owner = "x", .not_object = "x is not an object"}, "TypeError: x is not an object"},
  };
  for (const Case& c : cases) {
    try {
      hj::required_member(c.object, "k", c.texts);
      ADD_FAILURE() << c.expected;
    } catch (const halvane::Error& error) {
      EXPECT_EQ(halvane::describe(error), c.expected);
    }
  }
  // A member that is null is still present, so nothing is thrown and the member itself comes back.
  const Json object = Json::parse(R"({"k": null})");
  EXPECT_EQ(&hj::required_member(object, "k", {.not_object = "no"}), hj::find_member(object, "k"));
}

// The error points at the reader that asked, not at the helper.
TEST(JsonMember, RequiredRaisesAtTheCallersLine) {
  // Counts from this line to the call, two lines down: a line added or removed between them breaks
  // the comparison.
  const int line = __LINE__ + 2;
  try {
    hj::required_member(Json::object(), "k");
    FAIL();
  } catch (const halvane::KeyError& error) {
    EXPECT_EQ(error.where().line(), static_cast<unsigned>(line));
    EXPECT_NE(std::string(error.where().file_name()).find("member_test"), std::string::npos);
  }
}

}  // namespace
