// The wall clock's step watch on Linux: a timerfd on CLOCK_REALTIME armed with TFD_TIMER_CANCEL_ON_SET, which the
// kernel makes readable at any setting of that clock (a read then fails ECANCELED), watched on the event loop.
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "halvane/fs/descriptor.h"
#include "halvane/fs/system_error.h"
#include "halvane_agent/platform/linux.h"

namespace halvane_agent::platform::linux_detail {
namespace {

namespace async = halvane::async;

class RealtimeStepWatch final : public StepWatch {
 public:
  explicit RealtimeStepWatch(halvane::fs::Descriptor timer) : timer_(std::move(timer)) {}

  async::Awaitable<void> wait(double seconds, async::Sleep sleep) override {
    // Watched on the loop for this wait only, so that the timer is bound to no loop between waits and outlives
    // any.
    boost::asio::posix::stream_descriptor watched(co_await boost::asio::this_coro::executor, timer_.get());
    // The readiness outlives this wait in the handler, which a cancelled wait still has called.
    auto readable = std::make_shared<async::Event>();
    watched.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [readable](const boost::system::error_code& error) {
                         if (!error) readable->set();
                       });
    struct Unwatch {
      boost::asio::posix::stream_descriptor& watched;
      ~Unwatch() { watched.release(); }  // ends the watch, leaving the timer open
    } const unwatch{watched};
    if (!co_await readable->wait_for(seconds, std::move(sleep))) co_return;
    // A setting (ECANCELED) and an expiry alike are taken, so that the next wait waits for the next setting.
    std::uint64_t expiries = 0;
    [[maybe_unused]] const auto read = ::read(timer_.get(), &expiries, sizeof expiries);
  }

 private:
  halvane::fs::Descriptor timer_;
};

}  // namespace

std::unique_ptr<StepWatch> realtime_step_watch(std::optional<double> expires_s) {
  halvane::fs::Descriptor timer(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer.valid()) halvane::fs::raise_system_error(errno);
  itimerspec armed{};
  // Never expiring by default: only a setting of the clock ends a wait, so a wall clock that the process reads
  // shifted (a test's preload) moves nothing here.
  armed.it_value.tv_sec = std::numeric_limits<std::time_t>::max();
  if (expires_s) {
    const double whole = std::floor(*expires_s);
    armed.it_value.tv_sec = static_cast<std::time_t>(whole);
    armed.it_value.tv_nsec = static_cast<long>((*expires_s - whole) * 1e9);
  }
  if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &armed, nullptr) != 0) {
    halvane::fs::raise_system_error(errno);
  }
  return std::make_unique<RealtimeStepWatch>(std::move(timer));
}

}  // namespace halvane_agent::platform::linux_detail
