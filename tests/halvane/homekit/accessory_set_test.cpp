// The accessory set over a fake driver (its hooks run inline or are recorded, so the test plays the bridge's
// loop).
#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/homekit/accessory_set.h"
#include "support/async_test.h"
#include "support/fake_driver.h"

namespace halvane::homekit {
namespace {

using halvane::test::FakeAccessory;
using halvane::test::FakeDriver;
using halvane::test::StartOutcome;

// The two ids differ only in their first group, so a comparison that skipped that group would take
// one rule for the other.
const Uuid ACCESSORY_RULE = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const Uuid OTHER_RULE = *Uuid::parse("66666666-2222-3333-4444-555555555555");

// Every record carries the same id, so the tests tell records apart by aid alone. The id is parsed
// from 32 hex digits without dashes; the service test expects it back in dashed form.
HomekitAccessory record(std::int64_t aid, std::string_view kind, std::string name = "A",
                        std::optional<std::string> scene = std::nullopt, std::optional<Uuid> rule = std::nullopt) {
  HomekitAccessory out;
  out.id = *Uuid::parse("0123456789abcdef0123456789abcdef");
  out.aid = aid;
  out.kind = kind;
  out.name = std::move(name);
  out.scene = std::move(scene);
  out.rule_id = rule;
  return out;
}

struct SceneCall {
  std::string scene;
  std::int64_t aid;
};

// The driver is declared first and so destroyed last, after the set that was built on it. The
// hooks capture this, which holds because the set is used only while its fixture lives.
class AccessorySetTest : public ::testing::Test {
 protected:
  AccessorySetTest() : driver(DriverOptions{}, StartOutcome::SERVE) {
    bridge = &driver.make_bridge("Halvane");
    BridgeHooks hooks;
    // Inline: the runner answers at once.
    hooks.start = [](std::function<async::Awaitable<void>()> body) { test::run_async(body()); };
    // Nothing waits here: the delay and the call are only stored, so a test can check the delay
    // and then run the call itself.
    hooks.later = [this](double delay_s, std::function<void()> call) { later.emplace_back(delay_s, std::move(call)); };
    set = std::make_shared<AccessorySet>(driver, *bridge, hooks,
                                         [this](const std::string& scene, const std::optional<Uuid>&,
                                                std::int64_t aid) -> async::Awaitable<bool> {
                                           calls.push_back({scene, aid});
                                           // The answer is read when the call runs, not when the
                                           // set is built, so a test can change server_takes
                                           // between two writes.
                                           co_return server_takes;
                                         });
  }
  // The aid must be present, since the pointer is dereferenced unchecked. For an aid that should
  // be gone, ask driver.accessory() and compare with null.
  FakeAccessory& shown(std::int64_t aid) { return *driver.accessory(aid); }

