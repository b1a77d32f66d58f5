// Internal to the runtime layer: the shared state behind a Task and the waiting machinery the awaitables of
// halvane/async/async.h are built from. Nothing outside src/halvane/async includes this.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "halvane/async/async.h"

namespace halvane::async {

struct Task::State : std::enable_shared_from_this<Task::State> {
  State(std::string task_name, Executor loop)
      : name(std::move(task_name)), executor(std::move(loop)), door(LoopDoor::of(executor).shared_from_this()) {}

  const std::string name;
  const Executor executor;  // the loop's own executor, without the task's marking
  // That loop's, for cancel() from other threads, held past the loop's end: a cancel that comes later is dropped.
  const std::shared_ptr<LoopDoor> door;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> cancel_pending{false};
  std::map<std::string, std::string> context;  // touched by the task's own code only
  std::exception_ptr error;  // written once, before `finished` is set
  // Reaches whatever the coroutine awaits right now; emitted on the executor's thread only.
  boost::asio::cancellation_signal signal;
  Event finished;
  std::mutex hooks_mutex;
  std::vector<std::function<void(const State&)>> on_done;  // run once, at the end
};

struct TaskAccess {
  static const std::shared_ptr<Task::State>& state(const Task& task) { return task.state_; }
};

namespace detail {

// The state of the task whose code runs on this thread (null outside tasks).
Task::State* current_state();
// Clears the current task's pending request and throws Cancelled.
[[noreturn]] void deliver_cancellation();
// Calls `hook` once the task has ended: right here when it already has, else on the task's executor.
void when_done(const Task& task, std::function<void(const Task::State&)> hook);

enum class Outcome { waiting, woken, timed_out, cancelled };

// One suspended coroutine, as the threads that settle its wait hold it. Whoever settles the wait cancels the
// coroutine's timer, which resumes it through its own executor (never inline in the settler's code), and the task's
// cancellation reaches the same timer wait through Asio's cancellation slot. A settler on another thread may hold the
// waiter while the loop ends, so the waiter holds nothing of the loop's but the door, which outlives it: the timer is
// the waiting coroutine's own (park()), reached only on the loop's thread, and only while the coroutine waits on it.
struct Waiter {
  explicit Waiter(const Executor& executor) : door(LoopDoor::of(executor).shared_from_this()) {}
  const std::shared_ptr<LoopDoor> door;                // the waiting loop's
  Outcome outcome = Outcome::waiting;                  // guarded by the queue's mutex
  boost::asio::steady_timer* timer = nullptr;          // touched on the loop's thread only
};

// A first-come-first-served queue of waiters under one lock, which also guards the owner's own state. The lock is
// taken only through Lock, and every step that needs it takes the Lock as a parameter, so none can run without it.
class WaitQueue {
 public:
  // Holds the queue's mutex. The waiters woken or timed out under it are resumed once it is let go: a worker waking
  // a waiter of a loop must not hold the lock the woken coroutine takes first, or the loop, resumed on the worker's
  // processor, would wait for it behind the worker.
  class Lock {
   public:
    explicit Lock(WaitQueue& queue) : queue_(queue), held_(queue.mutex_) {}
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    WaitQueue& queue_;
    std::unique_lock<std::mutex> held_;
  };

  std::shared_ptr<Waiter> enqueue(Lock&, const Executor& executor);
  bool wake_first(Lock&);
  void wake_all(Lock&);
  bool empty(Lock&);

  // Without the lock held: waits until the waiter is woken, its limit (if any) passes, or, when cancellable,
  // the current task is cancelled (then it has left the queue and Cancelled is thrown).
  Awaitable<Outcome> park(std::shared_ptr<Waiter> waiter, std::optional<double> timeout_s, Sleep sleep,
                          bool cancellable);

 private:
  void settle(Lock&, const std::shared_ptr<Waiter>& waiter, Outcome outcome, bool resume);
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> settled_;  // to resume once the lock is let go
  // Held weakly: the waiting coroutine owns its waiter, so a wait that ended with its loop (a loop may be destroyed
  // with waits pending) leaves the queue, which may outlive the loop, by itself.
  std::list<std::weak_ptr<Waiter>> waiters_;
};

// The counting core of the mutexes and the semaphore: places handed over in arrival order.
class FifoGate {
 public:
  explicit FifoGate(std::size_t places) : available_(places) {}
  // A guard, or nullopt when timeout_s passed first (a limit <= 0 only takes a free place).
  Awaitable<std::optional<Guard>> acquire(std::optional<double> timeout_s, Sleep sleep);
  std::optional<Guard> try_acquire();
  void release();
  std::size_t available();

 private:
  WaitQueue queue_;
  std::size_t available_;
};

}  // namespace detail
}  // namespace halvane::async
