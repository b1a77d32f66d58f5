// What a Cast device sends, as the sender reads it: a stream of frames, each a 4-byte big-endian length and a
// CastMessage whose text payload must be a JSON object. Frames are read until one is refused (longer than the
// limit, malformed, a payload that is no JSON object), where the sender would drop the connection; every message
// read writes back out and reads again to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/delivery/cast/message.h"
#include "halvane/error_types.h"

namespace cast = halvane::delivery::cast;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (rest.size() >= 4) {
    const std::uint32_t length = cast::frame_length(reinterpret_cast<const unsigned char*>(rest.data()));
    rest.remove_prefix(4);
    if (length > cast::MAX_MESSAGE_BYTES || length > rest.size()) return 0;
    const std::string_view body = rest.substr(0, length);
    rest.remove_prefix(length);
    cast::CastMessage message;
    try {
      message = cast::decode(body);
      if (message.payload_utf8) (void)cast::parse_payload(*message.payload_utf8);
    } catch (const halvane::ValueError&) {
      return 0;
    }
    // A message without a text payload is written with an empty one.
    cast::CastMessage again = cast::decode(cast::encode(message));
    if (!message.payload_utf8) {
      if (again.payload_utf8 != "") __builtin_trap();
      again.payload_utf8.reset();
    }
    if (again != message) __builtin_trap();
    const std::string framed = cast::frame(message);
    if (cast::frame_length(reinterpret_cast<const unsigned char*>(framed.data())) != framed.size() - 4)
      __builtin_trap();
  }
  return 0;
}
