#include "halvane/net/mdns.h"

#include <algorithm>
#include <map>
#include <utility>

#include "halvane/text/ascii.h"

namespace halvane::net::mdns {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw MdnsError("not a readable mDNS message: " + why); }
[[noreturn]] void refuse_write(const std::string& why) { throw MdnsError("cannot write the mDNS message: " + why); }

bool same_label(std::string_view a, std::string_view b) { return text::ascii::iequals(a, b); }

// ---- Writing ------------------------------------------------------------------------------------------------
class Writer {
 public:
  void u8(std::uint8_t value) { out_ += static_cast<char>(value); }
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value >> 8));
    u8(static_cast<std::uint8_t>(value & 0xFF));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value & 0xFFFF));
  }
  void bytes(std::string_view value) { out_ += value; }

  void name(const Name& name, bool compress = true) {
    std::size_t wire = 1;
    for (const auto& label : name.labels) {
      if (label.empty() || label.size() > MAX_LABEL_BYTES)
        refuse_write("a label of " + std::to_string(label.size()) + " bytes");
      wire += 1 + label.size();
    }
    if (wire > MAX_NAME_BYTES) refuse_write("a name longer than 255 bytes");
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
      const std::string key = suffix_key(name, i);
      if (compress) {
        auto found = suffixes_.find(key);
        if (found != suffixes_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | found->second));
          return;
        }
      }
      if (out_.size() < 0x3FFF) suffixes_.emplace(key, out_.size());
      u8(static_cast<std::uint8_t>(name.labels[i].size()));
      bytes(name.labels[i]);
    }
    u8(0);
  }

  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t value) {
    out_[at] = static_cast<char>(value >> 8);
    out_[at + 1] = static_cast<char>(value & 0xFF);
  }
  std::string take() { return std::move(out_); }

 private:
  // The labels from `from` on, lower-cased, each with its length ahead so that no two suffixes collide.
  static std::string suffix_key(const Name& name, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < name.labels.size(); ++i) {
      key += static_cast<char>(name.labels[i].size());
      for (char c : name.labels[i]) key += text::ascii::lower(c);
    }
    return key;
  }

  std::string out_;
  std::map<std::string, std::size_t> suffixes_;
};

void write_record(Writer& writer, const Record& record) {
  writer.name(record.name);
  const Host* host = std::get_if<Host>(&record.data);
  std::uint16_t record_type = record.type;
  if (host != nullptr) record_type = host->address.is_v4() ? type::A : type::AAAA;
  writer.u16(record_type);
  writer.u16(static_cast<std::uint16_t>(CLASS_IN | (record.cache_flush ? 0x8000 : 0)));
  writer.u32(record.ttl);
  const std::size_t length_at = writer.size();
  writer.u16(0);
  const std::size_t start = writer.size();
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, Ptr>) {
          writer.name(data.target);
        } else if constexpr (std::is_same_v<T, Srv>) {
          writer.u16(data.priority);
          writer.u16(data.weight);
          writer.u16(data.port);
          writer.name(data.target);
        } else if constexpr (std::is_same_v<T, Txt>) {
          // An empty TXT record is one empty string.
          if (data.strings.empty()) writer.u8(0);
          for (const auto& text : data.strings) {
            if (text.size() > 255) refuse_write("a TXT string longer than 255 bytes");
            writer.u8(static_cast<std::uint8_t>(text.size()));
            writer.bytes(text);
          }
        } else if constexpr (std::is_same_v<T, Host>) {
          const auto raw = data.address.bytes16();
          const std::size_t length = data.address.is_v4() ? 4 : 16;
          for (std::size_t i = 0; i < length; ++i) writer.u8(raw[i]);
        } else if constexpr (std::is_same_v<T, Nsec>) {
          writer.name(data.next, false);  // never compressed in NSEC
          std::uint8_t bitmap[32] = {};
          std::size_t used = 0;
          for (std::uint16_t t : data.types) {
            if (t >= 256) refuse_write("an NSEC type past the first window");
            bitmap[t / 8] = static_cast<std::uint8_t>(bitmap[t / 8] | (0x80 >> (t % 8)));
            used = std::max<std::size_t>(used, t / 8 + 1);
          }
          // A window's bitmap is 1 to 32 bytes long: no type at all is no window at all.
          if (used > 0) {
            writer.u8(0);
            writer.u8(static_cast<std::uint8_t>(used));
            for (std::size_t i = 0; i < used; ++i) writer.u8(bitmap[i]);
          }
        } else {
          writer.bytes(data.bytes);
        }
      },
      record.data);
  const std::size_t length = writer.size() - start;
  if (length > 0xFFFF) refuse_write("record data too long");
  writer.patch_u16(length_at, static_cast<std::uint16_t>(length));
}

