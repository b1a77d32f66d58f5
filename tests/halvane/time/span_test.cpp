#include "halvane/time/span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

// A system wait counts whole milliseconds in a narrower number: no span may wrap it or come out negative.
TEST(WholeMilliseconds, ASpanBecomesAWaitWithinTheSystemsCount) {
  using halvane::time::Span;
  constexpr std::int64_t WINDOWS_LONGEST_WAIT = 0xFFFFFFFE;  // one below the count that means "for ever"
  struct Case {
    Span span;
    std::int64_t at_most_ms;
    std::int64_t expected;
  };
  const Case cases[] = {
      {1500ms, WINDOWS_LONGEST_WAIT, 1500},
      {999us, WINDOWS_LONGEST_WAIT, 0},  // cut toward zero, as a count of milliseconds is taken
      {0s, WINDOWS_LONGEST_WAIT, 0},
      {-5s, WINDOWS_LONGEST_WAIT, 0},
      {Span::min(), WINDOWS_LONGEST_WAIT, 0},
      {2000h, WINDOWS_LONGEST_WAIT, WINDOWS_LONGEST_WAIT},
      {Span::max(), 100, 100},
      {seconds_span(5.0), WINDOWS_LONGEST_WAIT, 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(halvane::time::whole_milliseconds(c.span, c.at_most_ms), c.expected) << c.span.count();
  }
}

}  // namespace
