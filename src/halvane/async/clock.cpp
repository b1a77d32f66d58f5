// The real clocks and the real sleep.
#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/async/task_state.h"
#include "halvane/time/span.h"

namespace halvane::async {
namespace {

class RealClock final : public Clock {
 public:
  time::Instant now() const override {
    // Floors to whole microseconds, so the result is never later than the clock's reading:
    // 1.2345678 s becomes 1.234567 s.
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  double monotonic() const override {
    // The epoch is arbitrary, so only differences between two readings mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

Awaitable<void> sleep(double seconds) {
  // A request made before the wait starts would not abort the timer, so it is delivered here.
  throw_if_cancelled();
  const Executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, time::seconds_span(seconds));
  auto [error] = co_await timer.async_wait(as_tuple_awaitable);
  // The timer is local and nothing here cancels it, so an abort comes from the task's
  // cancellation.
  if (error == boost::asio::error::operation_aborted) detail::deliver_cancellation();
}

}  // namespace halvane::async
