// The accessory server's event loop. The loop is one io_context that a thread of the program's choosing runs until
// it is stopped; a bridge makes one anew at each start and lends it to its driver. Other threads hand it calls
// (post), which run on it first in, first out; once the loop is closed a hand-off is refused with LoopClosed, the
// one error the hand-off paths expect, instead of queuing work that would never run. Blocking jobs (file writes, a
// program's slow callbacks) leave the loop for the hub's worker pools (async::JobQueue), never for threads of the
// loop's own. It runs on an async::Loop, the hub's own kind of loop, and adds what the bridge needs of one: the close
// that refuses hand-offs, timers dropped with it, and the bridge's blocking jobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "halvane/async/async.h"
#include "halvane/error_types.h"

namespace halvane::homekit {

// A hand-off to a loop that has been closed. Its kind stays "RuntimeError".
class LoopClosed : public RuntimeError {
 public:
  explicit LoopClosed(const std::string& message = "the HomeKit loop is closed") : RuntimeError(message) {}
};

class BridgeLoop {
 public:
  BridgeLoop();
  // Refuses later hand-offs; what is still queued is destroyed with the io_context, never run.
  ~BridgeLoop();
  BridgeLoop(const BridgeLoop&) = delete;
  BridgeLoop& operator=(const BridgeLoop&) = delete;

  boost::asio::io_context& context() noexcept { return context_; }

  // Any thread. Queues `call` to run on the loop; LoopClosed once closed. A call that throws is logged and the
  // loop goes on with the next one.
  void post(std::function<void()> call);
  // On the loop: runs `call` on the loop after `delay_s`. Dropped when the loop is closed first.
  void later(double delay_s, std::function<void()> call);
  // Any thread: runs `job` off the loop and returns at once; nobody waits for it or looks at its outcome, and one
  // that throws is logged as a failing call is. For a short blocking step (a file write): it runs on the worker pool
  // the store and the firer use, one such job at a time, so that these jobs never hold more than one of those
  // workers; the others wait their turn in order.
  static void in_worker(std::function<void()> job);
  // The same for a job that waits on something slow (the server's answer to a scene): it runs on the pool kept for
  // such waits, never on the workers the store and the firer need, and at most WAITING_JOBS such jobs at a time,
  // so that neither do they fill that pool, which the hub's name lookups use too; later ones wait their turn.
  static void in_waiting_worker(std::function<void()> job);
  static constexpr std::size_t WAITING_JOBS = 4;

  // Runs the loop on the calling thread until stop().
  void run();
  // Any thread: makes run() return.
  void stop();
  // On the thread that ran the loop, after run() returned: refuses every later hand-off and drops what is still
  // queued.
  void close();
  bool closed() const noexcept { return closed_->load(); }

 private:
  async::Loop context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Shared with the queued calls, which look at it when they come to run.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;  // guards timers_, on the loop, against the close
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace halvane::homekit
