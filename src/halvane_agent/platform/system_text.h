// Reading what the macOS and Windows system commands print, cut into lines by halvane::text::split_lines: words
// and "label: value" lines, split as the commands' own conventions need (the whole white-space set for words).
#pragma once

#include <string_view>
#include <vector>

namespace halvane_agent::platform::system_text {

// The runs of non-white-space characters in the text.
std::vector<std::string_view> split_words(std::string_view text);

// A line cut at its first ":", each side with white space stripped; a line without ":" is all label.
struct LabelledLine {
  std::string_view label;
  std::string_view value;
  bool has_colon = false;
};
LabelledLine split_label(std::string_view line);

}  // namespace halvane_agent::platform::system_text
