#include "halvane/text/base64.h"

#include <algorithm>
#include <cstdint>

#include "halvane/text/ascii.h"

namespace halvane::text::base64 {
namespace {

constexpr std::string_view STANDARD_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, Alphabet alphabet) {
  if (ascii::is_upper(c)) return c - 'A';
  if (ascii::is_lower(c)) return c - 'a' + 26;
  if (ascii::is_digit(c)) return c - '0' + 52;
  const bool standard = alphabet != Alphabet::url_safe;
  const bool url_safe = alphabet != Alphabet::standard;
  if ((standard && c == '+') || (url_safe && c == '-')) return 62;
  if ((standard && c == '/') || (url_safe && c == '_')) return 63;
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

std::string encode(std::span<const unsigned char> bytes, Alphabet alphabet, Padded padded) {
  const std::size_t count = bytes.size();
  const std::string_view characters = alphabet == Alphabet::url_safe ? URL_SAFE_CHARACTERS : STANDARD_CHARACTERS;
  std::string out;
  out.reserve((count + 2) / 3 * 4);
  for (std::size_t at = 0; at < count; at += 3) {
    const std::size_t taken = std::min<std::size_t>(count - at, 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) group = (group << 8) | (i < taken ? bytes[at + i] : 0U);
    // n bytes fill n + 1 characters; the rest of the group of four is padding.
    for (std::size_t i = 0; i <= taken; ++i) out += characters[(group >> (18 - 6 * i)) & 63];
    if (padded == Padded::yes) out.append(3 - taken, '=');
  }
  return out;
}

}  // namespace halvane::text::base64
