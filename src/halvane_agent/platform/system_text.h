// Reading what the macOS and Windows system commands print: lines, words and "label: value" lines, split as the
// commands' own conventions need (every line break Unicode knows, the whole white-space set for words).
#pragma once

#include <string_view>
#include <vector>

namespace halvane_agent::platform::system_text {

// The text cut at every line break (\n, \r\n, \r, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029); no empty last
// line for text that ends in a break.
std::vector<std::string_view> split_lines(std::string_view text);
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
