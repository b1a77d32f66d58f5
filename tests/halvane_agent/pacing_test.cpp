// Where the firer's tick and the bounded waits end: both on the last whole second at or before their end, the tick
// (of a second) so on the next whole second after its start however late in its second it began, and never short
// of it as its timer counts, a bounded wait never after its end; short waits and odd values are left alone. The
// seconds are the wall clock's, whatever the monotonic clock's phase against it.
#include "halvane_agent/pacing.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "halvane/time/span.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/recording_sleep.h"

namespace {

namespace async = halvane::async;
namespace pacing = halvane_agent::pacing;
using halvane_agent::pacing::by_the_tick;
using halvane_agent::pacing::on_the_tick;

TEST(Pacing, TheTickAndABoundedWaitEndOnTheLastWholeSecondBeforeTheirEnd) {
  struct Case {
    double seconds;
    double now_s;
    double tick_lasts;
    double bound_lasts;
  };
  const Case cases[] = {
      {1.0, 107.003, 0.997, 0.997},    // begun just after a tick: both end on the next one
      {1.0, 107.6, 0.4, 0.4},          // a pass that ran long (or a clock stepped on): still the next second
      {1.0, 107.0, 1.0, 1.0},          // begun on a whole second: the whole second after
      {1.0, 107.000001, 0.999999, 0.999999},  // a hair after one: the next, not a hair past it
      {1.0, 106.999999, 0.000001, 0.000001},  // a hair before one: that one
      {5.0, 107.0004, 4.9996, 4.9996},  // the bridge's watch, begun at a tick read a little late, ends at a tick
      {5.0, 106.9999, 4.0001, 4.0001},  // ... begun a hair before a whole second: neither overruns
      {30.0, 5.5, 29.5, 29.5},
      {300.0, 0.0, 300.0, 300.0},
      {0.5, 107.3, 0.5, 0.5},  // shorter than a second: as asked
      {0.0, 107.3, 0.0, 0.0},
      {-2.0, 107.3, -2.0, -2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.now_s);
    EXPECT_NEAR(on_the_tick(c.seconds, c.now_s), c.tick_lasts, 1e-9);
    EXPECT_NEAR(by_the_tick(c.seconds, c.now_s), c.bound_lasts, 1e-9);
    EXPECT_LE(by_the_tick(c.seconds, c.now_s), c.seconds);
  }
  for (const auto paced : {on_the_tick, by_the_tick}) {
    EXPECT_TRUE(std::isnan(paced(std::numeric_limits<double>::quiet_NaN(), 1.0)));
    EXPECT_EQ(paced(std::numeric_limits<double>::infinity(), 1.0), std::numeric_limits<double>::infinity());
  }
}

// Whatever microsecond of its second a tick begins at (every seventh, a sample as wide as the second), the timer it
// is handed to (which cuts a length to its own units) ends it on the next whole second: not a unit short, inside
// the second it began in, nor later.
TEST(Pacing, TheTicksTimerEndsOnTheWholeSecondFromEveryMicrosecondOfTheSecond) {
  using std::chrono::microseconds;
  int short_of_it = 0;
  int past_it = 0;
  for (std::int64_t into = 0; into < 1'000'000; into += 7) {
    const microseconds left = microseconds(1'000'000 - into);
    const auto timer = halvane::time::seconds_span(on_the_tick(1.0, static_cast<double>(into) / 1e6));
    if (timer < left) ++short_of_it;
    if (timer >= left + microseconds(1)) ++past_it;
  }
  EXPECT_EQ(short_of_it, 0);
  EXPECT_EQ(past_it, 0);
}

// The sleeps themselves, as the firer and the bridge take them, read the wall clock's phase through the clock they
// are given; the monotonic clock stands at another phase, which a tick kept to its seconds would follow.
TEST(Pacing, TheTickAndABoundEndOnTheWallClocksSecondsWhateverTheMonotonicPhase) {
  struct Case {
    double seconds;
    std::chrono::microseconds into_the_second;  // the wall clock's
    double monotonic;
    double tick_lasts;
    double bound_lasts;
  };
  const Case cases[] = {
      {1.0, std::chrono::microseconds(250'000), 1000.0, 0.75, 0.75},
      {1.0, std::chrono::microseconds(600'000), 1000.37, 0.4, 0.4},  // a pass that ran long
      {1.0, std::chrono::microseconds(0), 1000.5, 1.0, 1.0},
      {5.0, std::chrono::microseconds(600'000), 1000.0, 4.4, 4.4},  // the bridge's watch never overruns
      {5.0, std::chrono::microseconds(3'000), 1000.9, 4.997, 4.997},
      {0.5, std::chrono::microseconds(600'000), 1000.2, 0.5, 0.5},
  };
  const auto second = halvane::time::parse_instant("2026-03-01T06:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.into_the_second.count() << " us");
    halvane::test::FakeClock clock(second + c.into_the_second, c.monotonic);
    halvane::test::RecordingSleep recording;
    const async::Sleep tick = pacing::ticking(recording.sleep(), &clock);
    const async::Sleep bound = pacing::at_most(recording.sleep(), &clock);
    halvane::test::run_async([&]() -> async::Awaitable<void> {
      co_await tick(c.seconds);
      co_await bound(c.seconds);
    });
    const std::vector<double> slept = recording.requested();
    ASSERT_EQ(slept.size(), 2u);
    EXPECT_NEAR(slept[0], c.tick_lasts, 1e-9);
    EXPECT_NEAR(slept[1], c.bound_lasts, 1e-9);
  }
}

}  // namespace
