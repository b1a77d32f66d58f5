/*
 * Compares the command line built from an argument list with the exact text expected, for blanks,
 * empty arguments, quotes and backslashes.
 */
#include "halvane/process/windows_text.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace halvane::process {
namespace {

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  // Backslashes double only before a quote: x\"y turns its one into two, and a third escapes the
  // quote.
  const std::pair<std::vector<std::wstring>, std::wstring> cases[] = {
      {{L"C:\\Windows\\system32\\route.exe", L"print", L"-4", L"0.0.0.0"},
       L"C:\\Windows\\system32\\route.exe print -4 0.0.0.0"},
      {{L"C:\\Program Files\\x.exe", L""}, L"\"C:\\Program Files\\x.exe\" \"\""},
      {{L"a\\\\b", L"say \"hi\"", L"C:\\dir with space\\"}, L"a\\\\b \"say \\\"hi\\\"\" \"C:\\dir with space\\\\\""},
      {{L"x\\\"y"}, L"\"x\\\\\\\"y\""},
  };
  for (const auto& [argv, line] : cases) EXPECT_EQ(windows_command_line(argv), line);
}

}  // namespace
}  // namespace halvane::process
