// Where the waits of the hub's duties end: on the whole second nearest their end, so that waits begun at different
// moments for different lengths end with the firer's tick; short waits and odd values are left alone.
#include "halvane_agent/pacing.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using halvane_agent::pacing::on_the_second;

TEST(Pacing, AWaitOfASecondOrMoreEndsOnTheNearestWholeSecond) {
  struct Case {
    double seconds;
    double now_s;
    double lasts;
  };
  const Case cases[] = {
      {1.0, 107.003, 0.997},  // the tick after a pass of 3 ms
      {1.0, 107.6, 1.4},      // a pass that ran long waits to the second after
      {10.0, 98.2, 9.8},      // the reconciler's look, begun mid-second, ends with that tick
      {30.0, 5.5, 30.5},      // halfway goes to the even second
      {300.0, 0.0, 300.0},   {0.5, 107.3, 0.5},  // shorter than a second: as asked
      {0.0, 107.3, 0.0},     {-2.0, 107.3, -2.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(on_the_second(c.seconds, c.now_s), c.lasts, 1e-9) << c.seconds << " at " << c.now_s;
    const double end = c.now_s + on_the_second(c.seconds, c.now_s);
    if (c.seconds >= 1.0) {
      EXPECT_NEAR(end, std::nearbyint(end), 1e-9);
    }
  }
  EXPECT_TRUE(std::isnan(on_the_second(std::numeric_limits<double>::quiet_NaN(), 1.0)));
  EXPECT_EQ(on_the_second(std::numeric_limits<double>::infinity(), 1.0), std::numeric_limits<double>::infinity());
}

}  // namespace
