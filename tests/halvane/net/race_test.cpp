// The racing connections' one schedule, played through scripts of what a racer's attempts do at given moments:
// the order of the addresses (those that come later among them), when the next attempt starts (after the delay, or
// at once after a failure, even beside an attempt still under way), until when the racer waits, and how the race is
// lost or runs out of time.
#include "halvane/net/race.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvane::net {
namespace {

using Clock = RaceSchedule::Clock;
using Kind = RaceSchedule::Step::Kind;
constexpr Family V4 = Family::v4;
constexpr Family V6 = Family::v6;

TEST(NetRace, TheFamiliesTakeTurnsFromTheFirstAddresssFamily) {
  struct Case {
    const char* name;
    std::vector<Family> families;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"three IPv6 then IPv4", {V6, V6, V6, V4}, {0, 3, 1, 2}},
      {"IPv4 first", {V4, V6, V6, V4, V4}, {0, 1, 3, 2, 4}},
      {"already alternating", {V6, V4, V6, V4}, {0, 1, 2, 3}},
      {"one family keeps its order", {V4, V4, V4}, {0, 1, 2}},
      {"the other family runs out first", {V4, V4, V6, V4}, {0, 2, 1, 3}},
      {"one address", {V6}, {0}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interleaved(c.families), c.order);
  }
}

// One moment of a script, in milliseconds from the race's start: the racer reports an attempt's failure, or hands
// over the addresses still to come, or asks what to do and expects `step` (its `until` in milliseconds too).
struct Moment {
  int at_ms;
  bool fails;
  Kind kind = Kind::wait;
  std::size_t address = 0;
  int until_ms = 0;
  std::optional<std::vector<Family>> adds{};
};

Moment starts(int at_ms, std::size_t address) { return {at_ms, false, Kind::start, address}; }
Moment waits(int at_ms, int until_ms) { return {at_ms, false, Kind::wait, 0, until_ms}; }
Moment lost(int at_ms) { return {at_ms, false, Kind::lost}; }
Moment timed_out(int at_ms) { return {at_ms, false, Kind::timed_out}; }
Moment fails(int at_ms) { return {at_ms, true}; }
Moment adds(int at_ms, std::vector<Family> more) { return {at_ms, false, Kind::wait, 0, 0, std::move(more)}; }

TEST(NetRace, EachAttemptStartsWhenItsTurnComes) {
  struct Case {
    const char* name;
    std::vector<Family> families;
    int deadline_ms;
    std::vector<Moment> script;
    double delay_s = ATTEMPT_DELAY_S;
    bool more_to_come = false;
  };
  const Case cases[] = {
      {"the next waits out the delay of the last one started",
       {V4, V4, V4},
       10'000,
       {starts(0, 0), waits(0, 250), waits(100, 250), starts(250, 1), waits(250, 500), waits(499, 500), starts(500, 2),
        waits(500, 10'000)}},
      {"a late ask starts one attempt, and the next waits a delay from then",
       {V4, V4, V4},
       10'000,
       {starts(0, 0), starts(900, 1), waits(900, 1'150), starts(1'150, 2)}},
      {"a failure with nothing else under way starts the next at once",
       {V4, V4, V4},
       10'000,
       {starts(0, 0), fails(10), starts(10, 1), waits(10, 260)}},
      {"a failure beside an attempt under way starts the next at once",
       {V4, V4, V4},
       10'000,
       {starts(0, 0), starts(250, 1), fails(260), starts(260, 2), waits(260, 10'000)}},
      {"two failures together start two attempts",
       {V4, V4, V4, V4, V4},
       10'000,
       {starts(0, 0), starts(250, 1), fails(300), fails(300), starts(300, 2), starts(300, 3), waits(300, 550)}},
      {"a failure at once counts like a later one",
       {V4, V4},
       10'000,
       {starts(0, 0), fails(0), starts(0, 1), fails(0), lost(0)}},
      {"a failure wakes no start once every address has started",
       {V4, V4},
       10'000,
       {starts(0, 0), starts(250, 1), fails(300), waits(300, 10'000), fails(400), lost(400)}},
      {"three dead IPv6 routes hold the IPv4 address back one delay",
       {V6, V6, V6, V4},
       10'000,
       {starts(0, 0), waits(0, 250), starts(250, 3), starts(500, 1), starts(750, 2), waits(750, 10'000)}},
      {"no address", {}, 10'000, {lost(0)}},
      {"the deadline before the next start is the end of the wait",
       {V4, V4},
       100,
       {starts(0, 0), waits(0, 100), timed_out(100)}},
      {"the deadline goes before a start that is due",
       {V4, V4},
       300,
       {starts(0, 0), fails(10), timed_out(300), timed_out(400)}},
      {"no delay starts every attempt together", {V4, V6}, 10'000, {starts(0, 0), starts(0, 1)}, 0.0},
      {"a delay past the deadline leaves the next to a failure",
       {V4, V4},
       10'000,
       {starts(0, 0), waits(9'000, 10'000), fails(9'500), starts(9'500, 1)},
       60.0},
      {"with more to come, the race waits for them once every attempt has failed",
       {V4},
       10'000,
       {starts(0, 0), fails(10), waits(10, 10'000), adds(20, {V6, V6}), starts(20, 1), waits(20, 270), starts(270, 2)},
       ATTEMPT_DELAY_S,
       true},
      {"more to come that never came leaves the race lost",
       {V4},
       10'000,
       {starts(0, 0), fails(0), waits(0, 10'000), adds(30, {}), lost(30)},
       ATTEMPT_DELAY_S,
       true},
      {"addresses that come later take turns with those not started yet",
       {V6, V6},
       10'000,
       {starts(0, 0), adds(100, {V4, V4}), starts(250, 2), starts(500, 1), starts(750, 3)},
       ATTEMPT_DELAY_S,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    RaceSchedule schedule(c.families, at(c.deadline_ms), c.delay_s, c.more_to_come);
    for (const Moment& moment : c.script) {
      SCOPED_TRACE("at " + std::to_string(moment.at_ms) + " ms");
      if (moment.fails) {
        schedule.failed();
        continue;
      }
      if (moment.adds) {
        schedule.add(*moment.adds);
        continue;
      }
      RaceSchedule::Step expected{.kind = moment.kind, .address = moment.address};
      if (moment.kind == Kind::wait) expected.until = at(moment.until_ms);
      const RaceSchedule::Step step = schedule.next(at(moment.at_ms));
      EXPECT_EQ(step.kind, expected.kind);
      EXPECT_EQ(step.address, expected.address);
      EXPECT_EQ(step.until, expected.until);
    }
  }
}

}  // namespace
}  // namespace halvane::net
