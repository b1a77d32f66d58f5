// UUIDs as the protocol carries them: parsed from the forms the server may send, written canonically
// (lower-case 8-4-4-4-12), and version 4 drawn from a secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::time {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts what Python's uuid.UUID(text) accepts (hex with or without hyphens, braces, "urn:uuid:"
  // prefix, any case); nullopt for anything else.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 UUID from the system's secure random source.
  static Uuid v4();

  std::string text() const;  // canonical lower-case form
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace halvane::time
