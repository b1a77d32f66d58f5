// TLV8, the type-length-value records that pairing messages are made of: one byte of type, one byte of length,
// then the value. A value over 255 bytes goes out as a run of same-type fragments, all but the last full; two
// items of one type that follow each other are kept apart by an empty separator record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "halvane/homekit/bytes.h"

namespace halvane::homekit {

// Item types used in pairing messages.
namespace tlv_type {
inline constexpr std::uint8_t method = 0x00;
inline constexpr std::uint8_t identifier = 0x01;
inline constexpr std::uint8_t salt = 0x02;
inline constexpr std::uint8_t public_key = 0x03;
inline constexpr std::uint8_t proof = 0x04;
inline constexpr std::uint8_t encrypted_data = 0x05;
inline constexpr std::uint8_t state = 0x06;
inline constexpr std::uint8_t error = 0x07;
inline constexpr std::uint8_t signature = 0x0A;
inline constexpr std::uint8_t permissions = 0x0B;
inline constexpr std::uint8_t flags = 0x13;
inline constexpr std::uint8_t separator = 0xFF;
}  // namespace tlv_type

// Values of the error item.
namespace tlv_error {
inline constexpr std::uint8_t unknown = 0x01;
inline constexpr std::uint8_t authentication = 0x02;
inline constexpr std::uint8_t backoff = 0x03;
inline constexpr std::uint8_t max_peers = 0x04;
inline constexpr std::uint8_t max_tries = 0x05;
inline constexpr std::uint8_t unavailable = 0x06;
inline constexpr std::uint8_t busy = 0x07;
}  // namespace tlv_error

struct TlvItem {
  std::uint8_t type = 0;
  Bytes value;
  friend bool operator==(const TlvItem&, const TlvItem&) = default;
};

// The largest message decode_tlv8 reads unless told otherwise: far above any pairing message, small enough
// that a peer cannot make us hold much.
inline constexpr std::size_t TLV8_MAX_BYTES = 64 * 1024;

// The items in order, long values fragmented, a separator between two items of one type. Separator items
// given by the caller are written as they are.
Bytes encode_tlv8(const std::vector<TlvItem>& items);

// The items of a message, fragments joined, separators dropped. A message longer than `max_bytes` or cut off
// inside an item throws ValueError (whose text shows no bytes of the message).
std::vector<TlvItem> decode_tlv8(ByteView message, std::size_t max_bytes = TLV8_MAX_BYTES);

// The value of the first item of that type, or null.
const Bytes* find_tlv(const std::vector<TlvItem>& items, std::uint8_t type);

}  // namespace halvane::homekit
