#include "halvane/time/span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using namespace std::chrono_literals;
using halvane::time::seconds_span;

// Settings and peers hand over any double: none may overflow a deadline taken from now, or go backwards.
TEST(SecondsSpan, EveryDoubleBecomesASpanADeadlineCanHold) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const auto longest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(1'000'000'000s);
  struct Case {
    double seconds;
    double at_most_s;
    std::chrono::steady_clock::duration expected;
  };
  const Case cases[] = {
      {1.5, halvane::time::LONGEST_SPAN_S, 1500ms},
      {0.000001, halvane::time::LONGEST_SPAN_S, 1us},
      {0.0, halvane::time::LONGEST_SPAN_S, 0s},
      {-2.0, halvane::time::LONGEST_SPAN_S, 0s},
      {-inf, halvane::time::LONGEST_SPAN_S, 0s},
      {nan, halvane::time::LONGEST_SPAN_S, 0s},
      {inf, halvane::time::LONGEST_SPAN_S, longest},
      {1e300, halvane::time::LONGEST_SPAN_S, longest},
      {1e6, halvane::time::DAY_S, 24h},
      {inf, halvane::time::DAY_S, 24h},
      {60.0, halvane::time::DAY_S, 60s},
      {inf, inf, longest},  // a caller's cap never lifts the overall one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seconds_span(c.seconds, c.at_most_s), c.expected) << c.seconds << " at most " << c.at_most_s;
  }
  EXPECT_GT(std::chrono::steady_clock::now() + seconds_span(inf), std::chrono::steady_clock::now());
}

}  // namespace
