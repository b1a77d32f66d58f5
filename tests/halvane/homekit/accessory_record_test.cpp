// An accessory record's JSON form, the UUID forms it reads, and its key.
#include <gtest/gtest.h>

#include "halvane/homekit/accessory_record.h"

#include <optional>
#include <string>
#include <utility>

#include "halvane/error_types.h"

namespace halvane::homekit {
namespace {

Json accessory() {
  return {{"id", "0123456789ABCDEF0123456789ABCDEF"},
          {"aid", 2},
          {"kind", "rule_event"},
          {"name", "Fajr"},
          {"scene", nullptr},
          {"room_id", nullptr},
          {"rule_id", "11111111-2222-3333-4444-555555555555"}};
}

TEST(HomekitAccessoryTest, AnAccessoryWritesItsSevenKeysInOrderAndReadsBackEqual) {
  HomekitAccessory read = HomekitAccessory::from_dict(accessory());
  EXPECT_EQ(read.to_dict().dump(),
            R"({"id":"01234567-89ab-cdef-0123-456789abcdef","aid":2,"kind":"rule_event","name":"Fajr",)"
            R"("scene":null,"room_id":null,"rule_id":"11111111-2222-3333-4444-555555555555"})");
  EXPECT_EQ(HomekitAccessory::from_dict(read.to_dict()), read);
  // Only the two forms the plan uses are UUIDs here.
  EXPECT_EQ(read_uuid("{01234567-89ab-cdef-0123-456789abcdef}"), std::nullopt);
  EXPECT_EQ(read_uuid("urn:uuid:01234567-89ab-cdef-0123-456789abcdef"), std::nullopt);
}

TEST(HomekitAccessoryTest, AnAidTextIsASignAndAtMostEighteenAsciiDigitsInsideAsciiWhiteSpace) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"7", 7},
      {" \t+7\n", 7},
      {"-12", -12},
      {"007", 7},
      {"999999999999999999", 999'999'999'999'999'999},
      {"-999999999999999999", -999'999'999'999'999'999},
      {"1000000000000000000", std::nullopt},  // nineteen digits
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"+-7", std::nullopt},
      {"1_0", std::nullopt},
      {"7a", std::nullopt},
      {"\xd9\xa7", std::nullopt},  // a digit, but not an ASCII one
  };
  for (const auto& [text, aid] : cases) {
    Json value = accessory();
    value["aid"] = text;
    if (aid) {
      EXPECT_EQ(HomekitAccessory::from_dict(value).aid, *aid) << text;
    } else {
      EXPECT_THROW(HomekitAccessory::from_dict(value), ValueError) << text;
    }
  }
}

TEST(HomekitAccessoryTest, TheKeyIsWhatTheAccessoryIsAboutWithoutItsIdAidAndName) {
  HomekitAccessory first = HomekitAccessory::from_dict(accessory());
  HomekitAccessory renamed = first;
  renamed.id = *Uuid::parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  renamed.aid = 9;
  renamed.name = "Dawn";
  EXPECT_EQ(renamed.key(), first.key());
  EXPECT_EQ(std::get<0>(first.key()), RULE_EVENT);
  EXPECT_EQ(std::get<3>(first.key()), first.rule_id);
  HomekitAccessory other_scene = first;
  other_scene.scene = "Evening";
  EXPECT_NE(other_scene.key(), first.key());
}

}  // namespace
}  // namespace halvane::homekit
