#include "halvane/text/latin1.h"

#include "halvane/text/text.h"

namespace halvane::text::latin1 {

bool is_space(char byte) { return text::is_space(static_cast<unsigned char>(byte)); }

bool is_printable(char byte) { return text::is_printable(static_cast<unsigned char>(byte)); }

std::string_view strip(std::string_view bytes) {
  while (!bytes.empty() && is_space(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && is_space(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

std::string lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7)) {
      c = static_cast<char>(byte + 0x20);
    }
  }
  return out;
}

std::string decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes) text::append_utf8(out, static_cast<unsigned char>(byte));
  return out;
}

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto c = static_cast<unsigned char>(text[at]);
    if ((c == 0xC2 || c == 0xC3) && at + 1 < text.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3F));
      ++at;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace halvane::text::latin1
