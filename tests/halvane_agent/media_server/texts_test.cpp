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

// A long message is cut to MAX_SHOWN_MESSAGE_BYTES with its mark, never inside a character.
TEST(MediaServerTexts, ShownMessagesAreCutAtACharacter) {
  const std::string MARK = "...";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(253, 'a') + MARK},
      {std::string(252, 'a') + "\xC3\xA9" + std::string(10, 'a'), std::string(252, 'a') + MARK},
      {std::string(251, 'a') + "\xE2\x82\xAC" + std::string(10, 'a'), std::string(251, 'a') + MARK},
      {std::string(253, 'a') + "\xC3\xA9" + std::string(10, 'a'), std::string(253, 'a') + MARK},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(shown_message(message), shown) << message.size();
}

}  // namespace
}  // namespace halvane_agent::media_server::texts
