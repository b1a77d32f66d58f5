#include "halvane/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace ht = halvane::text;

TEST(TextSpace, PythonWhiteSpaceSet) {
  for (char32_t cp : {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,  0x85,
                      0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(ht::is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x7F, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(ht::is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TextStrip, PythonStripOverUtf8) {
  const struct {
    std::string text, stripped, left, right;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\x1c"
       "a"
       "\x1f",
       "a", "a\x1f",
       "\x1c"
       "a"},
      // U+3000, U+0085, U+2028 and U+00A0 around the text
      {"\xe3\x80\x80"
       "x\xc2\x85"
       "\xe2\x80\xa8\xc2\xa0",
       "x", "x\xc2\x85\xe2\x80\xa8\xc2\xa0", "\xe3\x80\x80x"},
      // U+200B and U+FEFF are not white space
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf",
       "\xe2\x80\x8bx\xef\xbb\xbf"},
      // ill-formed bytes are kept, and stop the stripping where they stand
      {" \xff \x80 ", "\xff \x80", "\xff \x80 ", " \xff \x80"},
      // a cut-short sequence ahead of real white space does not swallow it
      {"a\xe2\x80\xe2\x80\xa8", "a\xe2\x80", "a\xe2\x80\xe2\x80\xa8", "a\xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ht::strip(c.text), c.stripped) << c.text;
    EXPECT_EQ(ht::lstrip(c.text), c.left) << c.text;
    EXPECT_EQ(ht::rstrip(c.text), c.right) << c.text;
  }
}

// Lines as Python's str.splitlines() cuts them.
TEST(TextLines, SplitLinesAtEveryBreakPythonKnows) {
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
  for (const auto& [text, lines] : cases) EXPECT_EQ(ht::split_lines(text), lines) << ht::repr(text);
}

// Each length's first and last code point, and a surrogate in the three-byte form that decode_step reads back
// when surrogates are passed.
TEST(TextUtf8, WriterUsesTheShortestFormOfEachCodePoint) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},   {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},             {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},        {0xFFFF, "\xEF\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},       {0xDFFF, "\xED\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},  {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code_point, bytes] : cases) {
    std::string out = "x";
    ht::append_utf8(out, code_point);
    SCOPED_TRACE(static_cast<unsigned>(code_point));
    EXPECT_EQ(out, "x" + bytes);
    EXPECT_EQ(ht::decode_step(out, 1, ht::Surrogates::passed), (ht::Utf8Step{code_point, bytes.size(), true}));
  }
}

TEST(TextUtf8, ValidationAndReplacementAgree) {
  // bytes.decode("utf-8", "replace") as Python gives it; "?" below stands for U+FFFD.
  const struct {
    std::string bytes, decoded;
  } cases[] = {
      {"", ""},
      {"plain ascii, long enough for the fast path", "plain ascii, long enough for the fast path"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",
       "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf"},
      {"\xe2\x80"
       "A",
       "?A"},
      {"\xed\xa0\x80", "???"},          // surrogate
      {"\xf0\x80\x80\x80", "????"},     // overlong
      {"\xf4\x90\x80\x80", "????"},     // beyond U+10FFFF
      {"\xc0\xaf", "??"},
      {"\xe0\x80\x80", "???"},
      {"\xe0\xa0", "?"},                // cut short at the end
      {"\xf0\x9f\x98", "?"},
      {"\xf1\x80\x80\xc3\xa9", "?\xc3\xa9"},
      {"a\xf0\x9f\x98\x80"
       "b\x80\xffz",
       "a\xf0\x9f\x98\x80"
       "b??z"},
      {"12345678\x80", "12345678?"},
  };
  for (const auto& c : cases) {
    std::string expected;
    for (char ch : c.decoded) expected += ch == '?' ? std::string("\xef\xbf\xbd") : std::string(1, ch);
    EXPECT_EQ(ht::decode_replace(c.bytes), expected) << c.bytes;
    EXPECT_EQ(ht::valid_utf8(c.bytes), c.bytes == c.decoded) << c.bytes;
  }
}

