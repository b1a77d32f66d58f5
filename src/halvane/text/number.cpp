#include "halvane/text/number.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "halvane/text/text.h"

namespace halvane::text {
namespace {

// The zero of every run of ten decimal digits (general category Nd, Unicode 14).
constexpr char32_t DECIMAL_ZEROS[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

constexpr std::uint64_t SATURATION = 1'000'000'000'000'000;

// Python's int() refuses a text of more digits than this (sys.get_int_max_str_digits() by default), whatever
// their value, so that reading a number stays cheap.
constexpr std::size_t MOST_DIGITS = 4300;

// \x1c-\x1f are white space to str.strip() but not to int(), which strips only ASCII's own white space below 0x80.
bool holds_separator(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '\x1c' && c <= '\x1f'; });
}

// The value of the step's digit of the kind `digits` names, or -1.
int digit_of(const Utf8Step& step, IntDigits digits) {
  if (!step.valid) return -1;
  if (digits == IntDigits::any_script) return decimal_value(step.code_point);
  return step.code_point >= '0' && step.code_point <= '9' ? static_cast<int>(step.code_point - '0') : -1;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int decimal_value(char32_t point) {
  auto after = std::upper_bound(std::begin(DECIMAL_ZEROS), std::end(DECIMAL_ZEROS), point);
  if (after == std::begin(DECIMAL_ZEROS)) return -1;
  char32_t zero = *std::prev(after);
  return point - zero < 10 ? static_cast<int>(point - zero) : -1;
}

std::optional<std::uint64_t> decimal_digits(std::string_view text, IntDigits digits) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_step(text, at);
    at += step.length;
    const int digit = digit_of(step, digits);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit);
    if (value > (MOST - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::int64_t> python_int(std::string_view text, IntDigits digits, IntBeyond beyond) {
  const std::string_view stripped = strip(text);
  // Stripping stops at the first separator, which is then no digit: a separator among what strip() took is a
  // text int() refuses. Its byte stands for nothing else in UTF-8, so a byte search finds it.
  const auto start = static_cast<std::size_t>(stripped.data() - text.data());
  if (holds_separator(text.substr(0, start)) || holds_separator(text.substr(start + stripped.size()))) {
    return std::nullopt;
  }
  text = stripped;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude, up to 2^63 (the most negative 64-bit value) when refused beyond and 10^15 when saturated.
  const std::uint64_t most = beyond == IntBeyond::saturated ? SATURATION : std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool digit_before = false;
  std::size_t digit_count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_step(text, at);
    at += step.length;
    if (step.valid && step.code_point == '_') {
      if (!digit_before || at == text.size()) return std::nullopt;
      digit_before = false;
      continue;
    }
    const int digit = digit_of(step, digits);
    if (digit < 0 || ++digit_count > MOST_DIGITS) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit);
    if (magnitude > (most - d) / 10) {
      if (beyond == IntBeyond::refused) return std::nullopt;
      magnitude = most;
    } else {
      magnitude = magnitude * 10 + d;
    }
    digit_before = true;
  }
  if (magnitude == std::uint64_t{1} << 63) {
    if (!negative) return std::nullopt;
    return std::numeric_limits<std::int64_t>::min();
  }
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace halvane::text
