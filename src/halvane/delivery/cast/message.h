// The Cast wire format: a CastMessage (the handful of protobuf fields the protocol uses, encoded by hand) inside
// a frame of a 4-byte big-endian length and the message. Everything read here comes from the LAN and is
// untrusted: frames, texts and JSON payloads are bounded and a malformed one is refused, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/json/json.h"

namespace halvane::delivery::cast {

inline constexpr std::string_view NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view NS_MEDIA = "urn:x-cast:com.google.cast.media";

inline constexpr std::string_view SENDER_ID = "sender-0";
inline constexpr std::string_view RECEIVER_ID = "receiver-0";
// The Default Media Receiver, the application that plays a URL it is given.
inline constexpr std::string_view DEFAULT_MEDIA_RECEIVER = "CC1AD845";

// The largest message a device may send us; real ones are a few kilobytes.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024;
// How deep a payload's JSON may nest; real ones stay under ten.
inline constexpr int MAX_PAYLOAD_DEPTH = 32;

struct CastMessage {
  std::string source_id;
  std::string destination_id;
  std::string name_space;
  // The text payload; none for a binary one (device authentication), which this sender never uses.
  std::optional<std::string> payload_utf8;
  bool operator==(const CastMessage&) const = default;
};

// The message's protobuf bytes (protocol version 0, a STRING payload), without the frame's length.
std::string encode(const CastMessage& message);
// The frame: the length, then the message.
std::string frame(const CastMessage& message);
// Reads the protobuf bytes of one message. Throws ValueError for anything malformed: a truncated field, an
// unknown wire type, a length past the end, a missing routing field, a protocol version other than 0.
CastMessage decode(std::string_view bytes);
// The length that a frame's 4-byte head announces.
std::uint32_t frame_length(const unsigned char head[4]);

// The JSON of a payload, within MAX_MESSAGE_BYTES and MAX_PAYLOAD_DEPTH; ValueError for anything that is not
// a JSON object.
json::Json parse_payload(std::string_view text);

}  // namespace halvane::delivery::cast
