// The runtime layer every long-running part of the hub builds on: named tasks on one event loop with
// cancellation as a request, a one-shot event, fair locks, an injectable clock and sleep, and hand-off of
// blocking work to worker threads. Cancellation surfaces as Cancelled, which is deliberately not a
// std::exception, so that no handler of ordinary failures can take it for one.
//
// Cancellation model. cancel() asks a task to stop; the request waits until the task next suspends in one of
// the awaitables of this layer (sleep, Event, the locks, join, offload, the combinators) and is delivered
// there, once, as Cancelled. Code between two suspension points always runs to the next one. After delivery
// the task runs on normally, so clean-up code may await again. Raw Asio operations inside a task are cut
// short by a request that arrives while they wait, and fail with operation_aborted; code that awaits them
// calls throw_if_cancelled() before starting one (a request made earlier does not reach it) and again when
// one was aborted, to tell the task's own cancellation (thrown as Cancelled) from its own time limits (which
// stay ordinary errors). A task whose body still lets an operation_aborted escape after its cancellation was
// requested ends with Cancelled.
//
// Objects that tasks wait on (events, locks, task sets) must outlive the waits and guards on them.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "halvane/error_types.h"
#include "halvane/time/instant.h"

namespace halvane::async {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The completion token of an Asio operation awaited for its error code (and results) as a tuple instead of a
// thrown system_error: `auto [error, read] = co_await socket.async_read_some(buffer, async::as_tuple_awaitable);`.
// An abort still needs throw_if_cancelled() (below) to tell this task's cancellation from a time limit.
inline constexpr auto as_tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// Thrown at the suspension point of a task whose cancellation was requested.
struct Cancelled {
  const char* what() const noexcept { return "cancelled"; }
};

// ---- Clock and sleep -------------------------------------------------------------------------------------
class Clock {
 public:
  virtual ~Clock() = default;
  virtual time::Instant now() const = 0;   // wall clock, UTC
  virtual double monotonic() const = 0;    // seconds, never goes back
};
// The real clocks (CLOCK_REALTIME, CLOCK_MONOTONIC).
const Clock& system_clock();

// A sleep that long-running parts take by injection; the real one waits on a timer of the current executor.
using Sleep = std::function<Awaitable<void>(double seconds)>;
// Waits `seconds` (zero, negative or NaN: just lets the other ready work run first). A suspension point.
Awaitable<void> sleep(double seconds);

// ---- Tasks -----------------------------------------------------------------------------------------------
// A named coroutine running on an executor. Copies share one task. The body starts on a later turn of the
// loop, never inside spawn(). cancel() is a request delivered at the task's next suspension point (sticky: a
// request before the first await fires there). join() waits for the end and returns the task's exception
// (nullptr on success, a Cancelled exception when it was cancelled), never rethrowing.
class Task {
 public:
  Task() = default;
  // The body's lambda object is kept alive until the body has ended, so its captures are safe to use.
  static Task spawn(Executor executor, std::string name, std::function<Awaitable<void>()> body);

  const std::string& name() const;
  // Safe from any thread; a no-op on a task that has ended.
  void cancel() const;
  bool done() const;
  // Whether cancel() was ever called on this task (delivered or not).
  bool cancel_requested() const;
  explicit operator bool() const { return static_cast<bool>(state_); }
  // Waits for the end; a cancellation of the joining task interrupts the wait (the task runs on).
  Awaitable<std::exception_ptr> join() const;
  // Waits for the end even when the joining task is cancelled meanwhile; such a cancellation is delivered
  // once the task has ended. For shutdown paths that must not leave work running.
  Awaitable<std::exception_ptr> join_shielded() const;

  friend bool operator==(const Task& a, const Task& b) { return a.state_ == b.state_; }

  struct State;