TEST(TextUtf8, SurrogatesPassedAreOneStepRefusedTheyAreBytes) {
  using ht::Surrogates;
  const struct {
    std::string bytes;
    Surrogates surrogates;
    ht::Utf8Step step;
  } cases[] = {
      {"\xed\xa0\x80", Surrogates::passed, {0xD800, 3, true}},
      {"\xed\xbf\xbf", Surrogates::passed, {0xDFFF, 3, true}},
      {"\xed\xa0\x80", Surrogates::refused, {0, 1, false}},
      {"\xed\xa0", Surrogates::passed, {0, 2, false}},  // cut short
      {"\xed\x9f\xbf", Surrogates::refused, {0xD7FF, 3, true}},
      {"\xe0\x80\x80", Surrogates::passed, {0, 1, false}},  // still no overlongs
  };
  for (const auto& c : cases) EXPECT_EQ(ht::decode_step(c.bytes, 0, c.surrogates), c.step) << c.bytes;
}

// Measured by bytes alone: a continuation byte never starts a character, well-formed or not.
TEST(TextUtf8, CharactersAreCountedAndCutByTheirBytes) {
  const std::string mixed = "a\u00e9\u20ac\U0001F600";  // 1, 2, 3 and 4 bytes
  const struct {
    std::string text;
    std::size_t count;
  } counts[] = {{"", 0}, {"abc", 3}, {mixed, 4}, {"\x80\x80z", 1}, {"\xC3", 1}, {"\xF0\x9F", 1}};
  for (const auto& c : counts) EXPECT_EQ(ht::count_characters(c.text), c.count) << c.text;
  const std::size_t starts[] = {0, 1, 3, 6, 10};  // each character's first byte, then the end
  for (std::size_t index = 0; index < 5; ++index) EXPECT_EQ(ht::character_offset(mixed, index), starts[index]);
  EXPECT_EQ(ht::character_offset(mixed, 9), mixed.size());
  const std::size_t cut_back[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10};  // for each byte offset 0..10
  for (std::size_t at = 0; at <= mixed.size(); ++at) EXPECT_EQ(ht::character_start(mixed, at), cut_back[at]) << at;
  for (std::size_t index = 0; index < 4; ++index) {
    EXPECT_EQ(ht::next_character(mixed, starts[index]), starts[index + 1]);
  }
  EXPECT_EQ(ht::next_character("a\x80\x80z", 0), 3u);
  EXPECT_EQ(ht::character_start("\x80\x80", 1), 0u);
}

TEST(TextUtf8, SurrogatesPairAtTheirEnds) {
  const struct {
    char32_t code_point;
    ht::SurrogatePair pair;
  } pairs[] = {{0x10000, {0xD800, 0xDC00}}, {0x1F600, {0xD83D, 0xDE00}}, {0x10FFFF, {0xDBFF, 0xDFFF}}};
  for (const auto& c : pairs) {
    EXPECT_EQ(ht::split_surrogates(c.code_point), c.pair);
    EXPECT_EQ(ht::join_surrogates(c.pair.high, c.pair.low), c.code_point);
  }
  const struct {
    char32_t unit;
    bool high, low;
  } units[] = {{0xD7FF, false, false}, {0xD800, true, false}, {0xDBFF, true, false},
               {0xDC00, false, true},  {0xDFFF, false, true}, {0xE000, false, false}};
  for (const auto& c : units) {
    EXPECT_EQ(ht::is_high_surrogate(c.unit), c.high) << std::hex << static_cast<unsigned>(c.unit);
    EXPECT_EQ(ht::is_low_surrogate(c.unit), c.low) << std::hex << static_cast<unsigned>(c.unit);
    EXPECT_EQ(ht::is_surrogate(c.unit), c.high || c.low) << std::hex << static_cast<unsigned>(c.unit);
  }
  EXPECT_EQ(ht::escaped_byte('\x80'), char32_t{0xDC80});
  EXPECT_EQ(ht::escaped_byte('\xFF'), char32_t{0xDCFF});
}

}  // namespace
