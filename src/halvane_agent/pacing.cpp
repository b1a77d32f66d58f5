#include "halvane_agent/pacing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "halvane/time/span.h"

namespace halvane_agent::pacing {

namespace {

bool paced(double seconds) { return seconds >= 1.0 && std::isfinite(seconds); }

// How far into its second the wall clock is, in [0, 1): all a whole second's end depends on, read without the
// seconds since the epoch, whose size in a double would cost the fraction its last digits.
double into_the_second(const halvane::async::Clock& clock) {
  const auto now = clock.now().time_since_epoch();
  return std::chrono::duration<double>(now - std::chrono::floor<std::chrono::seconds>(now)).count();
}

// `sleep` for what `lasts` makes of each wait, begun now; through `steps` when given.
halvane::async::Sleep paced_by(halvane::async::Sleep sleep, const halvane::async::Clock* clock,
                               double (*lasts)(double, double), platform::StepWatch* steps = nullptr) {
  if (!sleep) sleep = [](double seconds) { return halvane::async::sleep(seconds); };
  const halvane::async::Clock& wall = clock != nullptr ? *clock : halvane::async::system_clock();
  return [sleep = std::move(sleep), &wall, lasts, steps](double seconds) {
    const double length = lasts(seconds, into_the_second(wall));
    return steps != nullptr ? steps->wait(length, sleep) : sleep(length);
  };
}

}  // namespace

double on_the_tick(double seconds, double now_s) {
  if (!paced(seconds) || seconds > halvane::time::LONGEST_SPAN_S) return seconds;
  // In whole microseconds, the wall clock's own unit, so that no double's rounding moves the end off its second.
  using std::chrono::microseconds;
  const auto now = std::chrono::round<microseconds>(std::chrono::duration<double>(now_s));
  const auto end = std::chrono::floor<std::chrono::seconds>(
      now + std::chrono::round<microseconds>(std::chrono::duration<double>(seconds)));
  const microseconds lasts = end - now;
  // The sleep counts the length in its timer's units, cut toward zero: a double a hair short of it would end the
  // tick a unit before the whole second, still in the second it began in.
  double counted = std::chrono::duration<double>(lasts).count();
  while (halvane::time::seconds_span(counted) < lasts) counted = std::nextafter(counted, HUGE_VAL);
  return counted;
}

double by_the_tick(double seconds, double now_s) {
  if (!paced(seconds)) return seconds;
  // Read in doubles a whole second may come out a hair past the end asked for: the end asked for is kept then.
  return std::min(seconds, std::floor(now_s + seconds) - now_s);
}

halvane::async::Sleep ticking(halvane::async::Sleep sleep, const halvane::async::Clock* clock,
                              platform::StepWatch* steps) {
  return paced_by(std::move(sleep), clock, on_the_tick, steps);
}

halvane::async::Sleep at_most(halvane::async::Sleep sleep, const halvane::async::Clock* clock) {
  return paced_by(std::move(sleep), clock, by_the_tick);
}

}  // namespace halvane_agent::pacing
