#include "halvane_agent/pacing.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace halvane_agent::pacing {

namespace {

// A timer set for a whole second and read a little after it: the wait ends there, not a second later.
constexpr double ON_TIME_S = 0.001;

bool paced(double seconds) { return seconds >= 1.0 && std::isfinite(seconds); }

double steady_now_s() {
  // The steady clock is the one the loop's timers count on.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

double on_the_second(double seconds, double now_s) {
  if (!paced(seconds)) return seconds;
  return std::max(seconds - ON_TIME_S, std::ceil(now_s + seconds - ON_TIME_S) - now_s);
}

double on_the_tick(double seconds, double now_s) {
  if (!paced(seconds)) return seconds;
  return std::nearbyint(now_s + seconds) - now_s;
}

halvane::async::Awaitable<void> sleep(double seconds) {
  co_await halvane::async::sleep(on_the_second(seconds, steady_now_s()));
}

halvane::async::Awaitable<void> tick(double seconds) {
  co_await halvane::async::sleep(on_the_tick(seconds, steady_now_s()));
}

}  // namespace halvane_agent::pacing
