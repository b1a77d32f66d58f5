#include "halvane/hash/base64.h"

#include <cstdint>

#include "halvane/text/ascii.h"

namespace halvane::hash::base64 {
namespace {

int sextet(char c, Alphabet alphabet) {
  if (text::ascii::is_upper(c)) return c - 'A';
  if (text::ascii::is_lower(c)) return c - 'a' + 26;
  if (text::ascii::is_digit(c)) return c - '0' + 52;
  const bool standard = alphabet == Alphabet::standard;
  if (c == (standard ? '+' : '-')) return 62;
  if (c == (standard ? '/' : '_')) return 63;
  return -1;
}

}  // namespace

std::optional<std::size_t> decoded_size(std::string_view text, const Rules& rules) {
  std::size_t data = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (rules.skipped != nullptr && rules.skipped(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding != 0 || sextet(c, rules.alphabet) < 0) return std::nullopt;
    ++data;
  }
  const std::size_t tail = data % 4;
  if (tail == 1) return std::nullopt;
  switch (rules.padding) {
    case Padding::exact:
      if (padding != (tail == 0 ? 0 : 4 - tail)) return std::nullopt;
      break;
    case Padding::at_most_two:
      if (padding > 2) return std::nullopt;
      break;
    case Padding::any:
      break;
  }
  return data / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

void decode_into(std::string_view text, const Rules& rules, unsigned char* out) {
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (rules.skipped != nullptr && rules.skipped(c)) continue;
    const int value = sextet(c, rules.alphabet);
    if (value < 0) continue;  // the padding
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      *out++ = static_cast<unsigned char>(bits >> held);
      bits &= (1U << held) - 1;
    }
  }
}

std::optional<std::string> decode(std::string_view text, const Rules& rules) {
  const std::optional<std::size_t> size = decoded_size(text, rules);
  if (!size) return std::nullopt;
  std::string out(*size, '\0');
  decode_into(text, rules, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace halvane::hash::base64
