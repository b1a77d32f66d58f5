#include "halvane/homekit/loop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace halvane::homekit {

Loop::Loop() : own_(std::make_unique<boost::asio::io_context>()), io_(*own_), guard_(boost::asio::make_work_guard(io_)) {}

Loop::Loop(boost::asio::io_context& context) : io_(context) {}

Loop::~Loop() { close(); }

void Loop::post(std::function<void()> job) {
  if (closed_.load()) throw LoopClosed("the HomeKit loop is closed");
  boost::asio::post(io_, std::move(job));
}

void Loop::call_later(double delay_s, std::function<void()> job) {
  auto timer = std::make_shared<boost::asio::steady_timer>(
      io_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay_s)));
  timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& ec) {
    if (!ec) job();
  });
}

void Loop::run() {
  running_ = true;
  io_.restart();
  io_.run();
  running_ = false;
}

void Loop::stop() { io_.stop(); }

void Loop::close() { closed_ = true; }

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
