// Hexadecimal text to and from bytes, for the vectors of the HomeKit tests.
#pragma once

#include <string>
#include <string_view>

#include "halvane/homekit/bytes.h"
#include "halvane/text/hex.h"

namespace halvane::test {

inline halvane::homekit::Bytes from_hex(std::string_view text) {
  halvane::homekit::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(halvane::homekit::ByteView bytes) { return halvane::text::hex::encode(bytes); }

}  // namespace halvane::test
