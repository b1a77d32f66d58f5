#include "halvane_agent/media_server/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane_agent::media_server::texts {
namespace {

// Each byte of a request is the Latin-1 character of its number.
TEST(MediaServerTexts, Latin1BytesReadAsCharacters) {
  EXPECT_EQ(latin1_to_utf8(std::string("a\0\x7F\x80\xA0\xE9\xFF", 7)),
            std::string("a\0\x7F\xC2\x80\xC2\xA0\xC3\xA9\xC3\xBF", 11));
  EXPECT_EQ(latin1_to_utf8(""), "");
}

// A request line is split on Latin-1's white space, byte by byte.
TEST(MediaServerTexts, WordsSplitOnLatin1WhiteSpace) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" GET\t/m/x \r\n", {"GET", "/m/x"}},
      {"\x1c"
       "GET\x85/m/x\xA0HTTP/1.0\x1f\x0b\x0c",
       {"GET", "/m/x", "HTTP/1.0"}},
      {"a\x1b"
       "b\x84"
       "c\xA1"
       "d\xC2",
       {"a\x1b"
        "b\x84"
        "c\xA1"
        "d\xC2"}},
      {"", {}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(split_words(line), words) << line;
}

}  // namespace
}  // namespace halvane_agent::media_server::texts
