#include "halvane/text/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "halvane/text/text.h"

namespace halvane::text::base64 {
namespace {

bool blank(char c) { return c == ' ' || c == '\n'; }

// One text under each padding rule, each alphabet, with and without skipped characters; decoded_size always
// agrees with what decode writes.
TEST(Base64, EachRuleTakesItsOwnTexts) {
  constexpr Rules URL{Alphabet::url_safe, Padding::exact};
  constexpr Rules EITHER{Alphabet::standard_or_url_safe, Padding::exact};
  constexpr Rules TWO{Alphabet::standard, Padding::at_most_two};
  constexpr Rules ANY{Alphabet::standard, Padding::any};
  constexpr Rules BLANKS{Alphabet::standard, Padding::any, blank};
  const std::string all_bytes = std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51", 16) +
                                "\x55\x97\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3"
                                "\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf";
  const struct {
    std::string text;
    Rules rules;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", STANDARD_PADDED, ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", STANDARD_PADDED, all_bytes},
      {"aGk=", STANDARD_PADDED, "hi"},
      {"aGlh", STANDARD_PADDED, "hia"},
      {"aGl=", STANDARD_PADDED, "hi"},  // the bits beyond the last byte are ignored
      {"YQ==", STANDARD_PADDED, "a"},
      {"aGk", STANDARD_PADDED, std::nullopt},
      {"aGk==", STANDARD_PADDED, std::nullopt},
      {"aGlh=", STANDARD_PADDED, std::nullopt},
      {"YQ=", STANDARD_PADDED, std::nullopt},
      {"aGlhY", STANDARD_PADDED, std::nullopt},  // a lone character after the last group of four
      {"aGlhY===", STANDARD_PADDED, std::nullopt},
      {"=", STANDARD_PADDED, std::nullopt},
      {"a=Gk", STANDARD_PADDED, std::nullopt},
      {"aG k=", STANDARD_PADDED, std::nullopt},
      {"+/8=", STANDARD_PADDED, "\xFB\xFF"},
      {"-_8=", STANDARD_PADDED, std::nullopt},
      {"-_8=", URL, "\xFB\xFF"},
      {"+/8=", URL, std::nullopt},
      {"+/8=", EITHER, "\xFB\xFF"},
      {"-_8=", EITHER, "\xFB\xFF"},
      {"-/+_", EITHER, "\xFB\xFF\xBF"},  // the two alphabets mixed in one text
      {"-_8", EITHER, std::nullopt},
      {".,8=", EITHER, std::nullopt},
      {"aGk", TWO, "hi"},
      {"aGlh==", TWO, "hia"},
      {"aGk===", TWO, std::nullopt},
      {"aGk=====", ANY, "hi"},
      {"aGlhY=", ANY, std::nullopt},
      {"aGk= =", ANY, std::nullopt},
      {" a\nGk = =\n", BLANKS, "hi"},
      {"aGk=\na", BLANKS, std::nullopt},
      {"aG\tk", BLANKS, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::repr(c.text));
    EXPECT_EQ(decode(c.text, c.rules), c.bytes);
    EXPECT_EQ(decoded_size(c.text, c.rules), c.bytes ? std::optional(c.bytes->size()) : std::nullopt);
  }
}

// RFC 4648's vectors, then each alphabet and padding; whatever is written reads back under the rules of its form.
TEST(Base64, WritesInTheCallersAlphabetAndPadding) {
  const struct {
    std::string bytes;
    Alphabet alphabet;
    Padded padded;
    std::string text;
  } cases[] = {
      {"", Alphabet::standard, Padded::yes, ""},
      {"f", Alphabet::standard, Padded::yes, "Zg=="},
      {"fo", Alphabet::standard, Padded::yes, "Zm8="},
      {"foo", Alphabet::standard, Padded::yes, "Zm9v"},
      {"foob", Alphabet::standard, Padded::yes, "Zm9vYg=="},
      {"fooba", Alphabet::standard, Padded::yes, "Zm9vYmE="},
      {"foobar", Alphabet::standard, Padded::yes, "Zm9vYmFy"},
      {"\xFB\xFF", Alphabet::standard, Padded::yes, "+/8="},
      {"\xFB\xFF", Alphabet::standard_or_url_safe, Padded::yes, "+/8="},
      {"\xFB\xFF", Alphabet::url_safe, Padded::yes, "-_8="},
      {"\xFB\xFF", Alphabet::url_safe, Padded::no, "-_8"},
      {"f", Alphabet::standard, Padded::no, "Zg"},
      {std::string("\0\0\0\0", 4), Alphabet::standard, Padded::yes, "AAAAAA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::repr(c.bytes));
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    const std::string written = encode({bytes, c.bytes.size()}, c.alphabet, c.padded);
    EXPECT_EQ(written, c.text);
    const Rules read{c.alphabet, c.padded == Padded::yes ? Padding::exact : Padding::at_most_two};
    EXPECT_EQ(decode(written, read), c.bytes);
  }
}

}  // namespace
}  // namespace halvane::text::base64