// ---- Reading ------------------------------------------------------------------------------------------------
class Reader {
 public:
  explicit Reader(std::string_view packet) : packet_(packet) {}

  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(packet_[at_++]);
  }
  std::uint16_t u16() {
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>((high << 8) | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return (high << 16) | u16();
  }
  std::string bytes(std::size_t count) {
    need(count);
    std::string out(packet_.substr(at_, count));
    at_ += count;
    return out;
  }
  std::size_t at() const { return at_; }
  void seek(std::size_t at) { at_ = at; }
  void need(std::size_t count) const {
    if (count > packet_.size() - at_) refuse("truncated");
  }

  // A name at the current place, following compression pointers (each strictly backwards, at most
  // MAX_POINTER_HOPS of them); the place moves past the name's own bytes.
  Name name() {
    Name result;
    std::size_t wire = 1;
    std::size_t cursor = at_;
    std::size_t resume = 0;
    std::size_t floor = at_;  // a pointer must lead before where the current run of labels began
    int hops = 0;
    for (;;) {
      if (cursor >= packet_.size()) refuse("truncated name");
      const auto length = static_cast<std::uint8_t>(packet_[cursor]);
      if (length == 0) {
        ++cursor;
        break;
      }
      if ((length & 0xC0) == 0xC0) {
        if (cursor + 1 >= packet_.size()) refuse("truncated pointer");
        const std::size_t target = ((length & 0x3Fu) << 8) | static_cast<std::uint8_t>(packet_[cursor + 1]);
        if (++hops > MAX_POINTER_HOPS) refuse("too many compression pointers");
        if (target >= floor) refuse("a compression pointer that does not point backwards");
        if (resume == 0) resume = cursor + 2;
        cursor = target;
        floor = target;
        continue;
      }
      if ((length & 0xC0) != 0) refuse("a reserved label type");
      if (cursor + 1 + length > packet_.size()) refuse("truncated label");
      wire += 1 + length;
      if (wire > MAX_NAME_BYTES) refuse("a name longer than 255 bytes");
      result.labels.emplace_back(packet_.substr(cursor + 1, length));
      cursor += 1 + length;
    }
    at_ = resume != 0 ? resume : cursor;
    return result;
  }

 private:
  std::string_view packet_;
  std::size_t at_ = 0;
};

// A TXT record's strings, each a length and its bytes, up to `end`.
Txt read_txt(Reader& reader, std::size_t end) {
  Txt txt;
  while (reader.at() < end) {
    const std::uint8_t size = reader.u8();
    if (reader.at() + size > end) refuse("a TXT string past its record");
    txt.strings.push_back(reader.bytes(size));
  }
  return txt;
}

// An NSEC record: the next name, then windows of type bitmaps up to `end`.
Nsec read_nsec(Reader& reader, std::size_t end) {
  Nsec nsec;
  nsec.next = reader.name();
  while (reader.at() < end) {
    const std::uint8_t window = reader.u8();
    const std::uint8_t size = reader.u8();
    if (size == 0 || size > 32 || reader.at() + size > end) refuse("a bad NSEC bitmap");
    for (std::uint8_t i = 0; i < size; ++i) {
      const std::uint8_t bits = reader.u8();
      for (int bit = 0; bit < 8; ++bit) {
        if ((bits & (0x80 >> bit)) != 0) nsec.types.push_back(static_cast<std::uint16_t>(window * 256 + i * 8 + bit));
      }
    }
  }
  return nsec;
}

