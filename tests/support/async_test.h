// Running a coroutine from a test: a fresh event loop, the coroutine as the task "main", its value returned
// or its exception rethrown. Tasks it leaves behind are destroyed with the loop.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"

namespace halvane::test {

// Whether an outcome (as Task::join gives it) holds an exception of type E.
template <class E>
bool holds(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {  // any other outcome: not an E
    return false;
  }
}

inline bool is_cancelled(const std::exception_ptr& error) { return holds<async::Cancelled>(error); }

// Runs coroutines on a loop the test keeps, for a fixture whose parts live on that loop across many runs. Declared
// as a member just after the loop (`halvane::test::RunOn run{loop};`), it is called as `run(work)`, or with a
// coroutine lambda as `run([&]() -> async::Awaitable<T> { ... })`, whose lambda outlives the run.
class RunOn {
 public:
  explicit RunOn(async::Loop& loop) : loop_(loop) {}

  template <class T>
  T operator()(async::Awaitable<T> work) const {
    return async::run_until_complete(loop_, std::move(work));
  }
  template <class F>
    requires std::is_invocable_v<F&>
  auto operator()(F&& make) const {
    return (*this)(make());
  }

 private:
  async::Loop& loop_;
};

template <class T>
T run_async(async::Awaitable<T> work) {
  halvane::async::Loop io;
  return RunOn(io)(std::move(work));
}

// For a coroutine lambda: `run_async([&]() -> async::Awaitable<void> { ... })`. The lambda outlives the run.
template <class F>
  requires std::is_invocable_v<F&>
auto run_async(F&& make) {
  return run_async(make());
}

}  // namespace halvane::test
