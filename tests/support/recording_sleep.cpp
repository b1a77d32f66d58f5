#include "support/recording_sleep.h"

namespace halvane::test {

async::Awaitable<void> RecordingSleep::operator()(double seconds) {
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(seconds);
  }
  if (clock_) clock_->advance(seconds);
  // Still a suspension point: other work runs and a pending cancellation fires here.
  co_await async::sleep(0);
}

async::Sleep RecordingSleep::sleep() {
  return [this](double seconds) { return (*this)(seconds); };
}

std::vector<double> RecordingSleep::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace halvane::test
