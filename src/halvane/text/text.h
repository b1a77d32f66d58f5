// Text rules shared by every module: Python's white-space set for "strip", UTF-8 validation, decoding with
// replacement (one U+FFFD per maximal invalid subpart, as Python's "replace" error handler does), UTF-8 measured
// and cut by characters, UTF-16's surrogate pairs, and the Python-style repr in which texts from outside are shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::text {

// Python's str.isspace() set (ASCII \t\n\v\f\r and space, \x1c-\x1f, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t code_point);
// Python's str.strip() with no argument over UTF-8 text. Invalid UTF-8 inside is left as it is.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);

// Python's str.splitlines() over UTF-8 text: cut at every line break it knows (\n, \r\n, \r, \v, \f, \x1c-\x1e,
// U+0085, U+2028, U+2029), the breaks left out, and no empty last line after a final break.
std::vector<std::string_view> split_lines(std::string_view text);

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
// Whether a surrogate's three-byte form (ED A0..BF 80..BF) is a step of its own: never in UTF-8 proper, but
// a writer that shows such a sequence as the one surrogate it encodes steps over it whole.
enum class Surrogates { refused, passed };
Utf8Step decode_step(std::string_view bytes, std::size_t at, Surrogates surrogates = Surrogates::refused);

// UTF-8 measured by its bytes alone: a byte 10xxxxxx continues a character and any other starts one, so that a
// text from outside is measured and cut the same way whether or not it is well-formed.
constexpr bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
// How many characters the text holds: the bytes that start one.
std::size_t count_characters(std::string_view text);
// Where the character of index `index` (from 0) starts, or the text's size when it holds no more.
std::size_t character_offset(std::string_view text, std::size_t index);
// `at` moved back to the start of the character it falls inside, so that text.substr(0, at) ends whole.
std::size_t character_start(std::string_view text, std::size_t at);
// Where the character after the one starting at `at` (at < text.size()) starts: past its continuation bytes.
std::size_t next_character(std::string_view text, std::size_t at);

// UTF-16's surrogates: a high one (D800-DBFF) before a low one (DC00-DFFF) names a code point beyond U+FFFF.
constexpr bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
constexpr bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }
constexpr bool is_surrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xE000; }
// The code point a high and a low surrogate name together.
constexpr char32_t join_surrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// The high and the low surrogate of a code point beyond U+FFFF.
struct SurrogatePair {
  char32_t high = 0;
  char32_t low = 0;
  bool operator==(const SurrogatePair&) const = default;
};
constexpr SurrogatePair split_surrogates(char32_t code_point) {
  const char32_t offset = code_point - 0x10000;
  return {0xD800 + (offset >> 10), 0xDC00 + (offset & 0x3FF)};
}
// The lone surrogate that Python's "surrogateescape" reads a byte of ill-formed UTF-8 as (U+DC80-DCFF).
constexpr char32_t escaped_byte(char byte) { return 0xDC00 + static_cast<unsigned char>(byte); }

// Appends the code point as UTF-8, in one to four bytes by its size. A surrogate is written in its three-byte
// form, as readers that keep a lone "\u" escape need; the caller keeps to U+10FFFF.
void append_utf8(std::string& out, char32_t code_point);

// Whether Python's str.isprintable() holds for the code point: not a control, format, surrogate, private-use or
// unassigned code point, and not a separator other than the space (Unicode 14.0).
bool is_printable(char32_t code_point);

// Python's repr() of the text as decoded with "surrogateescape": single quotes, or double quotes when the text
// holds a single quote and no double quote. Inside: a backslash before a backslash and before the enclosing
// quote, \t \n \r, and \xNN, \uNNNN or \UNNNNNNNN (lower-case digits) for every other character that is not
// printable; each byte that is not part of well-formed UTF-8 is written \udcNN. Everything else stands as it is.
std::string repr(std::string_view text);

}  // namespace halvane::text
