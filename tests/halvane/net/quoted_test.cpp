#include "halvane/net/quoted.h"

#include <gtest/gtest.h>

namespace {

using halvane::net::quoted_form;

TEST(Quoted, EscapesWhatCouldHideOrFakeSomething) {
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
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text), c.expected) << c.text;
}

}  // namespace
