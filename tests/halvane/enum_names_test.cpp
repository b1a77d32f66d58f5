#include "halvane/enum_names.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

// Written as the hub's enums are: comments beside members, names in either case, a comma after the last member.
// clang-format off
HALVANE_NAMED_ENUM(SAMPLE_NAMES,
enum class Sample {
  STOPPED,      // a comment, dropped by the preprocessor
  NOT_PLAYING,  /* and another, with a comma, in it */
  accepted,
  AT_ZONE_9,  // both ends of the alphabet and a digit
};
)
// clang-format on

// Made by the compiler, not at run time.
static_assert(enum_names::LOWER<SAMPLE_NAMES>[1] == "not_playing");
static_assert(enum_names::text_of(SAMPLE_NAMES, Sample::AT_ZONE_9) == "AT_ZONE_9");

TEST(EnumNames, EachMemberHasItsNameAndItsLowerCaseText) {
  struct Case {
    Sample member;
    std::string_view name;
    std::string_view lower;
  };
  const Case cases[] = {
      {Sample::STOPPED, "STOPPED", "stopped"},
      {Sample::NOT_PLAYING, "NOT_PLAYING", "not_playing"},
      {Sample::accepted, "accepted", "accepted"},
      {Sample::AT_ZONE_9, "AT_ZONE_9", "at_zone_9"},
  };
  ASSERT_EQ(SAMPLE_NAMES.size(), std::size(cases));
  ASSERT_EQ(enum_names::LOWER<SAMPLE_NAMES>.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enum_names::text_of(SAMPLE_NAMES, c.member), c.name);
    EXPECT_EQ(enum_names::text_of(enum_names::LOWER<SAMPLE_NAMES>, c.member), c.lower);
    EXPECT_EQ(enum_names::member_named<Sample>(enum_names::LOWER<SAMPLE_NAMES>, c.lower), c.member);
    EXPECT_EQ(enum_names::member_named<Sample>(SAMPLE_NAMES, c.name), c.member);
  }
}

TEST(EnumNames, TextsThatNameNoMemberAndValuesThatAreNoneAreRefused) {
  for (std::string_view text : {"", "Stopped", "STOPPED ", "not_playin", "not_playingx", "stoppednot_playing"}) {
    EXPECT_EQ(enum_names::member_named<Sample>(enum_names::LOWER<SAMPLE_NAMES>, text), std::nullopt) << text;
  }
  EXPECT_THROW(enum_names::text_of(enum_names::LOWER<SAMPLE_NAMES>, static_cast<Sample>(4)), ValueError);
  EXPECT_THROW(enum_names::text_of(SAMPLE_NAMES, static_cast<Sample>(-1)), ValueError);
}

}  // namespace
}  // namespace halvane
