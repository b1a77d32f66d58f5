// Numbers read from text, the same under every locale: the whole text as std::from_chars reads it, unsigned
// decimal digits, and Python's int() of a text as the server's settings and its answers are written. Pure
// functions on any thread; a text that is not such a number gives none, never an exception.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace halvane::text {

// The whole text as std::from_chars reads an integer in `base`: a leading '-' for a signed type only, no '+', no
// white space, no "0x"; none for anything else, for an empty text, or for a value beyond the type.
template <std::integral Integer>
std::optional<Integer> parse_integer(std::string_view text, int base = 10) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole text as std::from_chars reads a double in its general form (a leading '-', no '+', no white space).
// "inf" and "nan" read as themselves, and a value beyond a double's range gives none; a caller that wants a
// finite number checks it.
std::optional<double> parse_double(std::string_view text);

// ASCII decimal digits as a number; none when empty, when anything but 0-9 stands in it, or beyond 64 bits
// (from_chars reads no sign into an unsigned type).
inline std::optional<std::uint64_t> decimal_u64(std::string_view digits) {
  return parse_integer<std::uint64_t>(digits);
}

// The value of a decimal digit of any script (Unicode's general category Nd, version 14), or -1.
int decimal_value(char32_t code_point);

// Which digits Python's int() text may hold: 0-9 alone, or the decimal digits of every script, as Python reads.
enum class IntDigits { ascii, any_script };
// Decimal digits alone, of the kind `digits` names, as a number: none when empty, when anything else stands in
// it (a sign, "_", white space, ill-formed UTF-8), or beyond 64 bits.
std::optional<std::uint64_t> decimal_digits(std::string_view text, IntDigits digits);

// What a number beyond the reader's range gives: none, or the nearest of -10^15 and 10^15 (far beyond any bound a
// setting has, so that a longer number is refused by the setting's own bound rather than wrapped).
enum class IntBeyond { refused, saturated };

// Python's int() of a text in base 10: white space stripped at both ends (Python's set but \x1c-\x1f, which int()
// does not strip), an optional sign, then at most 4300 digits with single "_" between digits. Refused beyond is
// the 64-bit range. None for any other text, ill-formed UTF-8 included.
std::optional<std::int64_t> python_int(std::string_view text, IntDigits digits, IntBeyond beyond);

}  // namespace halvane::text
