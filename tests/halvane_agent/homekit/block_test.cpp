// Reading the plan's HomeKit block: which plans carry a bridge, the one error kind each broken block fails with,
// the fields it reads and the Prayer Time windows.
#include <sstream>

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/json/json.h"
#include "halvane_agent/homekit/block.h"

namespace halvane_agent::homekit {
namespace {

using halvane::time::parse_instant;

// A complete accessory item. The changes replace or add members by key but cannot remove one; a
// test that needs a member missing erases it from the result.
Json accessory(Json changes = Json::object()) {
  Json item = {{"id", "0123456789ABCDEF0123456789ABCDEF"},
               {"aid", 2},
               {"kind", "rule_event"},
               {"name", "Fajr"},
               {"scene", nullptr},
               {"room_id", nullptr},
               {"rule_id", "11111111-2222-3333-4444-555555555555"}};
  for (auto& [key, value] : changes.items()) item[key] = value;
  return item;
}

// A null home leaves the key out of the plan altogether instead of writing it as null, which is
// how the cases without a home are made.
Json plan_with(Json homekit, Json home = {{"home_id", "123e4567-e89b-12d3-a456-426614174000"}}) {
  Json plan = {{"format", 2}, {"homekit", std::move(homekit)}};
  if (!home.is_null()) plan["home"] = std::move(home);
  return plan;
}

// A complete block that reads without error. Its window starts at 13:00 with an offset of +03:00,
// which is 10:00 UTC, and ends at 11:00 UTC, so it lasts one hour although the written start looks
// later than the end.
Json block(Json changes = Json::object()) {
  Json out = {
      {"pairing_code", "314-15-926"},
      {"setup_id", "HLV1"},
      {"accessories", Json::array({accessory()})},
      {"prayer_windows", Json::array({{{"start", "2026-03-01T13:00:00+03:00"}, {"end", "2026-03-01T11:00:00Z"}}})}};
  for (auto& [key, value] : changes.items()) out[key] = value;
  return out;
}

// The kind of the error reading fails with, "" when it reads, "none" when there is no bridge.
std::string outcome(const Json& plan) {
  try {
    // No bridge is a normal answer, not an error, so it needs a text of its own beside the error
    // kinds.
    return BridgeBlock::of(plan) ? "" : "none";
  } catch (const halvane::Error& error) {
    return std::string(error.kind());
  }
}

TEST(BridgeBlockTest, WhichPlansCarryABridgeAndTheErrorEachBrokenOneFailsWith) {
  // A default Json is null, so plans built with it have no home.
  Json no_home;
  // The pairing code decides first: without one, or with null, the answer is no bridge, even when
  // the setup id and accessories are broken and the home is missing. Once a code is there, even an
  // empty one, the rest must be readable. A missing member is a KeyError, a wrong container or a
  // null aid a TypeError, and an unreadable UUID, number or instant a ValueError. A null window
  // start falls in the last group, and an empty text passes as an empty list of accessories.
  struct Case {
    const char* what;
    Json plan;
    std::string expected;
  } cases[] = {
      {"no homekit key", Json{{"format", 2}}, "none"},
      {"homekit null", plan_with(nullptr, no_home), "none"},
      {"no pairing code, broken rest, no home", plan_with({{"setup_id", 5}, {"accessories", 3}}, no_home), "none"},
      {"pairing code null", plan_with(block({{"pairing_code", nullptr}}), no_home), "none"},
      {"empty pairing code is a code", plan_with(block({{"pairing_code", ""}})), ""},
      {"code but no home", plan_with(block(), no_home), "KeyError"},
      {"homekit is a text", plan_with("x"), "TypeError"},
      {"home is an array", plan_with(block(), Json::array()), "TypeError"},
      {"home_id missing", plan_with(block(), Json::object()), "KeyError"},
      {"home_id not a UUID", plan_with(block(), {{"home_id", "home"}}), "ValueError"},
      {"no setup id", plan_with([] {
         // Erased by hand, since the changes passed to block can only set members.
         Json b = block();
         b.erase("setup_id");
         return b;
       }()),
       "KeyError"},
      {"accessories a number", plan_with(block({{"accessories", 3}})), "TypeError"},
      {"accessories an empty text", plan_with(block({{"accessories", ""}})), ""},
      {"an accessory item not an object", plan_with(block({{"accessories", {1}}})), "TypeError"},
      {"accessory without scene", plan_with(block({{"accessories", {[] {
                                                      // The scene may be null, as it is in the default
                                                      // item, but its key must be present.
                                                      Json a = accessory();
                                                      a.erase("scene");
                                                      return a;
                                                    }()}}})),
       "KeyError"},
      {"aid null", plan_with(block({{"accessories", {accessory({{"aid", nullptr}})}}})), "TypeError"},
      {"aid x", plan_with(block({{"accessories", {accessory({{"aid", "x"}})}}})), "ValueError"},
      {"room_id not a UUID", plan_with(block({{"accessories", {accessory({{"room_id", "kitchen"}})}}})), "ValueError"},
      {"window without end", plan_with(block({{"prayer_windows", {{{"start", "2026-03-01T10:00:00Z"}}}}})), "KeyError"},
      {"window start without offset",
       plan_with(block({{"prayer_windows", {{{"start", "2026-03-01T10:00:00"}, {"end", "2026-03-01T11:00:00Z"}}}}})),
       "ValueError"},
      {"window start null",
       plan_with(block({{"prayer_windows", {{{"start", nullptr}, {"end", "2026-03-01T11:00:00Z"}}}}})), "ValueError"},
      {"dnd_until without offset",
       plan_with(block(), {{"home_id", "123e4567e89b12d3a456426614174000"}, {"dnd_until", "2026-03-01T10:00:00"}}),
       "ValueError"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.plan), c.expected) << c.what;
}

TEST(BridgeBlockTest, ReadsEveryFieldInThePlansOrderAndHidesTheCodeInItsText) {
  // Each member differs in form from the default: the aid is a text, the kind is an unfamiliar
  // one, which must be kept as it is, and the room id is in capitals without dashes.
  Json second = accessory({{"id", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                           {"aid", "12"},
                           {"kind", "something_new"},
                           {"scene", "Evening"},
                           {"room_id", "AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE"},
                           {"rule_id", nullptr}});
  // An aid of 3.9 is cut to 3, not rounded to 4.
  Json raw = block({{"accessories", {accessory({{"aid", 3.9}}), second}}, {"reset_token", "r1"}});
  // This window is earlier than the first but comes second, so the checks below would notice if
  // the windows were sorted. Its extra member must be ignored.
  raw["prayer_windows"].push_back({{"start", "2026-03-01T09:00:00Z"}, {"end", "2026-03-01T09:30:00Z"}, {"x", 1}});
  auto read = BridgeBlock::of(plan_with(
      raw, {{"home_id", "123E4567-E89B-12D3-A456-426614174000"}, {"dnd_until", "2026-03-01T12:00:00+01:00"}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->home_id.text(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(read->setup_id, "HLV1");
  ASSERT_EQ(read->accessories.size(), 2u);
  EXPECT_EQ(read->accessories[0].aid, 3);
  EXPECT_EQ(read->accessories[1].aid, 12);
  EXPECT_EQ(read->accessories[1].kind, "something_new");
  // The room id comes back in lower case with dashes, whatever form it was sent in.
  EXPECT_EQ(read->accessories[1].room_id->text(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  ASSERT_EQ(read->prayer_windows.size(), 2u);
  // The plan says 13:00+03:00, so equality here means that instants are compared after applying
  // the offset. The same holds for dnd_until below, where 12:00+01:00 is 11:00 UTC.
  EXPECT_EQ(read->prayer_windows[0].first, parse_instant("2026-03-01T10:00:00Z"));
  EXPECT_EQ(read->prayer_windows[1].first, parse_instant("2026-03-01T09:00:00Z"));
  EXPECT_EQ(read->reset_token, "r1");
  EXPECT_EQ(read->dnd_until, parse_instant("2026-03-01T11:00:00Z"));
  // The code itself is read unchanged; only the printed text leaves it out.
  EXPECT_EQ(read->pairing_code, "314-15-926");

  std::ostringstream text;
  text << *read;
  EXPECT_EQ(text.str().find("314-15-926"), std::string::npos) << text.str();
  // Finding the setup id shows that the block was really printed, so the missing code is not just
  // the result of an empty text.
  EXPECT_NE(text.str().find("HLV1"), std::string::npos);

  // A null reset token and an absent dnd_until both read as no value.
  Json no_reset = block({{"reset_token", nullptr}});
  EXPECT_EQ(BridgeBlock::of(plan_with(no_reset))->reset_token, std::nullopt);
  EXPECT_EQ(BridgeBlock::of(plan_with(block()))->dnd_until, std::nullopt);
}

// A text field sent another JSON value keeps it in its written form: an integer of any size as its digits.
TEST(BridgeBlockTest, ATextFieldSentAnotherValueKeepsItsWrittenForm) {
  // Both long integers are larger than 64 bits can hold, so they are parsed from text; passing
  // through a fixed-size integer or a double would lose digits.
  Json raw = block({{"setup_id", halvane::json::parse("123456789012345678901234567890", 64)},
                    {"pairing_code", 31415926},
                    {"reset_token", halvane::json::parse("[1.0, \"\\u00e9\"]", 64)},
                    {"accessories", {accessory({{"name", halvane::json::parse("98765432109876543210", 64)},
                                                {"kind", 1e15},
                                                {"scene", {{"b", true}, {"a", nullptr}}}})}}});
  auto read = BridgeBlock::of(plan_with(raw));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->setup_id, "123456789012345678901234567890");
  // A code sent as a number stays bare digits; no dashes are put in.
  EXPECT_EQ(read->pairing_code, "31415926");
  // The written form has a space after each comma, keeps 1.0 as a decimal and leaves the accented
  // letter escaped.
  EXPECT_EQ(read->reset_token, R"([1.0, "\u00e9"])");
  ASSERT_EQ(read->accessories.size(), 1u);
  EXPECT_EQ(read->accessories[0].name, "98765432109876543210");
  // The double 1e15 is written out in full with a trailing ".0", not in exponent form.
  EXPECT_EQ(read->accessories[0].kind, "1000000000000000.0");
  // Members keep the order they were sent in, b before a.
  EXPECT_EQ(read->accessories[0].scene, R"({"b": true, "a": null})");
}

TEST(BridgeBlockTest, PrayerTimeHoldsFromAWindowsStartUntilJustBeforeItsEnd) {
  BridgeBlock windows;
  // The second window starts and ends at the same instant. As the end is outside a window, it
  // covers no time at all, not even 12:00:00 itself.
  windows.prayer_windows = {{parse_instant("2026-03-01T10:00:00Z"), parse_instant("2026-03-01T11:00:00Z")},
                            {parse_instant("2026-03-01T12:00:00Z"), parse_instant("2026-03-01T12:00:00Z")}};
  struct Case {
    const char* at;
    bool occupied;
  } cases[] = {{"2026-03-01T09:59:59Z", false},
               {"2026-03-01T10:00:00Z", true},
               {"2026-03-01T10:59:59Z", true},
               {"2026-03-01T11:00:00Z", false},
               {"2026-03-01T12:00:00Z", false}};
  for (const Case& c : cases) EXPECT_EQ(windows.prayer_time(parse_instant(c.at)), c.occupied) << c.at;
  // A block without windows has no Prayer Time, even at an instant inside the first window above.
  EXPECT_FALSE(BridgeBlock{}.prayer_time(parse_instant("2026-03-01T10:30:00Z")));
}

}  // namespace
}  // namespace halvane_agent::homekit
