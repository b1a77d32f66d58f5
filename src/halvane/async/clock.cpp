// The real clocks and the real sleep.
#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvane/async/task_state.h"

namespace halvane::async {
namespace {

class RealClock final : public Clock {
 public:
  time::Instant now() const override {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  double monotonic() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

// About 31 years: far enough to mean "for good" without overflowing the timer's clock.
constexpr double LONGEST_SLEEP_S = 1e9;

std::chrono::steady_clock::duration span(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, LONGEST_SLEEP_S)));
}

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

Awaitable<void> sleep(double seconds) {
  throw_if_cancelled();
  const Executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, span(seconds));
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error == boost::asio::error::operation_aborted) detail::deliver_cancellation();
}

}  // namespace halvane::async
