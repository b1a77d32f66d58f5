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

template <class T>
T run_async(async::Awaitable<T> work) {
  halvane::async::Loop io;
  return async::run_until_complete(io, std::move(work));
}

// For a coroutine lambda: `run_async([&]() -> async::Awaitable<void> { ... })`. The lambda outlives the run.
template <class F>
  requires std::is_invocable_v<F&>
auto run_async(F&& make) {
  return run_async(make());
}

}  // namespace halvane::test
