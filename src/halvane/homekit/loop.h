// The accessory server's own event loop and worker pool. The loop is an io_context that a thread of the
// program's choosing runs until it is stopped (its own, or one a program already runs and lends it); unlike a bare io_context it has a closed state, after which a
// post from another thread is refused (LoopClosed) instead of queuing work that would never run. The worker
// pool runs blocking jobs (file writes, a program's slow callbacks) off the loop; it can be shut down without
// waiting for a job that is still running.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "halvane/error_types.h"

namespace halvane::homekit {

// A post to a loop that is closed (or a job to a pool that was shut down).
HALVANE_ERROR_KIND(LoopClosed, RuntimeError);

class Loop {
 public:
  Loop();
  // Serves on `context`, which its owner runs, stops and outlives this loop; no work guard is held on it.
  explicit Loop(boost::asio::io_context& context);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context() noexcept { return io_; }

  // Queues `job` to run on the loop; callable from any thread. Throws LoopClosed once the loop is closed.
  void post(std::function<void()> job);
  // Runs `job` on the loop after `delay_s` seconds; called on the loop.
  void call_later(double delay_s, std::function<void()> job);

  // Runs the loop on the calling thread until stop().
  void run();
  // Makes run() return; callable from any thread.
  void stop();
  // Refuses posts from now on; queued work that has not run is dropped with the loop.
  void close();
  bool closed() const noexcept { return closed_.load(); }
  bool is_running() const noexcept { return running_.load(); }

 private:
  std::unique_ptr<boost::asio::io_context> own_;  // null when the context is lent
  boost::asio::io_context& io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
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
