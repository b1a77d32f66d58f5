// The accessory server's event loop and worker pool. The loop is one io_context that a thread of the program's
// choosing runs until it is stopped; a bridge makes one anew at each start and lends it to its driver. Other
// threads hand it calls (post), which run on it first in, first out; once the loop is closed a hand-off is
// refused with LoopClosed, the one error the hand-off paths expect, instead of queuing work that would never
// run. The worker pool runs blocking jobs (file writes, a program's slow callbacks) off the loop; it can be shut
// down without waiting for a job that is still running.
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

#include "halvane/error_types.h"

namespace halvane::homekit {

// A hand-off to a loop that has been closed, or a job to a pool that was shut down. Its kind stays
// "RuntimeError".
class LoopClosed : public RuntimeError {
 public:
  explicit LoopClosed(const std::string& message = "the HomeKit loop is closed") : RuntimeError(message) {}
};

class Loop {
 public:
  Loop();
  // Refuses later hand-offs; what is still queued is destroyed with the io_context, never run.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context() noexcept { return context_; }

  // Any thread. Queues `call` to run on the loop; LoopClosed once closed. A call that throws is logged and the
  // loop goes on with the next one.
  void post(std::function<void()> call);
  // On the loop: runs `call` on the loop after `delay_s`. Dropped when the loop is closed first.
  void later(double delay_s, std::function<void()> call);
  // Any thread: runs `job` on a worker thread at once; nobody waits for it or looks at its outcome.
  static void in_worker(std::function<void()> job);

  // Runs the loop on the calling thread until stop().
  void run();
  // Any thread: makes run() return.
  void stop();
  // On the thread that ran the loop, after run() returned: refuses every later hand-off and drops what is still
  // queued.
  void close();
  bool closed() const noexcept { return closed_->load(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Shared with the queued calls, which look at it when they come to run.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;  // orders a post against the close
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;
};

// A small pool of worker threads, started on the first job.
class Executor {
 public:
  explicit Executor(std::size_t threads = 4);
  ~Executor();  // shutdown(false)
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a job; throws LoopClosed after shutdown.
  void submit(std::function<void()> job);
  // Refuses new jobs and drops queued ones. With `wait`, returns when every worker has ended; without, at
  // once, leaving a running job to finish on its own (the workers own what they use).
  void shutdown(bool wait);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::size_t threads_;
};

}  // namespace halvane::homekit
