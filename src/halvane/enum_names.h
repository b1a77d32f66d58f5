// The one way an enum's members become text: their names, read at compile time from the text of the enum's own
// definition, so that the names are never a second list to keep in step. HALVANE_NAMED_ENUM(NAMES, definition)
// defines the enum and NAMES, each member's name indexed by its value; LOWER<NAMES> holds the same names in lower
// case (NOT_PLAYING -> "not_playing"), the text most enums are written and read back as. Members take no values of
// their own (a member given one is refused). Everything here is constant data made by the compiler, read from any
// thread; a definition it cannot read fails the build, and only a value that is no member fails at run time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/text/ascii.h"

namespace halvane::enum_names {

// What stands between the braces of the definition.
consteval std::string_view body_of(std::string_view definition) {
  const std::size_t open = definition.find('{');
  const std::size_t close = definition.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw "an enum definition without its braces";
  }
  return definition.substr(open + 1, close - open - 1);
}

// The next member's name, taken off the front of `body`; empty when none is left.
consteval std::string_view take_name(std::string_view& body) {
  while (!body.empty()) {
    const std::size_t comma = body.find(',');
    std::string_view item = body.substr(0, comma);
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;  // after the last member's comma
    for (char c : item) {
      if (!text::ascii::is_alnum(c) && c != '_') throw "an enum member with a value of its own";
    }
    return item;
  }
  return {};
}

consteval std::size_t count(std::string_view definition) {
  std::string_view body = body_of(definition);
  std::size_t members = 0;
  while (!take_name(body).empty()) ++members;
  return members;
}

template <std::size_t N>
consteval std::array<std::string_view, N> names(std::string_view definition) {
  std::string_view body = body_of(definition);
  std::array<std::string_view, N> found{};
  for (auto& name : found) name = take_name(body);
  return found;
}

template <std::size_t N>
consteval std::size_t characters_in(const std::array<std::string_view, N>& names) {
  std::size_t total = 0;
  for (std::string_view name : names) total += name.size();
  return total;
}

// The characters of every name, lower-cased, one after another: the storage LOWER's texts view.
template <const auto& NAMES>
inline constexpr auto LOWER_CHARACTERS = [] {
  std::array<char, characters_in(NAMES)> out{};
  std::size_t at = 0;
  for (std::string_view name : NAMES) {
    for (char c : name) out[at++] = text::ascii::lower(c);
  }
  return out;
}();

// NAMES (as HALVANE_NAMED_ENUM made them) in lower case, indexed as NAMES is.
template <const auto& NAMES>
inline constexpr auto LOWER = [] {
  std::array<std::string_view, NAMES.size()> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    out[i] = std::string_view(LOWER_CHARACTERS<NAMES>.data() + at, NAMES[i].size());
    at += NAMES[i].size();
  }
  return out;
}();

// The text of `value` among `texts` (NAMES or LOWER<NAMES>), indexed by the value. A value that is no member of
// the enum is refused (ValueError) rather than read past the list.
template <typename Enum, std::size_t N>
constexpr std::string_view text_of(const std::array<std::string_view, N>& texts, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  if (index >= N) throw ValueError("not a member of the enum");
  return texts[index];
}

// The member whose text among `texts` is exactly `text` (case included); none when no member's is.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> member_named(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace halvane::enum_names

// The preprocessor spells the definition out as one line, comments dropped, for the names to be read from.
#define HALVANE_NAMED_ENUM(NAMES, ...) \
  __VA_ARGS__                          \
  inline constexpr auto NAMES = ::halvane::enum_names::names<::halvane::enum_names::count(#__VA_ARGS__)>(#__VA_ARGS__);
