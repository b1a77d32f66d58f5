// Bytes and numbers as base-16 digits: the width and case each writer asks for, percent-encoding, and bytes read
// back from their digits.
#include "halvane/text/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::text {
namespace {

__extension__ typedef unsigned __int128 Unsigned128;

TEST(Hex, BytesAndFixedWidthsKeepTheirLeadingZeros) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex::encode(bytes), "000fa0ff");
  EXPECT_EQ(hex::encode({bytes, 0}), "");

  std::string out = "\\u";
  hex::append(out, 0xdc0a, 4);
  hex::append(out, 0x7, 2, hex::Case::upper);
  hex::append(out, 0x10ffff, 8);
  hex::append(out, 0xabc, 2);  // only the low digits
  EXPECT_EQ(out, "\\udc0a070010ffffbc");
}

TEST(Hex, ANumberHasNoLeadingZeros) {
  EXPECT_EQ(hex::number(0u), "0");
  EXPECT_EQ(hex::number(std::uint16_t{0x0a0}), "a0");
  EXPECT_EQ(hex::number(std::uint32_t{0x1C3}, hex::Case::upper), "1C3");
  EXPECT_EQ(hex::number(~std::uint64_t{0}), "ffffffffffffffff");
  EXPECT_EQ(hex::number(Unsigned128{1} << 127), "80000000000000000000000000000000");
}

// Two digits of either case to a byte; anything else, an odd count among it, is no bytes at all.
TEST(Hex, DigitsReadBackTwoToAByte) {
  using Bytes = std::vector<unsigned char>;
  const struct {
    std::string digits;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xff}},
      {"0A0b", Bytes{0x0a, 0x0b}},
      {"C0A80101", Bytes{0xc0, 0xa8, 0x01, 0x01}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0a", std::nullopt},
      {"0a ", std::nullopt},
      {"+0", std::nullopt},
      {"-1", std::nullopt},
      {"0x0a", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // U+0661, a digit of another script
  };
  for (const auto& c : cases) EXPECT_EQ(hex::decode(c.digits), c.bytes) << c.digits;
  const unsigned char bytes[] = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hex::decode(hex::encode(bytes)), Bytes(bytes, bytes + sizeof bytes));
}

TEST(Hex, PercentEncodingWritesEachRefusedByteInUpperCase) {
  std::string out = "/";
  percent::append(out, "a b%\xc3\xa9\x7f", [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; });
  EXPECT_EQ(out, "/a%20b%25%C3%A9%7F");
}

}  // namespace
}  // namespace halvane::text
