#include "halvane/hash/hex.h"

namespace halvane::hash {

std::string hex(const unsigned char* bytes, std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) append_hex(text, bytes[i], 2);
  return text;
}

}  // namespace halvane::hash
