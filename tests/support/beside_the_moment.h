// A background statement of the store begun on a thread and loop of its own, as another of the hub's duties begins
// one beside a moment: a fact read, or the statement given. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "halvane/async/async.h"
#include "halvane_agent/store.h"

namespace halvane::test {

class BesideTheMoment {
 public:
  using Statement = std::function<halvane::async::Awaitable<void>()>;
  explicit BesideTheMoment(halvane_agent::store::Store& store)
      : BesideTheMoment([&store]() -> halvane::async::Awaitable<void> { co_await store.get("beside"); }) {}
  explicit BesideTheMoment(Statement statement)
      : thread_([this, statement = std::move(statement)] {
          halvane::async::Loop loop;
          halvane::async::run_until_complete(loop, statement());
          {
            const std::lock_guard guard(mutex_);
            ended_at_ = std::chrono::steady_clock::now();
          }
          ended_changed_.notify_all();
        }) {}
  BesideTheMoment(const BesideTheMoment&) = delete;
  BesideTheMoment& operator=(const BesideTheMoment&) = delete;
  ~BesideTheMoment() { thread_.join(); }
  // Whether it has ended within `seconds` from now.
  bool ended_within(double seconds) {
    std::unique_lock guard(mutex_);
    return ended_changed_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return ended_at_.has_value(); });
  }
  // When it ended; none while it is under way.
  std::optional<std::chrono::steady_clock::time_point> ended_at() {
    const std::lock_guard guard(mutex_);
    return ended_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  std::thread thread_;
};

}  // namespace halvane::test