  FakeDriver driver;
  BridgeAccessory* bridge;
  std::shared_ptr<AccessorySet> set;
  std::vector<std::pair<double, std::function<void()>>> later;
  std::vector<SceneCall> calls;
  bool server_takes = true;
};

TEST_F(AccessorySetTest, ApplyKeepsWhatIsEqualRebuildsWhatChangedAndAddsInAscendingAid) {
  // The result of apply says whether anything changed, so an empty list on an empty set gives
  // false.
  EXPECT_FALSE(set->apply({}));
  // Handed over as 4, 2, 3 on purpose: the bridge must still receive 2, 3, 4.
  EXPECT_TRUE(set->apply({record(4, SCENE_SWITCH, "d"), record(2, RULE_EVENT, "b", std::nullopt, ACCESSORY_RULE),
                          record(3, SCENE_SWITCH, "c")}));
  EXPECT_EQ(driver.bridge->added, (std::vector<std::int64_t>{2, 3, 4}));
  // The address is kept because a rebuilt accessory would have the same name and aid; only its
  // identity shows that it was left alone.
  FakeAccessory* kept = &shown(3);

  // Equal records again (new values): nothing changes, the same library objects stay.
  EXPECT_FALSE(set->apply({record(2, RULE_EVENT, "b", std::nullopt, ACCESSORY_RULE), record(3, SCENE_SWITCH, "c"),
                           record(4, SCENE_SWITCH, "d")}));
  EXPECT_EQ(&shown(3), kept);

  // A name alone changes: dropped and rebuilt under the same aid; 2 goes, and a later duplicate aid wins.
  EXPECT_TRUE(set->apply({record(3, SCENE_SWITCH, "renamed"), record(4, SCENE_SWITCH, "d"),
                          record(5, SCENE_SWITCH, "first"), record(5, SCENE_SWITCH, "second")}));
  // 2 is gone from the list and 3 was renamed, so both are dropped. 4 is equal and stays, and 5 is
  // new, so neither of its two records causes a removal.
  EXPECT_EQ(driver.bridge->removed, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(shown(3).name, "renamed");
  EXPECT_EQ(shown(5).name, "second");
  EXPECT_EQ(driver.accessory(2), nullptr);
  std::vector<std::int64_t> aids;
  for (const auto& r : set->records()) aids.push_back(r.aid);
  EXPECT_EQ(aids, (std::vector<std::int64_t>{3, 4, 5}));
  // A dropped aid throws instead of giving back a stale characteristic.
  EXPECT_THROW(set->characteristic(2), halvane::KeyError);
}

TEST_F(AccessorySetTest, EachKindGetsItsServiceAndStartValue) {
  // Both values are shown before any accessory exists, so the set has to remember them and use
  // them as start values when apply builds accessories 3 and 4.
  set->show_prayer_time(true);
  set->show_quiet(true);
  set->apply({record(2, RULE_EVENT, "r", std::nullopt, ACCESSORY_RULE), record(3, PRAYER_OCCUPANCY),
              record(4, DND_SWITCH), record(5, SCENE_SWITCH, "s", "Evening"), record(6, "unknown_kind", "u", "Night")});
  struct Case {
    std::int64_t aid;
    const char* service;
    const char* characteristic;
    // A nullptr here becomes a JSON null: event and scene switches start without a value.
    Json start;
  } cases[] = {{2, "StatelessProgrammableSwitch", "ProgrammableSwitchEvent", nullptr},
               {3, "OccupancySensor", "OccupancyDetected", OCCUPIED},
               {4, "Switch", "On", true},
               {5, "Switch", "On", nullptr},
               {6, "Switch", "On", nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.aid).service, c.service) << c.aid;
    EXPECT_EQ(shown(c.aid).characteristic->name, c.characteristic) << c.aid;
    EXPECT_EQ(shown(c.aid).characteristic->value(), c.start) << c.aid;
    EXPECT_EQ(shown(c.aid).info.at(0), "Halvane");
    // The same text for all five, because record() gives each the same id.
    EXPECT_EQ(shown(c.aid).info.at(2), "01234567-89ab-cdef-0123-456789abcdef");
  }
  EXPECT_EQ(shown(2).info.at(1), "rule_event");
  // The kind is reported as it was given, even though the accessory is built as a plain scene
  // switch.
  EXPECT_EQ(shown(6).info.at(1), "unknown_kind");
  EXPECT_EQ(shown(2).characteristic->valid_values, (std::map<std::string, int>{{"SinglePress", 0}}));
  // The unknown kind is a scene switch: its write runs its scene.
  shown(6).characteristic->write(true);
  // Asserted, not expected, so that calls[0] is not read from an empty vector.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].scene, "Night");
}

TEST_F(AccessorySetTest, APressReachesOnlyTheFirstEventAccessoryOfTheRule) {
  // Accessory 2 has the right rule but the wrong kind, 3 the right kind but another rule, and 4
  // and 5 match in both, so only the order decides between them.
  set->apply({record(2, SCENE_SWITCH, "scene with the rule's id", "S", ACCESSORY_RULE),
              record(3, RULE_EVENT, "other rule", std::nullopt, OTHER_RULE),
              record(4, RULE_EVENT, "first", std::nullopt, ACCESSORY_RULE),
              record(5, RULE_EVENT, "second", std::nullopt, ACCESSORY_RULE)});
  EXPECT_TRUE(set->press(ACCESSORY_RULE));
  // Exactly one event: a press that also went to 5, or twice to 4, would fail here or in the next
  // check.
  EXPECT_EQ(shown(4).characteristic->events(), (std::vector<Json>{SINGLE_PRESS}));
  for (std::int64_t untouched : {2, 3, 5}) EXPECT_TRUE(shown(untouched).characteristic->events().empty()) << untouched;
  EXPECT_FALSE(set->press(*Uuid::parse("99999999-2222-3333-4444-555555555555")));
}

TEST_F(AccessorySetTest, ASceneSwitchRunsItsSceneOnAnOnWriteAndTurnsItselfOffLater) {
  set->apply({record(5, SCENE_SWITCH, "s", "Evening"), record(6, SCENE_SWITCH, "no scene")});
  // An off write to 5 and an on write to 6, which has no scene, must neither call the server nor
  // schedule a switch-off.
  shown(5).characteristic->write(false);
  shown(6).characteristic->write(true);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(later.empty());

  server_takes = false;  // whatever the server says, the switch goes off
  shown(5).characteristic->write(true);
  // The switch is still on from the first write, as the recorded switch-off has not run. The
  // second write counts all the same: two calls and two switch-offs.
  shown(5).characteristic->write(true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].scene, "Evening");
  EXPECT_EQ(calls[0].aid, 5);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].first, MOMENTARY_OFF_S);
  later[0].second();
  EXPECT_EQ(shown(5).characteristic->value(), false);
}

TEST_F(AccessorySetTest, AQuietModeWriteThatTheServerDoesNotTakeGoesBackToTheOpposite) {
  set->apply({record(4, DND_SWITCH), record(7, DND_SWITCH)});
  struct Case {
    bool written;
    bool taken;
    bool shown_after;
    // The value shown afterwards is the written one if taken, else its opposite. Off written and
    // refused, for example, ends as on.
    const char* scene;
  } cases[] = {{true, true, true, "dnd_on"},
               {true, false, false, "dnd_on"},
               {false, false, true, "dnd_off"},
               {false, true, false, "dnd_off"}};
  for (const Case& c : cases) {
    calls.clear();
    server_takes = c.taken;
    // The start hook runs the body to its end inline, so the call and any step back are done when
    // write returns.
    shown(4).characteristic->write(c.written);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].scene, c.scene);
    EXPECT_EQ(shown(4).characteristic->value(), c.shown_after) << c.scene << c.taken;
    EXPECT_EQ(set->quiet(), c.shown_after);
  }
  // Showing Quiet Mode sets every Quiet Mode switch, not only the one written.
  set->show_quiet(false);
  EXPECT_EQ(shown(7).characteristic->value(), false);
  // The last case left Quiet Mode off, so this is the change that shows both switches following.
  set->show_quiet(true);
  EXPECT_EQ(shown(4).characteristic->value(), true);
  EXPECT_EQ(shown(7).characteristic->value(), true);
}

}  // namespace
}  // namespace halvane::homekit
