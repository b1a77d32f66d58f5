#include "support/virtual_time.h"

#include <algorithm>
#include <utility>

namespace halvane::test {

async::Awaitable<void> VirtualTime::operator()(double seconds) {
  if (!(seconds > 0)) {
    co_await async::sleep(0);
    co_return;
  }
  auto woken = std::make_shared<async::Event>();
  const std::uint64_t order = next_order_++;
  sleepers_.push_back(Sleeper{clock_.monotonic() + seconds, order, woken});
  try {
    co_await woken->wait();
  } catch (const async::Cancelled&) {
    std::erase_if(sleepers_, [&](const Sleeper& sleeper) { return sleeper.order == order; });
    throw;
  }
}

async::Sleep VirtualTime::sleep() {
  return [this](double seconds) { return (*this)(seconds); };
}

async::Awaitable<void> VirtualTime::settle() {
  for (int turn = 0; turn < 50; ++turn) co_await async::sleep(0);
}

async::Awaitable<void> VirtualTime::advance(double seconds) {
  const double target = clock_.monotonic() + seconds;
  co_await settle();
  for (;;) {
    const auto next = std::min_element(sleepers_.begin(), sleepers_.end(), [](const Sleeper& a, const Sleeper& b) {
      return a.end != b.end ? a.end < b.end : a.order < b.order;
    });
    if (next == sleepers_.end() || next->end > target) break;
    if (next->end > clock_.monotonic()) clock_.advance(next->end - clock_.monotonic());
    auto woken = std::move(next->woken);
    sleepers_.erase(next);
    woken->set();
    co_await settle();
  }
  if (target > clock_.monotonic()) clock_.advance(target - clock_.monotonic());
  co_await settle();
}

}  // namespace halvane::test
