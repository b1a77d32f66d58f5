/*
 * Cuts command output into words and label-value pairs without copying: the results are views,
 * valid only while the caller's text lives.
 */
#include "halvane_agent/platform/system_text.h"

#include <algorithm>

#include "halvane/text/text.h"

namespace halvane_agent::platform::system_text {
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (at < text.size()) {
    const auto step = halvane::text::decode_step(text, at);
    // Undecodable bytes count as word characters, so they neither split a word nor get dropped.
    const bool space = step.valid && halvane::text::is_space(step.code_point);
    if (space && in_word) words.push_back(text.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
    at += step.length;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

LabelledLine split_label(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {halvane::text::strip(line), {}, false};
  // Later colons stay in the value: "a: b:c" gives "a" and "b:c".
  return {halvane::text::strip(line.substr(0, colon)), halvane::text::strip(line.substr(colon + 1)), true};
}

}  // namespace halvane_agent::platform::system_text