 private:
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Task current_task();
  friend struct TaskAccess;
  std::shared_ptr<State> state_;
};

// The task whose code runs on this thread right now; an empty Task outside any.
Task current_task();
// True while the current task has a cancellation request that no suspension point has delivered yet.
bool cancellation_pending();
// Key-to-text context that belongs to the current task (log fields such as request_id): a task starts with a
// copy of its spawner's, and later changes on either side stay apart. Outside tasks each thread has its own,
// made on first use and kept until clear_task_context() or the thread's end.
std::map<std::string, std::string>& task_context();
// The same context for reading, without making one: null outside tasks on a thread that has bound nothing.
const std::map<std::string, std::string>* bound_task_context();
// Empties the current task's context; outside tasks, frees the thread's.
void clear_task_context();
// Delivers a pending cancellation of the current task now: throws Cancelled when one waits, else returns.
// Call it where a raw Asio operation failed with operation_aborted: only the task's own cancellation turns
// into Cancelled, an abort of the caller's own making (a time limit) comes back as a plain return.
void throw_if_cancelled();
// The same for a raw Asio operation that ended with `error`: an operation_aborted delivers a pending cancellation
// of the current task; any other outcome returns, for the caller to judge.
void throw_if_cancelled(const boost::system::error_code& error);
// The same, for a caller that fails in its own way when something of its own (a time limit, a close) aborted the
// operation: true for an operation_aborted that was not the task's cancellation, false for any other outcome.
bool aborted_by_caller(const boost::system::error_code& error);

// Tasks started together and ended together: the owner of work that must not outlive it. Its owner cancels
// and joins it on every way out; destroying it leaves any task still running untouched.
class TaskSet {
 public:
  // Called with each task the set forgets after it has ended, and the task's outcome (nullptr on success, a
  // Cancelled exception when it was cancelled): once per task, synchronously, in the task that made the set
  // forget it (start(), reap() or join_all()), so its log lines carry that task's context. Must not throw.
  using Reaper = std::function<void(const Task& task, const std::exception_ptr& outcome)>;

  // Without a reaper, outcomes are not reported: join the Task itself for its exception.
  explicit TaskSet(Executor executor, Reaper reaper = {});
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts a task and keeps it; tasks that have already ended are reaped first.
  Task start(std::string name, std::function<Awaitable<void>()> body);
  // Forgets the kept tasks that have ended, handing each to the reaper in the order they were started.
  void reap();
  // Requests cancellation of every kept task, in the order they were started.
  void cancel_all() const;
  // Waits until every kept task (including any started meanwhile) has ended, reaping each. The waits finish
  // even when the joining task is cancelled; that cancellation is delivered afterwards.
  Awaitable<void> join_all();
  const std::vector<Task>& tasks() const { return tasks_; }
  // The kept tasks that have not ended yet.
  std::size_t running() const;

 private:
  void forget(const Task& task);

  Executor executor_;
  Reaper reaper_;
  std::vector<Task> tasks_;
};

// ---- Event -------------------------------------------------------------------------------------------------
// A one-shot event: once set it stays set and every waiter, present or future, goes on. Thread-safe.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;
  // Waits until set; a suspension point (a pending cancellation fires here even when already set).
  Awaitable<void> wait();
  // As wait(), for at most timeout_s measured by `sleep` (the real sleep when empty): true when set, false
  // when the limit came first (at once for a limit <= 0).
  Awaitable<bool> wait_for(double timeout_s, Sleep sleep = {});

  struct Impl;

 private:
  friend Awaitable<void> wait_shielded(Event& event);
  std::unique_ptr<Impl> impl_;
};

// Waits until the event is set even when the current task is cancelled meanwhile; the cancellation stays
// pending for the caller to deliver.
Awaitable<void> wait_shielded(Event& event);

// ---- Fair locks --------------------------------------------------------------------------------------------
namespace detail {
class FifoGate;
}

// One held place of an AsyncMutex, FairTimedMutex or FifoSemaphore, given back when destroyed or released.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  bool owns() const { return gate_ != nullptr; }
  void release();

 private:
  friend class detail::FifoGate;
  explicit Guard(detail::FifoGate* gate) : gate_(gate) {}
  detail::FifoGate* gate_ = nullptr;
};

// A task lock of one event loop, handed over strictly first come, first served.
class AsyncMutex {
 public:
  AsyncMutex();
  virtual ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; a cancelled waiter leaves the queue without ever taking it.
  Awaitable<Guard> lock();
  // Takes the lock only when it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  bool locked() const;

 protected:
  std::unique_ptr<detail::FifoGate> gate_;
};

// AsyncMutex with a timed wait. A waiter whose limit passes (or that is cancelled) leaves the queue and never
// takes the lock later; the others keep their order.
class FairTimedMutex : public AsyncMutex {
 public:
  // `sleep` measures the limits of lock_for (the real sleep when empty).
  explicit FairTimedMutex(Sleep sleep = {});
  // The lock, or nullopt when timeout_s passed first.
  Awaitable<std::optional<Guard>> lock_for(double timeout_s);

 private:
  Sleep sleep_;
};

// A counting semaphore whose waiters are served in arrival order; a free place never goes to a newcomer
// while others wait.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t places);
  ~FifoSemaphore();
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  Awaitable<Guard> acquire();
  std::optional<Guard> try_acquire();
  std::size_t available() const;

 private:
  std::unique_ptr<detail::FifoGate> gate_;
};

