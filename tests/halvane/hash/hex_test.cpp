// Bytes and numbers as base-16 digits: the width and case each writer asks for, and percent-encoding.
#include "halvane/hash/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace halvane::hash {
namespace {

__extension__ typedef unsigned __int128 Unsigned128;

TEST(Hex, BytesAndFixedWidthsKeepTheirLeadingZeros) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(hex(bytes, 0), "");

  std::string out = "\\u";
  append_hex(out, 0xdc0a, 4);
  append_hex(out, 0x7, 2, HexCase::upper);
  append_hex(out, 0x10ffff, 8);
  append_hex(out, 0xabc, 2);  // only the low digits
  EXPECT_EQ(out, "\\udc0a070010ffffbc");
}

TEST(Hex, ANumberHasNoLeadingZeros) {
  EXPECT_EQ(hex_number(0u), "0");
  EXPECT_EQ(hex_number(std::uint16_t{0x0a0}), "a0");
  EXPECT_EQ(hex_number(std::uint32_t{0x1C3}, HexCase::upper), "1C3");
  EXPECT_EQ(hex_number(~std::uint64_t{0}), "ffffffffffffffff");
  EXPECT_EQ(hex_number(Unsigned128{1} << 127), "80000000000000000000000000000000");
}

TEST(Hex, PercentEncodingWritesEachRefusedByteInUpperCase) {
  std::string out = "/";
  append_percent_encoded(out, "a b%\xc3\xa9\x7f", [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; });
  EXPECT_EQ(out, "/a%20b%25%C3%A9%7F");
}

}  // namespace
}  // namespace halvane::hash
