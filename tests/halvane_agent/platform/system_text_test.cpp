#include "halvane_agent/platform/system_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "halvane/text/text.h"

namespace halvane_agent::platform::system_text {
namespace {

// Lines as Python's str.splitlines() cuts them.
TEST(SystemText, SplitLinesAtEveryBreakPythonKnows) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\na", {"", "a"}},
      {"a\r\nb\n\rc\rd", {"a", "b", "", "c", "d"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      {"a\x1f"
       "b\tc\xC2\xA0"
       "d\xE2\x80\x8B"
       "e\xE2\x80\xAA",
       {"a\x1f"
        "b\tc\xC2\xA0"
        "d\xE2\x80\x8B"
        "e\xE2\x80\xAA"}},
      // A broken sequence before a break does not hide it, nor does a break's own lead byte alone make one.
      {"\xE2\xC2\x85"
       "a\xE2\x80\n\xC2",
       {"\xE2", "a\xE2\x80", "\xC2"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_lines(text), lines) << halvane::text::repr(text);
}

}  // namespace
}  // namespace halvane_agent::platform::system_text
