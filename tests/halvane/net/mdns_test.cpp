#include "halvane/net/mdns.h"
#include "support/test_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane::net::mdns {
namespace {

using halvane::test::RECORD_ADDRESSES;

Record record(std::string_view name, std::uint16_t record_type, RecordData data, bool flush = false) {
  return Record{Name::parse(name), record_type, flush, 120, std::move(data)};
}

Message sample() {
  Message message;
  message.id = 0;
  message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  message.questions = {{Name::parse("_airplay._tcp.local"), type::PTR, true}};
  message.answers = {record("_airplay._tcp.local", type::PTR, Ptr{Name::parse("Kitchen._airplay._tcp.local")})};
  // An instance label may hold a dot of its own.
  message.answers.push_back(
      record("_airplay._tcp.local", type::PTR, Ptr{Name{{"Mr. Speaker", "_airplay", "_tcp", "local"}}}));
  message.additionals = {
      record("Kitchen._airplay._tcp.local", type::SRV, Srv{0, 0, 7000, Name::parse("kitchen.local")}, true),
      record("Kitchen._airplay._tcp.local", type::TXT, Txt{{"deviceid=AA:BB:CC:DD:EE:FF", "model=X", ""}}, true),
      record("kitchen.local", type::A, Host{*Address::parse(RECORD_ADDRESSES.at(12))}, true),
      record("kitchen.local", type::AAAA, Host{*Address::parse("fe80::1")}, true),
      record("kitchen.local", type::NSEC, Nsec{Name::parse("kitchen.local"), {type::A, type::AAAA}}, true),
      record("bare.local", type::NSEC, Nsec{Name::parse("bare.local"), {}}, true),
      record("kitchen.local", 99, Opaque{"\x01\x02"}),
  };
  return message;
}

TEST(Mdns, RoundTripWithCompression) {
  const Message message = sample();
  const std::string packet = encode(message);
  EXPECT_EQ(decode(packet), message);
  // The answer's owner is the question's name (offset 12), written as a pointer.
  EXPECT_NE(packet.find("\xC0\x0C", 12), std::string::npos);
  // The QU bit and the cache-flush bit sit at the top of the class.
  Message asked;
  asked.questions = {{Name::parse("a.local"), type::PTR, true}};
  EXPECT_EQ(encode(asked).substr(12), std::string("\x01"
                                                  "a\x05"
                                                  "local\x00\x00\x0C\x80\x01",
                                                  13));
  EXPECT_EQ(Name::parse("KITCHEN.Local."), Name::parse("kitchen.local"));
  EXPECT_EQ(txt_pairs(Txt{{"id=1", "", "=x", "flag", "ID=2", "fn=a=b"}}),
            (std::vector<std::pair<std::string, std::string>>{{"id", "1"}, {"flag", ""}, {"fn", "a=b"}}));
}

std::string header(int questions, int answers = 0) {
  return std::string("\0\0\x84\0", 4) + static_cast<char>(0) + static_cast<char>(questions) + static_cast<char>(0) +
         static_cast<char>(answers) + std::string(4, '\0');
}

// One answer owned by "a" of the given type, class IN, TTL 120, with `data` as its record data.
std::string answer_with(std::uint16_t record_type, const std::string& data) {
  std::string packet = header(0, 1) + std::string("\x01"
                                                  "a\x00",
                                                  3);
  for (const std::uint16_t field : {record_type, std::uint16_t{1}}) {
    packet += static_cast<char>(field >> 8);
    packet += static_cast<char>(field & 0xFF);
  }
  packet += std::string("\0\0\0\x78", 4);
  packet += static_cast<char>(data.size() >> 8);
  packet += static_cast<char>(data.size() & 0xFF);
  return packet + data;
}

// Every one of these is refused with MdnsError: never a crash, a hang or a loop.
TEST(Mdns, MalformedPacketsAreRefused) {
  const std::string question_tail("\0\x0C\0\x01", 4);
  // Seventeen pointers, each to the one before it: a legal direction, too many hops.
  std::string chain = header(18) +
                      std::string(
                          "\x01"
                          "a\x00",
                          3) +
                      question_tail;
  std::size_t previous = 12;
  for (int i = 0; i < 17; ++i) {
    const std::size_t here = chain.size();
    chain += static_cast<char>(0xC0 | (previous >> 8));
    chain += static_cast<char>(previous & 0xFF);
    chain += question_tail;
    previous = here;
  }
  std::string long_name = header(1);
  for (int i = 0; i < 5; ++i) long_name += static_cast<char>(63) + std::string(63, 'x');
  long_name += std::string(1, '\0') + question_tail;
  std::string record_past_end = header(0, 1) + std::string(
                                                   "\x01"
                                                   "a\x00\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x01",
                                                   14);
  std::string short_a = header(0, 1) + std::string(
                                           "\x01"
                                           "a\x00\x00\x01\x00\x01\x00\x00\x00\x78\x00\x05"
                                           "12345",
                                           18);
  std::string txt_past = header(0, 1) + std::string(
                                            "\x01"
                                            "a\x00\x00\x10\x00\x01\x00\x00\x00\x78\x00\x02\x05"
                                            "a",
                                            15);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"short header", std::string(11, '\0')},
      {"question missing", header(1)},
      {"pointer to itself", header(1) + std::string("\xC0\x0C", 2) + question_tail},
      {"pointer forward", header(1) + std::string("\xC0\x20", 2) + question_tail + std::string(20, '\0')},
      {"pointer chain too long", chain},
      {"reserved label type", header(1) + std::string("\x41", 1) + std::string(65, 'a') + question_tail},
      {"label past the end", header(1) + std::string("\x05"
                                                     "ab",
                                                     3)},
      {"name longer than 255", long_name},
      {"record past the end", record_past_end},
      {"A of five bytes", short_a},
      {"TXT string past its record", txt_past},
      {"PTR with bytes after its name", answer_with(type::PTR, std::string("\0xyz", 4))},
      {"SRV whose target runs past its record", answer_with(type::SRV, std::string("\0\0\0\0\0\x50\x01", 7))},
      {"SRV with bytes after its target", answer_with(type::SRV, std::string("\0\0\0\0\0\x50\0\0", 8))},
      {"AAAA of four bytes", answer_with(type::AAAA, "1234")},
      {"NSEC bitmap of no bytes", answer_with(type::NSEC, std::string("\0\0\0", 3))},
      {"NSEC bitmap of 33 bytes", answer_with(type::NSEC, std::string("\0\0\x21", 3) + std::string(33, '\0'))},
      {"NSEC bitmap past its record", answer_with(type::NSEC, std::string("\0\0\x05" "a", 4))},
      {"packet too long", header(0) + std::string(MAX_PACKET_BYTES, '\0')},
  };
  for (const auto& [name, packet] : cases) EXPECT_THROW(decode(packet), MdnsError) << name;
}

TEST(Mdns, NamesThatCannotBeWrittenAreRefused) {
  for (const Name& name :
       {Name{{"a", "", "local"}}, Name{{std::string(64, 'x'), "local"}}, Name{std::vector<std::string>(128, "ab")}}) {
    Message message;
    message.questions = {{name, type::PTR, false}};
    EXPECT_THROW(encode(message), MdnsError) << name.text();
  }
}

}  // namespace
}  // namespace halvane::net::mdns