// The data of a record of `type`, `length` bytes from the reader's place. A type read field by field must end
// exactly where its data does; one of a fixed size must have it.
RecordData read_data(Reader& reader, std::uint16_t record_type, std::uint16_t length) {
  const std::size_t end = reader.at() + length;
  auto ended = [&](RecordData data) {
    if (reader.at() != end) refuse("record data of the wrong length");
    return data;
  };
  switch (record_type) {
    case type::PTR:
      return ended(Ptr{reader.name()});
    case type::SRV: {
      Srv srv;
      srv.priority = reader.u16();
      srv.weight = reader.u16();
      srv.port = reader.u16();
      srv.target = reader.name();
      return ended(std::move(srv));
    }
    case type::TXT:
      return read_txt(reader, end);
    case type::A:
      if (length != 4) refuse("an A record that is not 4 bytes");
      return Host{Address::v4(reader.u32())};
    case type::AAAA: {
      if (length != 16) refuse("an AAAA record that is not 16 bytes");
      std::array<std::uint8_t, 16> raw{};
      for (auto& b : raw) b = reader.u8();
      return Host{Address::v6(raw)};
    }
    case type::NSEC:
      return ended(read_nsec(reader, end));
    default:
      return Opaque{reader.bytes(length)};
  }
}

Record read_record(Reader& reader) {
  Record record;
  record.name = reader.name();
  record.type = reader.u16();
  const std::uint16_t record_class = reader.u16();
  record.cache_flush = (record_class & 0x8000) != 0;
  record.ttl = reader.u32();
  const std::uint16_t length = reader.u16();
  reader.need(length);
  const std::size_t end = reader.at() + length;
  record.data = read_data(reader, record.type, length);
  reader.seek(end);
  return record;
}

}  // namespace

Name Name::parse(std::string_view dotted) {
  Name name;
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    name.labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return name;
}

std::string Name::text() const {
  std::string out;
  for (const auto& label : labels) {
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

Name Name::prefixed(std::string label) const {
  Name name;
  name.labels.reserve(labels.size() + 1);
  name.labels.push_back(std::move(label));
  name.labels.insert(name.labels.end(), labels.begin(), labels.end());
  return name;
}

bool Name::operator==(const Name& other) const {
  return labels.size() == other.labels.size() &&
         std::equal(labels.begin(), labels.end(), other.labels.begin(), same_label);
}

std::string encode(const Message& message) {
  Writer writer;
  writer.u16(message.id);
  writer.u16(message.flags);
  for (std::size_t count :
       {message.questions.size(), message.answers.size(), message.authorities.size(), message.additionals.size()}) {
    if (count > 0xFFFF) refuse_write("too many entries");
    writer.u16(static_cast<std::uint16_t>(count));
  }
  for (const auto& question : message.questions) {
    writer.name(question.name);
    writer.u16(question.type);
    writer.u16(static_cast<std::uint16_t>(CLASS_IN | (question.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) write_record(writer, record);
  }
  if (writer.size() > MAX_PACKET_BYTES) refuse_write("longer than " + std::to_string(MAX_PACKET_BYTES) + " bytes");
  return writer.take();
}

Message decode(std::string_view packet) {
  if (packet.size() > MAX_PACKET_BYTES) refuse("longer than " + std::to_string(MAX_PACKET_BYTES) + " bytes");
  Reader reader(packet);
  Message message;
  message.id = reader.u16();
  message.flags = reader.u16();
  const std::uint16_t questions = reader.u16();
  const std::uint16_t answers = reader.u16();
  const std::uint16_t authorities = reader.u16();
  const std::uint16_t additionals = reader.u16();
  for (std::uint16_t i = 0; i < questions; ++i) {
    Question question;
    question.name = reader.name();
    question.type = reader.u16();
    question.unicast_response = (reader.u16() & 0x8000) != 0;
    message.questions.push_back(std::move(question));
  }
  for (auto [count, section] : {std::pair{answers, &message.answers}, std::pair{authorities, &message.authorities},
                                std::pair{additionals, &message.additionals}}) {
    for (std::uint16_t i = 0; i < count; ++i) section->push_back(read_record(reader));
  }
  return message;
}

std::vector<std::pair<std::string, std::string>> txt_pairs(const Txt& txt) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& text : txt.strings) {
    if (text.empty()) continue;
    const std::size_t equals = text.find('=');
    std::string key = text.substr(0, equals);
    if (key.empty()) continue;
    const bool seen =
        std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return same_label(pair.first, key); });
    if (seen) continue;
    pairs.emplace_back(std::move(key), equals == std::string::npos ? std::string() : text.substr(equals + 1));
  }
  return pairs;
}

}  // namespace halvane::net::mdns
