#include "halvane/homekit/loop.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "halvane/logging.h"
#include "halvane/time/span.h"

namespace halvane::homekit {
namespace {

using log = logging::ModuleLogger<"halvane.homekit.hap">;

// One handed call, run unless the loop was closed meanwhile; its failure ends that call only.
void run_call(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {  // a handed call's failure must not end the loop
    log().exception("homekit.loop_call_failed", {{"next", "the bridge goes on with its next call"}});
  }
}

}  // namespace

Loop::Loop() : work_(boost::asio::make_work_guard(context_)) {}

Loop::~Loop() { closed_->store(true); }

void Loop::post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_->load()) throw LoopClosed();
  boost::asio::post(context_, [closed = closed_, call = std::move(call)] {
    if (!closed->load()) run_call(call);
  });
}

void Loop::later(double delay_s, std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_->load()) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(context_);
  timer->expires_after(time::seconds_span(delay_s));
  std::erase_if(timers_, [](const auto& held) { return held.expired(); });
  timers_.push_back(timer);
  // The handler holds the timer, not the loop: a loop dropped with a timer pending leaves no cycle behind.
  timer->async_wait([closed = closed_, timer, call = std::move(call)](const boost::system::error_code& failed) {
    if (!failed && !closed->load()) run_call(call);
  });
}

void Loop::in_worker(std::function<void()> job) {
  std::thread([job = std::move(job)] { run_call(job); }).detach();
}

void Loop::run() { context_.run(); }

void Loop::stop() {
  work_.reset();
  context_.stop();
}

void Loop::close() {
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
  {
    std::lock_guard lock(mutex_);
    if (closed_->load()) return;
    closed_->store(true);
    timers.swap(timers_);
  }
  for (auto& held : timers) {
    if (auto timer = held.lock()) timer->cancel();
  }
  // What is still queued is run once more, to be dropped: its captures are released here rather than kept by
  // a loop nobody runs.
  work_.reset();
  context_.restart();
  context_.poll();
}

struct Executor::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::size_t started = 0;
  std::size_t alive = 0;
  std::size_t idle = 0;
};

Executor::Executor(std::size_t threads) : shared_(std::make_shared<Shared>()), threads_(threads == 0 ? 1 : threads) {}

Executor::~Executor() { shutdown(false); }

void Executor::submit(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) throw LoopClosed("the HomeKit worker pool is shut down");
  shared_->jobs.push_back(std::move(job));
  if (shared_->idle == 0 && shared_->started < threads_) {
    ++shared_->started;
    ++shared_->alive;
    // Detached: a shutdown without waiting must not block on a job that is still running; the worker owns
    // the shared state it needs.
    std::thread([shared = shared_] {
      std::unique_lock worker_lock(shared->mutex);
      for (;;) {
        ++shared->idle;
        shared->wake.wait(worker_lock, [&] { return shared->stopping || !shared->jobs.empty(); });
        --shared->idle;
        if (shared->stopping) break;
        auto next = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        worker_lock.unlock();
        try {
          next();
        } catch (...) {
          // A job reports its own failures; one that escapes must not end the worker.
        }
        worker_lock.lock();
      }
      --shared->alive;
      shared->ended.notify_all();
    }).detach();
  } else {
    shared_->wake.notify_one();
  }
}

void Executor::shutdown(bool wait) {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->jobs.clear();
  shared_->wake.notify_all();
  if (wait) shared_->ended.wait(lock, [&] { return shared_->alive == 0; });
}

}  // namespace halvane::homekit
