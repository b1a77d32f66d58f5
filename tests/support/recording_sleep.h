// A sleep for tests: records every requested span and comes back at once (after letting other ready work
// run, as a real zero sleep does), optionally moving a FakeClock forward by the span first. Pass it wherever
// an async::Sleep is taken: `async::Sleep s = recording.sleep();` (the object must outlive that use).
#pragma once

#include <mutex>
#include <vector>

#include "halvane/async/async.h"
#include "support/fake_clock.h"

namespace halvane::test {

class RecordingSleep {
 public:
  RecordingSleep() = default;
  explicit RecordingSleep(FakeClock& clock) : clock_(&clock) {}

  async::Awaitable<void> operator()(double seconds);
  async::Sleep sleep();
  std::vector<double> requested() const;

 private:
  FakeClock* clock_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<double> requested_;
};

}  // namespace halvane::test
