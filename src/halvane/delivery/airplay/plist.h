// Reading property lists that AirPlay receivers send about themselves, in the binary form and the XML form
// (told apart by their first bytes). Everything read comes from a device on the LAN, so the reader trusts
// nothing in it: object references are checked against the object table, a list that refers back into itself
// is refused, nesting is capped, and the values a small body may unfold into (through shared references) are
// counted and capped. Integers keep all 128 bits the binary form can carry. Reading runs on the caller's
// thread (the event loop) and blocks on nothing; its work grows linearly with what the body unfolds into, which
// the caps bound: a dictionary's keys are looked up in a hash index, and an object the body refers to again is
// copied from its first reading rather than decoded again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "halvane/error_types.h"

namespace halvane::delivery::airplay::plist {

__extension__ typedef __int128 Int128;

// Why a body is not a property list this reader can give.
HALVANE_ERROR_KIND(PlistError, ValueError);

struct Integer {
  Int128 value = 0;
  bool operator==(const Integer&) const = default;
};
// A byte string (<data>).
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};
// An instant as seconds since 2001-01-01T00:00:00Z, the form's own epoch.
struct Date {
  double seconds = 0;
  bool operator==(const Date&) const = default;
};

class Value;
using Array = std::vector<Value>;

// A dictionary with text keys in the order they were first met; a key met again replaces the value in place.
class Dict {
 public:
  using Entries = std::vector<std::pair<std::string, Value>>;
  Dict() = default;
  // The entries in their order, a key met again replacing the earlier value in its place: linear time, for a
  // dictionary of any size.
  explicit Dict(Entries entries);
  // find and set search the entries one by one: for the few keys a caller looks up or sets by hand.
  const Value* find(std::string_view key) const;
  void set(std::string key, Value value);
  const Entries& entries() const { return entries_; }
  bool operator==(const Dict& other) const;

 private:
  Entries entries_;
};

class Value {
 public:
  // Text is UTF-8.
  using Variant = std::variant<std::string, Integer, double, bool, Data, Date, Array, Dict>;
  Value() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Value(T&& value) : variant_(std::forward<T>(value)) {}  // NOLINT: implicit on purpose

  template <class T>
  const T* get() const {
    return std::get_if<T>(&variant_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&variant_);
  }
  const Variant& variant() const { return variant_; }
  // Written out: clang 16 crashes on a defaulted comparison of this recursive type.
  bool operator==(const Value& other) const { return variant_ == other.variant_; }

 private:
  Variant variant_;
};

// Limits on what one body may unfold into, set by the largest body a receiver's answer may carry (256 KiB):
// room for everything such a body holds without shared references, and not much more, so that the work and
// memory of a reading stay within a few times the body's size however its references are shared.
inline constexpr int MAX_DEPTH = 64;  // nested lists and dictionaries
// Values made, shared references counted each time (a body of 256 KiB holds at most about 44,000 values of
// its own: each takes a marker, an offset and a reference, six bytes at the least).
inline constexpr std::size_t MAX_VALUES = std::size_t{1} << 16;
// Text and data bytes made, likewise (UTF-16 grows at most threefold as UTF-8).
inline constexpr std::size_t MAX_TEXT_BYTES = std::size_t{1} << 20;

// Reads a whole property list: the binary form when the body starts "bplist00", else the XML form (UTF-8,
// optionally after a byte-order mark). Throws PlistError for anything else, for a malformed or truncated body,
// for a value of a kind outside Value (a null, a UID, a set), for a non-text dictionary key, and past the
// limits above.
Value read(std::string_view body);

}  // namespace halvane::delivery::airplay::plist