// ---- Loops and their doors ---------------------------------------------------------------------------------
class LoopDoor;

// An event loop: Asio's io_context, made with its door (LoopDoor) already open, so that handing it a function from
// another thread never makes or looks up anything. Every loop the hub runs is one: a wait on a loop made otherwise
// cannot be woken from a worker, and raises RuntimeError as it starts.
class Loop : public boost::asio::io_context {
 public:
  Loop();
  // `concurrency_hint` as Asio's io_context takes it (1: one thread runs the loop).
  explicit Loop(int concurrency_hint);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  LoopDoor& door() const noexcept { return *door_; }

 private:
  LoopDoor* door_;  // made with the loop and shut with it; held by the loop's services until the loop has gone
};

// The one way a thread other than a loop's own hands that loop a function: a worker waking a waiter, a task
// cancelled from another thread, one loop handing another a call. From another thread, post() holds no lock the
// loop takes while it wakes the loop, so a poster that loses its processor midway never keeps the loop waiting (on
// POSIX systems a list linked without a lock and a wake-up descriptor, fs::Wakeup, the loop waits on; on Windows
// Asio's own post, which queues to the loop's completion port without one). A function handed over counts as the
// loop's work until it has run, as a posted handler does.
//
// A thread that may hand a loop a function as the loop ends holds the door itself (shared_from_this()), which
// outlives the loop for as long as it is held: a function handed to a loop that has ended, or is ending, is dropped
// unrun on the thread that handed it over, and those handed over earlier and not run yet are dropped with the loop,
// as Asio drops what is posted to a loop that has gone.
class LoopDoor : public std::enable_shared_from_this<LoopDoor> {
 public:
  // The door of the loop `executor` runs on; RuntimeError for a loop not made as a Loop.
  static LoopDoor& of(const Executor& executor);

  ~LoopDoor();
  LoopDoor(const LoopDoor&) = delete;
  LoopDoor& operator=(const LoopDoor&) = delete;

  // Runs fn on the loop later, never inside this call. fn should not throw: what escapes it leaves the loop's run,
  // as from a posted handler, once the functions handed over with it have run.
  void post(std::function<void()> fn);
  // Runs fn here when this is the loop's thread, else as post() does.
  void dispatch(std::function<void()> fn);

  struct Impl;     // the system's form, which ends with the loop
  struct Service;  // the door among the loop's services, whose end shuts it

 private:
  class Passing;
  explicit LoopDoor(boost::asio::io_context& loop);  // the system's form opens it
  // The loop is ending: keeps every later poster out, waits for those passing through, and lets go of the loop.
  void shut();
  // The system's form (loop_door_posix.cpp, loop_door_windows.cpp): hands fn to the loop from another thread while
  // the door is open; and, once it is shut, drops the functions not taken yet and lets go of what it holds of the loop.
  void hand_over(std::function<void()> fn);
  void let_go();

  boost::asio::io_context& loop_;  // touched only by a poster that found the door open
  std::unique_ptr<Impl> impl_;     // the same
  // Posters between looking at `closed_` and handing their function over. Both are sequentially consistent: a poster
  // either finds the door shut, or shut() waits for it and its function is dropped with the loop.
  std::atomic<int> passing_{0};
  std::atomic<bool> closed_{false};
};

// ---- Running a coroutine to its end from plain code (main, tests) ---------------------------------------
// Runs io until `work` completes (as the task "main"); returns its value or rethrows its exception. Throws
// RuntimeError when the loop runs out of work first (the coroutine waits for something nothing will do).
template <class T>
T run_until_complete(Loop& io, Awaitable<T> work);

// ---- Worker threads --------------------------------------------------------------------------------------
// The worker pools, each made at its first use, never at start-up.
enum class WorkerPool {
  shared,       // the store's, the firer's and file work's: jobs that end soon (a file write); batch-class threads
  abandonable,  // jobs that may hang for good (a fact with a time limit, a bridge job), so they never starve `shared`
  at_hand,      // work a person waits for at a prompt (a command's look at the store): at most two threads at the
                // process's own weight, where the others are throughput work kept off the handing loop's processor
};

