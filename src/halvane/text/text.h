// Text rules shared by every module: Python's white-space set for "strip", UTF-8 validation, and decoding with
// replacement (one U+FFFD per maximal invalid subpart, as Python's "replace" error handler does).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane::text {

// Python's str.isspace() set (ASCII \t\n\v\f\r and space, \x1c-\x1f, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t code_point);
// Python's str.strip() with no argument over UTF-8 text. Invalid UTF-8 inside is left as it is.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);

// Well-formed UTF-8 (no surrogates, no overlongs, nothing beyond U+10FFFF).
bool valid_utf8(std::string_view bytes);
// bytes.decode("utf-8", "replace").
std::string decode_replace(std::string_view bytes);

// One step of UTF-8 decoding at bytes[at] (at < bytes.size()). A well-formed sequence gives its code point and
// length; an ill-formed one gives valid == false and the length of its maximal invalid subpart (at least 1), so
// that stepping on from there never swallows the start of a well-formed sequence.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
  bool operator==(const Utf8Step&) const = default;
};
Utf8Step decode_step(std::string_view bytes, std::size_t at);

}  // namespace halvane::text
