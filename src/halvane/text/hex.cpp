#include "halvane/text/hex.h"

namespace halvane::text::hex {

std::string encode(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) append(text, byte, 2);
  return text;
}

bool decode_into(std::string_view digits, unsigned char* out) {
  if (digits.size() % 2 != 0) return false;
  for (std::size_t at = 0; at < digits.size(); at += 2) {
    const int high = ascii::hex_value(digits[at]);
    const int low = ascii::hex_value(digits[at + 1]);
    if (high < 0 || low < 0) return false;
    *out++ = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

std::optional<std::vector<unsigned char>> decode(std::string_view digits) {
  std::vector<unsigned char> bytes(digits.size() / 2);
  if (!decode_into(digits, bytes.data())) return std::nullopt;
  return bytes;
}

}  // namespace halvane::text::hex
