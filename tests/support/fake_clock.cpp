/*
 * Keeps a wall instant and a monotonic reading behind one mutex, so a test can move time from its
 * own thread while others read it.
 */
#include "support/fake_clock.h"

#include <chrono>

namespace halvane::test {

FakeClock::FakeClock()
    : FakeClock(time::Instant(std::chrono::sys_days(std::chrono::year{2024} / 1 / 1).time_since_epoch())) {}

FakeClock::FakeClock(time::Instant wall, double monotonic) : wall_(wall), monotonic_(monotonic) {}

time::Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

double FakeClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeClock::set_now(time::Instant wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void FakeClock::set_monotonic(double seconds) {
  std::lock_guard lock(mutex_);
  monotonic_ = seconds;
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  monotonic_ += seconds;
  // Rounding picks the nearest microsecond where a cast would truncate: 0.0000016 s moves the wall
  // by 2 µs, not 1.
  wall_ += std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace halvane::test
