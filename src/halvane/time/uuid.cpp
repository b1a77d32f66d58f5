#include "halvane/time/uuid.h"

#include "halvane/random.h"
#include "halvane/text/hex.h"

namespace halvane::time {
namespace {

void erase_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The same clean-up, in the same order, as the common reader of UUID texts: every "urn:" then every "uuid:"
  // goes, braces come off both ends, hyphens go anywhere; 32 hex digits must remain.
  std::string hex(text);
  erase_all(hex, "urn:");
  erase_all(hex, "uuid:");
  std::size_t first = hex.find_first_not_of("{}");
  std::size_t last = hex.find_last_not_of("{}");
  hex = first == std::string::npos ? std::string() : hex.substr(first, last - first + 1);
  erase_all(hex, "-");
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  if (!text::hex::decode_into(hex, bytes.data())) return std::nullopt;
  return Uuid(bytes);
}

Uuid Uuid::v4() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::text() const {
  std::string out = text::hex::encode(bytes_);
  for (const std::size_t hyphen : {20, 16, 12, 8}) out.insert(hyphen, 1, '-');
  return out;
}

}  // namespace halvane::time
