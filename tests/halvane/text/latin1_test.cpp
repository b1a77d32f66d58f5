#include "halvane/text/latin1.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::text {
namespace {

TEST(Latin1, EachByteIsTheCharacterOfItsNumber) {
  EXPECT_EQ(latin1_to_utf8(std::string("a\0\x7F\x80\xA0\xE9\xFF", 7)),
            std::string("a\0\x7F\xC2\x80\xC2\xA0\xC3\xA9\xC3\xBF", 11));
  EXPECT_EQ(latin1_to_utf8(""), "");
}

TEST(Latin1, WhiteSpaceIsPythonsAmongTheLatin1Characters) {
  const std::string spaces = "\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xA0";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(is_latin1_space(c), spaces.find(c) != std::string::npos) << byte;
  }
}

}  // namespace
}  // namespace halvane::text
