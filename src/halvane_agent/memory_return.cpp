#include "halvane_agent/memory_return.h"

#include <utility>

#include "halvane_agent/platform/this_process.h"

namespace halvane_agent {

MemoryReturn::MemoryReturn(halvane::async::Executor loop, Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : halvane::async::system_clock()),
      tasks_(std::move(loop)) {
  if (!options_.trim) options_.trim = &platform::return_freed_memory;
  if (!options_.sleep) options_.sleep = &halvane::async::sleep;
}

MemoryReturn::~MemoryReturn() {
  // The owner awaits close first; this only keeps a forgotten task from running on.
  tasks_.cancel_all();
}

void MemoryReturn::ask() {
  if (closed_) return;
  asked_at_ = clock_.monotonic();
  asked_ = true;
  if (waiting_) return;
  waiting_ = true;
  tasks_.start("return-memory", [this] { return hand_back(); });
}

halvane::async::Awaitable<void> MemoryReturn::now() {
  if (closed_) co_return;
  co_await halvane::async::offload(options_.trim);
}

halvane::async::Awaitable<void> MemoryReturn::close() {
  closed_ = true;
  tasks_.cancel_all();
  co_await tasks_.join_all();
}

halvane::async::Awaitable<void> MemoryReturn::hand_back() {
  for (;;) {
    // A later ask moves the end of the wait: it ends a whole delay after the last one.
    for (double left = 0; (left = asked_at_ + options_.quiet_s - clock_.monotonic()) > 0;) {
      co_await options_.sleep(left);
    }
    asked_ = false;
    co_await halvane::async::offload(options_.trim);
    if (!asked_) break;
  }
  // In the same turn as the last look at asked_: an ask from now on starts a new task.
  waiting_ = false;
}

}  // namespace halvane_agent
