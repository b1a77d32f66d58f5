// TLV8 records: fragments, separators, and messages that are cut off or too long.

#include <gtest/gtest.h>

#include <random>

#include "halvane/error_types.h"
#include "halvane/homekit/hex.h"
#include "halvane/homekit/tlv8.h"

namespace {

using halvane::homekit::Bytes;
using halvane::homekit::TlvItem;
using halvane::homekit::decode_tlv8;
using halvane::homekit::encode_tlv8;
namespace tlv_type = halvane::homekit::tlv_type;

Bytes filled(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

Bytes joined(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TEST(Tlv8, EncodesFragmentsAndSeparatorsAndDecodesBack) {
  const Bytes long_value = filled(300, 0);
  const Bytes full_value = filled(255, 7);
  struct Case {
    const char* name;
    std::vector<TlvItem> items;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {"short items", {{tlv_type::state, {1}}, {tlv_type::method, {}}}, {0x06, 1, 1, 0x00, 0}},
      {"300 bytes split 255 + 45",
       {{tlv_type::public_key, long_value}, {tlv_type::state, {2}}},
       joined({{0x03, 255},
               Bytes(long_value.begin(), long_value.begin() + 255),
               {0x03, 45},
               Bytes(long_value.begin() + 255, long_value.end()),
               {0x06, 1, 2}})},
      {"exactly 255 bytes is one record", {{tlv_type::proof, full_value}}, joined({{0x04, 255}, full_value})},
      {"same type twice gets a separator",
       {{tlv_type::identifier, {'a'}}, {tlv_type::identifier, {'b'}}},
       {0x01, 1, 'a', 0xFF, 0, 0x01, 1, 'b'}},
      {"a full value then the same type again",
       {{tlv_type::proof, full_value}, {tlv_type::proof, {9}}},
       joined({{0x04, 255}, full_value, {0xFF, 0, 0x04, 1, 9}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(halvane::test::to_hex(encode_tlv8(c.items)), halvane::test::to_hex(c.wire));
    EXPECT_EQ(decode_tlv8(c.wire), c.items);
  }
}

// What other senders write: fragments to join, and a short record followed by the same type (two items).
TEST(Tlv8, DecodesAsOtherSendersWrite) {
  const Bytes wire = joined(
      {{0x05, 255}, filled(255, 0), {0x05, 255}, filled(255, 1), {0x05, 3, 1, 2, 3}, {0x01, 1, 'x', 0x01, 1, 'y'}});
  const auto items = decode_tlv8(wire);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].value, joined({filled(255, 0), filled(255, 1), {1, 2, 3}}));
  EXPECT_EQ(items[1], (TlvItem{tlv_type::identifier, {'x'}}));
  EXPECT_EQ(items[2], (TlvItem{tlv_type::identifier, {'y'}}));
  EXPECT_EQ(*halvane::homekit::find_tlv(items, tlv_type::identifier), Bytes{'x'});
  EXPECT_EQ(halvane::homekit::find_tlv(items, tlv_type::salt), nullptr);
}

TEST(Tlv8, RefusesCutOffAndOversizedMessages) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"header cut", {0x06, 1, 1, 0x03}},
      {"value cut", {0x03, 5, 1, 2}},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decode_tlv8(wire), halvane::ValueError);
  }
  const Bytes big = encode_tlv8({{tlv_type::encrypted_data, Bytes(2000, 0)}});
  EXPECT_THROW(decode_tlv8(big, 1000), halvane::ValueError);
  EXPECT_EQ(decode_tlv8(big, big.size()).at(0).value.size(), 2000u);
}

// Random bytes either decode or are refused with ValueError; nothing else happens (ASan watches the reads).
TEST(Tlv8, GarbageIsRefusedOrReadNeverCrashes) {
  std::mt19937 random(9);
  for (int round = 0; round < 2000; ++round) {
    Bytes wire(random() % 600);
    for (auto& byte : wire) byte = static_cast<std::uint8_t>(random());
    try {
      const auto items = decode_tlv8(wire);
      for (const auto& item : items) EXPECT_NE(item.type, tlv_type::separator);
    } catch (const halvane::ValueError&) {
    }
  }
}

}  // namespace
