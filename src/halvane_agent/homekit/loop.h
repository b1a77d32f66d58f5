// The bridge's own event loop: one io_context that the bridge thread runs, made anew at each start of the bridge.
// Other threads hand it calls (post), which run on it first in, first out; once the loop is closed a hand-off is
// refused with LoopClosed, the one error the hand-off paths expect. Blocking jobs go to worker threads that are
// never waited for, so a job still running (a scene call waiting for the server) never holds the loop's end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "halvane/error_types.h"

namespace halvane_agent::homekit {

// A hand-off to a loop that has been closed. Its kind stays "RuntimeError".
class LoopClosed : public halvane::RuntimeError {
 public:
  LoopClosed() : halvane::RuntimeError("the HomeKit bridge's loop is closed") {}
};

class BridgeLoop : public std::enable_shared_from_this<BridgeLoop> {
 public:
  BridgeLoop();
  BridgeLoop(const BridgeLoop&) = delete;
  BridgeLoop& operator=(const BridgeLoop&) = delete;

  boost::asio::io_context& context() { return context_; }

  // Any thread. Queues `call` to run on the loop; LoopClosed once closed. A call that throws is logged and the
  // loop goes on with the next one.
  void post(std::function<void()> call);
  // On the loop: runs `call` on the loop after `delay_s`. Dropped when the loop is closed first.
  void later(double delay_s, std::function<void()> call);
  // Any thread: runs `job` on a worker thread at once; nobody waits for it or looks at its outcome.
  static void in_worker(std::function<void()> job);

  // The bridge thread: runs the loop until stop().
  void run();
  // Any thread: makes run() return.
  void stop();
  // The bridge thread, after run() returned: refuses every later hand-off and drops what is still queued.
  void close();
  bool closed() const;

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace halvane_agent::homekit
