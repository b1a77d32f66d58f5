// The runtime layer every long-running part of the hub builds on: named tasks on one event loop with
// cancellation as a request, a one-shot event, fair locks, an injectable clock and sleep, and hand-off of
// blocking work to worker threads. Cancellation surfaces as Cancelled, which is deliberately not a
// std::exception, so that no handler of ordinary failures can take it for one.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "halvane/time/instant.h"

namespace halvane::async {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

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
Awaitable<void> sleep(double seconds);

// ---- Tasks -----------------------------------------------------------------------------------------------
// A named coroutine running on an executor. Copies share one task. cancel() is a request delivered at the
// task's next suspension point (sticky: a request before the first await fires there). join() waits for the
// end and returns the task's exception (nullptr on success, a Cancelled exception when it was cancelled),
// never rethrowing.
class Task {
 public:
  Task() = default;
  static Task spawn(Executor executor, std::string name, std::function<Awaitable<void>()> body);

  const std::string& name() const;
  void cancel() const;
  bool done() const;
  bool cancel_requested() const;
  explicit operator bool() const { return static_cast<bool>(state_); }
  Awaitable<std::exception_ptr> join() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- Running a coroutine to its end from plain code (main, tests) ---------------------------------------
// Runs io until `work` completes; returns its value or rethrows its exception.
template <class T>
T run_until_complete(boost::asio::io_context& io, Awaitable<T> work);

// ---- Worker threads --------------------------------------------------------------------------------------
// offload(fn): run fn on the worker pool shared by the store, the firer and file work and await its value
// (or its exception). The job always runs to its end: a cancelled awaiter waits for it, then throws Cancelled.
template <class F>
Awaitable<std::invoke_result_t<F&>> offload(F fn);

}  // namespace halvane::async
