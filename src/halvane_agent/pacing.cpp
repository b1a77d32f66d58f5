#include "halvane_agent/pacing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace halvane_agent::pacing {

namespace {

bool paced(double seconds) { return seconds >= 1.0 && std::isfinite(seconds); }

double steady_now_s() {
  // The steady clock is the one the loop's timers count on.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `sleep` for what `lasts` makes of each wait, begun now.
halvane::async::Sleep paced_by(halvane::async::Sleep sleep, double (*lasts)(double, double)) {
  if (!sleep) sleep = [](double seconds) { return halvane::async::sleep(seconds); };
  return [sleep = std::move(sleep), lasts](double seconds) { return sleep(lasts(seconds, steady_now_s())); };
}

}  // namespace

double on_the_tick(double seconds, double now_s) {
  if (!paced(seconds)) return seconds;
  return std::nearbyint(now_s + seconds) - now_s;
}

double by_the_tick(double seconds, double now_s) {
  if (!paced(seconds)) return seconds;
  // Read in doubles a whole second may come out a hair past the end asked for: the end asked for is kept then.
  return std::min(seconds, std::floor(now_s + seconds) - now_s);
}

halvane::async::Sleep ticking(halvane::async::Sleep sleep) { return paced_by(std::move(sleep), on_the_tick); }

halvane::async::Sleep at_most(halvane::async::Sleep sleep) { return paced_by(std::move(sleep), by_the_tick); }

}  // namespace halvane_agent::pacing
