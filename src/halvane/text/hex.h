// Bytes and numbers written as base-16 digits, the same under every locale (`hex`): a digest's or a token's bytes,
// the fixed-width digits of an escape, a number's digits without leading zeros; and bytes read back from their
// digits. Beside it the two escapes written with those digits: a byte percent-encoded (`percent`) and a UTF-16 code
// unit as "\u" and four digits (`u_escape`). Pure functions on any thread; a text that is not such digits reads as
// none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/text/ascii.h"

namespace halvane::text::hex {

// Which letters stand for the digits 10 to 15.
enum class Case : std::uint8_t { lower, upper };

constexpr std::string_view digits_of(Case letters) {
  return letters == Case::upper ? ascii::UPPER_HEX_DIGITS : ascii::LOWER_HEX_DIGITS;
}

// The low `width` digits of `value` (at most 16), leading zeros kept: a byte's two, a \u escape's four.
inline void append(std::string& out, std::uint64_t value, int width, Case letters = Case::lower) {
  const std::string_view digits = digits_of(letters);
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(width));
  for (std::size_t at = out.size(); at > start; value >>= 4) out[--at] = digits[value & 0xF];
}

// The bytes as lower-case hexadecimal text, two digits each.
std::string encode(std::span<const unsigned char> bytes);

// The bytes that base-16 digits of either case spell, two digits to a byte, written to `out`, which holds
// digits.size() / 2 bytes; false for an odd count or for anything but 0-9, a-f and A-F (a sign, white space, "0x"),
// and `out` then holds what was read before it.
bool decode_into(std::string_view digits, unsigned char* out);
// The bytes that the digits spell, or none for a text decode_into refuses.
std::optional<std::vector<unsigned char>> decode(std::string_view digits);

// The digits of an unsigned number of any width (128-bit ones included) without leading zeros; "0" for zero.
template <typename Unsigned>
std::string number(Unsigned value, Case letters = Case::lower) {
  const std::string_view digits = digits_of(letters);
  std::string out;
  do {
    out.insert(out.begin(), digits[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace halvane::text::hex

namespace halvane::text::percent {

// The text with every byte that `kept(byte)` refuses written '%' and two upper-case digits, as URIs take them.
template <typename Kept>
void append(std::string& out, std::string_view text, Kept kept) {
  for (const char raw : text) {
    const auto byte = static_cast<unsigned char>(raw);
    if (kept(byte)) {
      out += raw;
    } else {
      out += '%';
      hex::append(out, byte, 2, hex::Case::upper);
    }
  }
}

}  // namespace halvane::text::percent

namespace halvane::text::u_escape {

// A UTF-16 code unit as "\u" and four lower-case digits, as JSON and Python's repr write it.
inline void append(std::string& out, std::uint32_t unit) {
  out += "\\u";
  hex::append(out, unit, 4);
}

}  // namespace halvane::text::u_escape
