// Bytes and numbers written as base-16 digits, the same under every locale: a digest's or a token's bytes, the
// fixed-width digits of an escape, a number's digits without leading zeros, and a byte percent-encoded; and bytes
// read back from their digits. Pure functions on any thread; a text that is not such digits reads as none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/text/ascii.h"

namespace halvane::hash {

// Which letters stand for the digits 10 to 15.
enum class HexCase : std::uint8_t { lower, upper };

constexpr std::string_view hex_digits(HexCase letters) {
  return letters == HexCase::upper ? text::ascii::UPPER_HEX_DIGITS : text::ascii::LOWER_HEX_DIGITS;
}

// The low `width` digits of `value` (at most 16), leading zeros kept: a byte's two, a \u escape's four.
inline void append_hex(std::string& out, std::uint64_t value, int width, HexCase letters = HexCase::lower) {
  const std::string_view digits = hex_digits(letters);
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(width));
  for (std::size_t at = out.size(); at > start; value >>= 4) out[--at] = digits[value & 0xF];
}

// A UTF-16 code unit as "\u" and four lower-case digits, as JSON and Python's repr write it.
inline void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  append_hex(out, unit, 4);
}

// The bytes as lower-case hexadecimal text, two digits each.
std::string hex(const unsigned char* bytes, std::size_t count);

// The bytes that base-16 digits of either case spell, two digits to a byte, written to `out`, which holds
// digits.size() / 2 bytes; false for an odd count or for anything but 0-9, a-f and A-F (a sign, white space, "0x"),
// and `out` then holds what was read before it.
bool unhex_into(std::string_view digits, unsigned char* out);
// The bytes that the digits spell, or none for a text unhex_into refuses.
std::optional<std::vector<unsigned char>> unhex(std::string_view digits);

// The digits of an unsigned number of any width (128-bit ones included) without leading zeros; "0" for zero.
template <typename Unsigned>
std::string hex_number(Unsigned value, HexCase letters = HexCase::lower) {
  const std::string_view digits = hex_digits(letters);
  std::string out;
  do {
    out.insert(out.begin(), digits[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// The text with every byte that `kept(byte)` refuses written '%' and two upper-case digits, as URIs take them.
template <typename Kept>
void append_percent_encoded(std::string& out, std::string_view text, Kept kept) {
  for (const char raw : text) {
    const auto byte = static_cast<unsigned char>(raw);
    if (kept(byte)) {
      out += raw;
    } else {
      out += '%';
      append_hex(out, byte, 2, HexCase::upper);
    }
  }
}

}  // namespace halvane::hash
