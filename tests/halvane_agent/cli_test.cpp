/*
 * Checks the text the command line prints: printable keeps valid UTF-8 and escapes other bytes,
 * status_line lines up the values. Both only turn strings into a string, so no check depends on
 * another.
 */
#include "halvane_agent/cli.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(HubOutput, WritesUtf8AndEscapesWhatIsNot) {
  using halvane_agent::cli::printable;
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"plain \u2026 \u2192 \U0001F600", "plain \u2026 \u2192 \U0001F600"},
      {"\xED\xA0\x80 lone high", "\\ud800 lone high"},
      {"\xED\xBF\xBF", "\\udfff"},
      {"a\xFF"
       "b",
       "a\\udcffb"},
      {"cut \xE2\x80", "cut \\udce2\\udc80"},
      {"\xC0\xAF overlong", "\\udcc0\\udcaf overlong"},
      {"\xF4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HubOutput, StatusLinesPadTheLabelToSeventeenColumns) {
  using halvane_agent::cli::status_line;
  EXPECT_EQ(status_line("Home", "x"), "Home:            x");
  EXPECT_EQ(status_line("Caf\u00e9 \U0001F600", "x"), "Caf\u00e9 \U0001F600:          x");  // columns are characters
  EXPECT_EQ(status_line("Last clock sync", "never"), "Last clock sync: never");
  // Label and colon fill 17 columns here and leave no blank; "Home:" takes 5 and gets 12.
  EXPECT_EQ(status_line("Update available", "1.5.0-b3"), "Update available:1.5.0-b3");
  EXPECT_EQ(status_line("A label longer than that", "v"), "A label longer than that:v");
}

}  // namespace
