#include "halvane/text/latin1.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::text {
namespace {

TEST(Latin1, EachByteIsTheCharacterOfItsNumber) {
  EXPECT_EQ(latin1::decode(std::string("a\0\x7F\x80\xA0\xE9\xFF", 7)),
            std::string("a\0\x7F\xC2\x80\xC2\xA0\xC3\xA9\xC3\xBF", 11));
  EXPECT_EQ(latin1::decode(""), "");
}

TEST(Latin1, WhiteSpaceIsPythonsAmongTheLatin1Characters) {
  const std::string spaces = "\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xA0";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(latin1::is_space(c), spaces.find(c) != std::string::npos) << byte;
  }
}

// A status line's reason goes back to the bytes it came from: U+0080-00FF as one byte each, ASCII as it is.
TEST(Latin1, Utf8GoesBackToTheBytesOfItsCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /m/x", "GET /m/x"},
      {"caf\xC3\xA9 \xC2\xA0\xC2\x85\xC3\xBF", "caf\xE9 \xA0\x85\xFF"},
      {"\xC2\x80\xC3\x80", "\x80\xC0"},
      {"end \xC3", "end \xC3"},
      {"", ""},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(latin1::encode(text), bytes) << text;
}

// Letters and printables by Python's rules for U+0000-00FF; white space off both ends, byte by byte.
TEST(Latin1, CaseStripAndPrintablesByteByByte) {
  const std::string printable = " ~\xA1\xAC\xAE\xFF";
  const std::string unprintable = std::string("\0\x1f\x7f\x80\x9f\xA0\xAD", 7);
  for (char c : printable) EXPECT_TRUE(latin1::is_printable(c)) << static_cast<int>(static_cast<unsigned char>(c));
  for (char c : unprintable) EXPECT_FALSE(latin1::is_printable(c)) << static_cast<int>(static_cast<unsigned char>(c));
  EXPECT_EQ(latin1::lower("Content-LENGTH \xC0\xD6\xD7\xD8\xDE\xDF\xE0\xFF"),
            "content-length \xE0\xF6\xD7\xF8\xFE\xDF\xE0\xFF");
  EXPECT_EQ(latin1::strip("\x85\xA0\x1c a b\t\x1f"), "a b");
  EXPECT_EQ(latin1::strip("\xC2 a \x81"), "\xC2 a \x81");
  EXPECT_EQ(latin1::strip("\xA0\x85"), "");
}

}  // namespace
}  // namespace halvane::text
