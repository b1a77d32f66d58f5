/*
 * Converts a CastMessage to and from protobuf bytes and checks the JSON of a text payload. Writing
 * is built up from varints: encode emits the fields as tag and value, and frame puts in front the
 * length that frame_length reads back. Reading goes the other way: decode walks the bytes with a
 * Reader that only moves forward, and malformed input ends in a ValueError. The payload text stays
 * unexamined until parse_payload is called.
 */
#include "halvane/delivery/cast/message.h"

#include "halvane/error_types.h"

namespace halvane::delivery::cast {
namespace {

// Field numbers and wire types of CastMessage.
enum Field : unsigned {
  PROTOCOL_VERSION = 1,
  SOURCE_ID = 2,
  DESTINATION_ID = 3,
  NAMESPACE = 4,
  PAYLOAD_TYPE = 5,
  PAYLOAD_UTF8 = 6,
  PAYLOAD_BINARY = 7,
};
constexpr unsigned VARINT = 0;
constexpr unsigned FIXED64 = 1;
constexpr unsigned LENGTH_DELIMITED = 2;
constexpr unsigned FIXED32 = 5;
constexpr std::uint64_t PAYLOAD_STRING = 0;

// Seven bits go into a byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. Zero still takes one byte, since the last push is outside the loop.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_tag(std::string& out, unsigned field, unsigned wire_type) { put_varint(out, (field << 3) | wire_type); }

void put_text(std::string& out, unsigned field, std::string_view text) {
  put_tag(out, field, LENGTH_DELIMITED);
  put_varint(out, text.size());
  out.append(text);
}

[[noreturn]] void malformed(const std::string& why) { throw ValueError("malformed Cast message: " + why); }

// Keeps a view, so the bytes must outlive it. The position never passes the end, which keeps the
// subtraction in take from wrapping.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (done()) malformed("a number runs past the end");
      auto byte = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    malformed("a number is too long");
  }

  std::string_view take(std::uint64_t length) {
    // Compared with what is left, because at_ + length could wrap around for a huge length in the
    // input.
    if (length > bytes_.size() - at_) malformed("a field runs past the end");
    std::string_view piece = bytes_.substr(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return piece;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::string encode(const CastMessage& message) {
  std::string out;
  out.reserve(64 + message.source_id.size() + message.destination_id.size() + message.name_space.size() +
              (message.payload_utf8 ? message.payload_utf8->size() : 0));
  put_tag(out, PROTOCOL_VERSION, VARINT);
  put_varint(out, 0);
  put_text(out, SOURCE_ID, message.source_id);
  put_text(out, DESTINATION_ID, message.destination_id);
  put_text(out, NAMESPACE, message.name_space);
  put_tag(out, PAYLOAD_TYPE, VARINT);
  put_varint(out, PAYLOAD_STRING);
  // A missing payload is written as an empty text, so decode gives back an empty string and not
  // none.
  put_text(out, PAYLOAD_UTF8, message.payload_utf8.value_or(""));
  return out;
}

std::string frame(const CastMessage& message) {
  std::string body = encode(message);
  auto length = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out += body;
  return out;
}

std::uint32_t frame_length(const unsigned char head[4]) {
  // Widened before shifting: an unsigned char would promote to a signed int, and a first byte of
  // 0x80 or more would reach its sign bit.
  return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
         std::uint32_t{head[3]};
}

// Fields may come in any order, and a repeated one overwrites the earlier. The flags record
// presence, so an empty id passes while an absent one is refused.
CastMessage decode(std::string_view bytes) {
  Reader reader(bytes);
  CastMessage message;
  bool has_version = false, has_source = false, has_destination = false, has_namespace = false;
  std::uint64_t payload_type = PAYLOAD_STRING;
  while (!reader.done()) {
    std::uint64_t tag = reader.varint();
    auto field = static_cast<unsigned>(tag >> 3);
    auto wire_type = static_cast<unsigned>(tag & 7);
    if (wire_type == VARINT) {
      std::uint64_t value = reader.varint();
      if (field == PROTOCOL_VERSION) {
        if (value != 0) malformed("unknown protocol version");
        has_version = true;
      } else if (field == PAYLOAD_TYPE) {
        payload_type = value;
      }
    } else if (wire_type == LENGTH_DELIMITED) {
      std::string_view text = reader.take(reader.varint());
      switch (field) {
        case SOURCE_ID:
          message.source_id = text;
          has_source = true;
          break;
        case DESTINATION_ID:
          message.destination_id = text;
          has_destination = true;
          break;
        case NAMESPACE:
          message.name_space = text;
          has_namespace = true;
          break;
        case PAYLOAD_UTF8:
          message.payload_utf8 = std::string(text);
          break;
        default:
          break;  // PAYLOAD_BINARY and fields of later versions: not ours
      }
    } else if (wire_type == FIXED64) {
      // Unused fields are still stepped over by their exact size, or the next tag would be read
      // from the middle of a value.
      reader.take(8);
    } else if (wire_type == FIXED32) {
      reader.take(4);
    } else {
      malformed("unknown wire type");
    }
  }
  if (!has_version || !has_source || !has_destination || !has_namespace) malformed("a routing field is missing");
  // Decided after the loop, since the type may follow the payload it describes.
  if (payload_type != PAYLOAD_STRING) message.payload_utf8.reset();
  return message;
}

json::Json parse_payload(std::string_view text) {
  json::Json value = json::parse(text, MAX_MESSAGE_BYTES, MAX_PAYLOAD_DEPTH);
  if (!value.is_object()) throw ValueError("a Cast payload is not a JSON object");
  return value;
}

}  // namespace halvane::delivery::cast