// offload(fn, pool): run fn on a worker of `pool` and await its value (or its exception).
// In the shared and at-hand pools the job always runs to its end: a cancelled awaiter waits for it, then throws
// Cancelled, so fn may capture the awaiting frame by reference.
template <class F>
Awaitable<std::invoke_result_t<F&>> offload(F fn, WorkerPool pool = WorkerPool::shared);
// In the abandonable pool the awaiter leaves at timeout_s (measured by `sleep`, the real sleep when empty) with
// TimeoutError, or at once when cancelled; a job already running runs on and its late result is dropped, and one no
// worker has taken yet is never run. fn therefore owns
// everything it uses: capture by value or shared_ptr, never by reference. A limit given to another pool, or none to
// the abandonable one, is refused with std::logic_error before any job is handed over.
template <class F>
Awaitable<std::invoke_result_t<F&>> offload(F fn, WorkerPool pool, double timeout_s, Sleep sleep = {});

// Lets go of `thing` (a parsed plan, a read whole, a pair of such) on a worker of the shared pool rather than on the
// loop that fires, and awaits the end of it; `seeing`, when given, is shown it there first (a test's look).
template <class T>
Awaitable<void> free_off_loop(T thing, std::type_identity_t<std::function<void(const T&)>> seeing = {});

// Jobs that code which cannot await (the callbacks of another event loop) hands to a worker pool: post() returns at
// once, and nobody waits for a job or looks at its outcome. At most `at_once` of the queue's jobs hold a worker at a
// time (0 counts as 1), started in the order posted, so that one owner's jobs never take every worker of the pool;
// the others wait in the queue, not on a worker. Each job runs as offload()'s do in the same pool. A job reports its
// own failures: what escapes one is dropped. Thread-safe.
class JobQueue {
 public:
  JobQueue(WorkerPool pool, std::size_t at_once);
  ~JobQueue();  // close(false)
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues `job`; false, with the job dropped, once the queue is closed.
  bool post(std::function<void()> job);
  // Refuses later jobs and drops those not started yet. With `wait`, returns once the running ones have ended (so
  // their owner may go; never call it from one of them); without, at once, leaving a running job to end on its own.
  void close(bool wait);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};


// ---- Waiting for several things ----------------------------------------------------------------------------
// What one of several concurrent jobs gave: its value, or its exception.
template <class T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
  bool operator==(const Settled&) const = default;
};
template <>
struct Settled<void> {
  std::exception_ptr error;
  bool operator==(const Settled&) const = default;
};

// Runs the awaitables at once, each as a child task of the caller, and gives their values in the given order.
// The first failure cancels the others, waits for their end, and is rethrown. A cancellation of the caller
// cancels all of them and is delivered once they have ended: nothing is left running either way.
template <class T>
  requires(!std::is_void_v<T>)
Awaitable<std::vector<T>> when_all(std::vector<Awaitable<T>> work);
Awaitable<void> when_all(std::vector<Awaitable<void>> work);

// As when_all, but every job runs to its end whatever the others do; each outcome in the given order.
template <class T>
Awaitable<std::vector<Settled<T>>> when_all_settled(std::vector<Awaitable<T>> work);

// Waits until every task has ended or timeout_s has passed (measured by `sleep`, the real sleep when empty),
// whichever comes first. Cancels nothing: the tasks still running at the limit run on.
struct WaitResult {
  std::vector<Task> done;
  std::vector<Task> pending;
  bool operator==(const WaitResult&) const = default;
};
Awaitable<WaitResult> wait_some(std::vector<Task> tasks, double timeout_s, Sleep sleep = {});

// ---- Clean-up that awaits --------------------------------------------------------------------------------
// C++ forbids co_await in a catch block, so "finally" with asynchronous clean-up is this: await `body`, then
// each clean-up in order whatever happened before (each is attempted even when an earlier one threw), then
// rethrow the first failure, the body's before any clean-up's, or give the body's value.
using Cleanup = std::function<Awaitable<void>()>;
template <class T>
Awaitable<T> co_finally(Awaitable<T> body, std::vector<Cleanup> cleanups);
// The same with the clean-ups as arguments: `co_await co_finally(serve(), [&] { return client.close(); })`.
// (g++ 12 miscompiles a braced list of clean-ups written inside a co_await expression; this form has none.)
template <class T, class... C>
  requires(sizeof...(C) > 0 && (std::is_convertible_v<C, Cleanup> && ...))
Awaitable<T> co_finally(Awaitable<T> body, C... cleanups) {
  std::vector<Cleanup> list;
  list.reserve(sizeof...(C));
  (list.push_back(Cleanup(std::move(cleanups))), ...);
  return co_finally(std::move(body), std::move(list));
}

}  // namespace halvane::async

#include "halvane/async/async_templates.h"
