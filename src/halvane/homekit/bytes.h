// Raw bytes as the HomeKit layer passes them around: keys, salts, proofs, TLV values and frames.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvane::homekit {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, as they go on the wire.
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The bytes seen as characters, for the helpers that take text (constant-time comparison).
inline std::string_view as_chars(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace halvane::homekit
