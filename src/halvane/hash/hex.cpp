#include "halvane/hash/hex.h"

namespace halvane::hash {

std::string hex(const unsigned char* bytes, std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) append_hex(text, bytes[i], 2);
  return text;
}

bool unhex_into(std::string_view digits, unsigned char* out) {
  if (digits.size() % 2 != 0) return false;
  for (std::size_t at = 0; at < digits.size(); at += 2) {
    const int high = text::ascii::hex_value(digits[at]);
    const int low = text::ascii::hex_value(digits[at + 1]);
    if (high < 0 || low < 0) return false;
    *out++ = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

std::optional<std::vector<unsigned char>> unhex(std::string_view digits) {
  std::vector<unsigned char> bytes(digits.size() / 2);
  if (!unhex_into(digits, bytes.data())) return std::nullopt;
  return bytes;
}

}  // namespace halvane::hash
