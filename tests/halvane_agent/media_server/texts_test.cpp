#include "halvane_agent/media_server/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane_agent::media_server::texts {
namespace {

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
