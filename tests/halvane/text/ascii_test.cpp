#include "halvane/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ascii = halvane::text::ascii;

// Every byte is classed by ASCII alone: the bytes around each range and every byte beyond ASCII are nothing.
TEST(Ascii, ClassesEveryByteByAsciiAlone) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool digit = byte >= '0' && byte <= '9';
    const bool upper = byte >= 'A' && byte <= 'Z';
    const bool lower = byte >= 'a' && byte <= 'z';
    const bool hex_letter = (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
    EXPECT_EQ(ascii::is_digit(c), digit) << byte;
    EXPECT_EQ(ascii::is_upper(c), upper) << byte;
    EXPECT_EQ(ascii::is_lower(c), lower) << byte;
    EXPECT_EQ(ascii::is_letter(c), upper || lower) << byte;
    EXPECT_EQ(ascii::is_alnum(c), digit || upper || lower) << byte;
    EXPECT_EQ(ascii::is_hex_digit(c), digit || hex_letter) << byte;
    EXPECT_EQ(ascii::is_lower_hex_digit(c), digit || (byte >= 'a' && byte <= 'f')) << byte;
    EXPECT_EQ(ascii::lower(c), upper ? static_cast<char>(byte + 32) : c) << byte;
    EXPECT_EQ(ascii::upper(c), lower ? static_cast<char>(byte - 32) : c) << byte;
  }
}

TEST(Ascii, HexValueOfEitherCaseAndTheTablesAgree) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},   {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\xe6', -1}};
  for (const auto& c : cases) EXPECT_EQ(ascii::hex_value(c.c), c.value) << c.c;
  for (int value = 0; value < 16; ++value) {
    EXPECT_EQ(ascii::hex_value(ascii::LOWER_HEX_DIGITS[value]), value);
    EXPECT_EQ(ascii::hex_value(ascii::UPPER_HEX_DIGITS[value]), value);
    EXPECT_EQ(ascii::LOWER_HEX_DIGITS[value], ascii::lower(ascii::UPPER_HEX_DIGITS[value]));
  }
}

// UTF-8 passes through the case changes untouched: a locale's tolower could turn 0xC9 ("É" in Latin-1) into 0xE9
// and break the character it belongs to.
TEST(Ascii, CaseOfTextsChangesAToZAlone) {
  const struct {
    std::string text, lowered, uppered;
  } cases[] = {
      {"", "", ""},
      {"Content-Length: 12", "content-length: 12", "CONTENT-LENGTH: 12"},
      {"_local._TCP.", "_local._tcp.", "_LOCAL._TCP."},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
      {"[\\]^`{|}~@", "[\\]^`{|}~@", "[\\]^`{|}~@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::lower(c.text), c.lowered) << c.text;
    EXPECT_EQ(ascii::upper(c.text), c.uppered) << c.text;
  }
}

TEST(Ascii, IequalsIgnoresTheCaseOfAsciiLettersOnly) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Transfer-Encoding", "transfer-ENCODING", true},
      {"chunked", "chunke", false},
      {"chunke", "chunked", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, AllDigitsNeedsOneDigitAndNothingElse) {
  const struct {
    std::string text;
    bool digits;
  } cases[] = {{"", false},   {"0", true},   {"0123456789", true}, {"12a", false},
               {" 1", false}, {"-1", false}, {"+1", false},        {"\xd9\xa1", false}};  // U+0661, an Arabic-Indic one
  for (const auto& c : cases) EXPECT_EQ(ascii::all_digits(c.text), c.digits) << c.text;
}

}  // namespace
