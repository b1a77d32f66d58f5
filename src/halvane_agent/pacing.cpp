#include "halvane_agent/pacing.h"

#include <chrono>
#include <cmath>

namespace halvane_agent::pacing {

double on_the_second(double seconds, double now_s) {
  if (!(seconds >= 1.0) || !std::isfinite(seconds)) return seconds;
  return std::nearbyint(now_s + seconds) - now_s;
}

halvane::async::Awaitable<void> sleep(double seconds) {
  // The steady clock is the one the loop's timers count on.
  const double now_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  co_await halvane::async::sleep(on_the_second(seconds, now_s));
}

}  // namespace halvane_agent::pacing
