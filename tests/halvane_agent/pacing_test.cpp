// Where the waits of the hub's duties end: on the first whole second at or after their end, so that waits begun at
// different moments for different lengths end with the firer's tick, which keeps to the nearest whole second; short
// waits and odd values are left alone.
#include "halvane_agent/pacing.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using halvane_agent::pacing::on_the_second;
using halvane_agent::pacing::on_the_tick;

TEST(Pacing, AWaitEndsOnAWholeSecondNeverBeforeItsTimeAndTheTickOnTheNearest) {
  struct Case {
    double seconds;
    double now_s;
    double wait_lasts;
    double tick_lasts;
  };
  const Case cases[] = {
      {1.0, 107.003, 1.997, 0.997},  // begun just after a tick: the wait takes the next one, the tick this one
      {1.0, 107.6, 1.4, 1.4},        // a pass that ran long: both to the second after
      {2.0, 98.2, 2.8, 1.8},         // a Retry-After of 2 s is waited whole
      {10.0, 98.0004, 9.9996, 9.9996},  // a whole second read a little late is still that second
      {30.0, 5.5, 30.5, 30.5},       // halfway: the tick goes to the even second
      {300.0, 0.0, 300.0, 300.0},
      {0.5, 107.3, 0.5, 0.5},  // shorter than a second: as asked
      {0.0, 107.3, 0.0, 0.0},
      {-2.0, 107.3, -2.0, -2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.now_s);
    EXPECT_NEAR(on_the_second(c.seconds, c.now_s), c.wait_lasts, 1e-9);
    EXPECT_NEAR(on_the_tick(c.seconds, c.now_s), c.tick_lasts, 1e-9);
    if (c.seconds >= 1.0) {
      EXPECT_GE(on_the_second(c.seconds, c.now_s), c.seconds - 0.001);
      const double end = c.now_s + on_the_second(c.seconds, c.now_s);
      EXPECT_NEAR(end, std::nearbyint(end), 1e-9);
    }
  }
  for (const auto paced : {on_the_second, on_the_tick}) {
    EXPECT_TRUE(std::isnan(paced(std::numeric_limits<double>::quiet_NaN(), 1.0)));
    EXPECT_EQ(paced(std::numeric_limits<double>::infinity(), 1.0), std::numeric_limits<double>::infinity());
  }
}

}  // namespace
