// The one repr, seen through every caller that shows a text in its messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/logging.h"
#include "halvane/net/reach.h"
#include "halvane/text/text.h"

namespace {

// Unassigned code points are not printable: every message that shows a text escapes them, as Python does.
TEST(Repr, EveryCallerEscapesUnassignedCodePoints) {
  const std::string unassigned = "\u0378x\U000E0000";  // both unassigned
  const std::string shown = "'\\u0378x\\U000e0000'";
  EXPECT_EQ(halvane::text::repr(unassigned), shown);
  EXPECT_EQ(halvane::logging::repr_text(unassigned), shown);
  using testing::StrEq;
  using testing::ThrowsMessage;
  EXPECT_THAT([&] { halvane::net::is_public_ip(unassigned); },
              ThrowsMessage<halvane::ValueError>(StrEq(shown + " does not appear to be an IPv4 or IPv6 address")));
  EXPECT_THAT([&] { halvane::logging::numeric_level(unassigned); },
              ThrowsMessage<halvane::ValueError>(StrEq("unknown log level: " + shown)));
  EXPECT_THAT([&] { halvane::parse_error_code(unassigned); },
              ThrowsMessage<halvane::ValueError>(StrEq(shown + " is not a valid ErrorCode")));
}

// The form in which a problem text shows the entry it refused: everything that could hide or fake something
// (controls, format characters, odd spaces, bytes that are no UTF-8) written as an escape.
TEST(Repr, EscapesWhatCouldHideOrFakeSomething) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.20.0/33", "'192.168.20.0/33'"},
      {"verbose", "'verbose'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"'\"", "'\\'\"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
      {"\x1b[31m\x7f", "'\\x1b[31m\\x7f'"},
      {"\u00a0x", "'\\xa0x'"},            // no-break space
      {"\u00adx", "'\\xadx'"},            // soft hyphen, a format character
      {"\u200bx", "'\\u200bx'"},          // zero-width space
      {"\u2028", "'\\u2028'"},            // line separator
      {"\u3000", "'\\u3000'"},            // ideographic space
      {"\ue000", "'\\ue000'"},            // private use
      {"\U000e0001", "'\\U000e0001'"},    // language tag
      {"\U0010ffff", "'\\U0010ffff'"},    // unassigned
      {"é日本\U0001f600 ", "'é日本\U0001f600 '"},
      {"a\xffz\xe2\x82", "'a\\udcffz\\udce2\\udc82'"},
      {"\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},  // an encoded surrogate is no UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(halvane::text::repr(c.text), c.expected) << c.text;
}

TEST(Repr, PrintableFollowsTheUnicodeCategories) {
  struct Case {
    char32_t code_point;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},    {U'~', true},    {0x7F, false},    {0xA0, false},   {0xA1, true},     {0x377, true},
      {0x378, false},  {0x37A, true},   {0x200B, false},  {0xD800, false}, {0xE000, false},  {0xFFFD, true},
      {0xFFFE, false}, {0x1F600, true}, {0xE0000, false}, {0xE0100, true}, {0xE01F0, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(halvane::text::is_printable(c.code_point), c.printable)
        << std::hex << static_cast<unsigned>(c.code_point);
  }
}

}  // namespace
