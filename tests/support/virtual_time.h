// Sleeps that follow a FakeClock instead of real time: a sleep ends only when the test moves the clock past its
// end. advance() wakes the sleeps that end on the way one at a time, in the order of their ends, with the clock
// standing at each end and the woken work run before the next, so long waits (60 s, a cut's grace) are tested
// in order without waiting. Everything stays on the test's one event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "halvane/async/async.h"
#include "support/fake_clock.h"

namespace halvane::test {

class VirtualTime {
 public:
  explicit VirtualTime(FakeClock& clock) : clock_(clock) {}
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  // Sleeps until the clock's monotonic time has moved `seconds` on (zero or less: lets ready work run once).
  async::Awaitable<void> operator()(double seconds);
  // The sleep to inject; the object must outlive every use.
  async::Sleep sleep();
  // Lets ready work run, then moves the clock `seconds` on, waking each sleep due on the way at its end.
  async::Awaitable<void> advance(double seconds);
  // Lets ready work run until it waits on something (a few dozen turns of the loop).
  static async::Awaitable<void> settle();
  std::size_t sleeping() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    double end;
    std::uint64_t order;
    std::shared_ptr<async::Event> woken;
  };
  FakeClock& clock_;
  std::vector<Sleeper> sleepers_;
  std::uint64_t next_order_ = 0;
};

}  // namespace halvane::test
