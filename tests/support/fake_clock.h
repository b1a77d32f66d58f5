// A clock for tests: wall and monotonic time stand still until the test sets or advances them.
#pragma once

#include <mutex>

#include <string_view>

#include "halvane/async/async.h"
#include "halvane/time/instant.h"

namespace halvane::test {

// The moment a text names, for tests that write their moments as the server does.
inline time::Instant at(std::string_view text) { return time::parse_instant(text); }

class FakeClock final : public async::Clock {
 public:
  // 2024-01-01T00:00:00Z and 1000 s of monotonic time, unless told otherwise.
  FakeClock();
  explicit FakeClock(time::Instant wall, double monotonic = 1000.0);

  time::Instant now() const override;
  double monotonic() const override;

  void set_now(time::Instant wall);
  void set_monotonic(double seconds);
  // Moves both clocks forward (rounded to the microsecond on the wall clock).
  void advance(double seconds);

 private:
  mutable std::mutex mutex_;
  time::Instant wall_;
  double monotonic_;
};

}  // namespace halvane::test
