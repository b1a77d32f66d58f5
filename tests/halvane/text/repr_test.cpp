// The one repr, seen through every caller that shows a text in its messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/logging.h"
#include "halvane/net/quoted.h"
#include "halvane/text/text.h"

namespace {

// Unassigned code points are not printable: every message that shows a text escapes them, as Python does.
TEST(Repr, EveryCallerEscapesUnassignedCodePoints) {
  const std::string unassigned = "\u0378x\U000E0000";  // both unassigned
  const std::string shown = "'\\u0378x\\U000e0000'";
  EXPECT_EQ(halvane::text::repr(unassigned), shown);
  EXPECT_EQ(halvane::logging::repr_text(unassigned), shown);
  EXPECT_EQ(halvane::net::quoted_form(unassigned), shown);
  using testing::StrEq;
  using testing::ThrowsMessage;
  EXPECT_THAT([&] { halvane::logging::numeric_level(unassigned); },
              ThrowsMessage<halvane::ValueError>(StrEq("unknown log level: " + shown)));
  EXPECT_THAT([&] { halvane::parse_error_code(unassigned); },
              ThrowsMessage<halvane::ValueError>(StrEq(shown + " is not a valid ErrorCode")));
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
