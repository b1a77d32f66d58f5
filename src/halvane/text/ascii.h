// ASCII's digits, letters and case, the same under every locale: protocol words, header and host names, settings
// and the systems' own printouts are compared and read by these rules, and a byte beyond ASCII is never a letter
// or a digit here. Pure functions on any thread; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace halvane::text::ascii {

// The digits of base 16 by value, in each case.
inline constexpr std::string_view LOWER_HEX_DIGITS = "0123456789abcdef";
inline constexpr std::string_view UPPER_HEX_DIGITS = "0123456789ABCDEF";

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }

// The value of a base-16 digit of either case, or -1.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// 0-9, a-f and A-F.
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }
// 0-9 and a-f: the only form in which digests and tokens are accepted.
constexpr bool is_lower_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A byte of a word as a regular expression's \w finds words in UTF-8 text: an ASCII letter, digit or "_", or any
// byte beyond ASCII, so that a letter of another script never ends a word.
constexpr bool is_word_byte(char c) { return is_alnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
// The text with A-Z (or a-z) changed; every other byte, UTF-8 included, kept as it is.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// The same bytes but for the case of A-Z.
bool iequals(std::string_view a, std::string_view b) noexcept;

// One or more of 0-9 and nothing else.
bool all_digits(std::string_view text) noexcept;

}  // namespace halvane::text::ascii
