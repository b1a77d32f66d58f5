// Work given a time limit and ended when the limit passes: a task is waited for, cancelled at the limit and
// waited for again until it has ended, so that nothing outlives the scope that gave the limit. The same steps
// run when the waiting task is cancelled itself, and its Cancelled comes back once the work has ended.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/async/async.h"

namespace halvane::async {

// Waits at most timeout_s (measured by `sleep`, the real sleep when empty) for `task` to end. A task still
// running then is cancelled and awaited to its end, even when the caller is cancelled meanwhile (that
// cancellation is delivered afterwards). A task whose cancellation was already asked for is not asked again,
// so its own clean-up is never cut short a second time. True when the task ended within the limit. A limit
// <= 0 ends a running task at once; a task that has already ended gives true without suspending. When the
// wait itself fails (the caller cancelled), the task is ended the same way and the failure rethrown. The
// task's own outcome is not looked at: join it for that. `task` must have been spawned.
Awaitable<bool> end_within(Task task, double timeout_s, Sleep sleep = {});

// Runs `work` as a task of its own (called `name`) for at most timeout_s: its value when it ends in time, none
// when the limit came first, by which time the work has been cancelled and has ended. The work's failure is
// rethrown; a cancellation of the caller cancels the work and is delivered once it has ended. Nothing is left
// running whichever way this returns.
template <class T>
  requires(!std::is_void_v<T>)
Awaitable<std::optional<T>> within(std::string_view name, Awaitable<T> work, double timeout_s, Sleep sleep = {}) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto held = std::make_shared<Awaitable<T>>(std::move(work));
  auto value = std::make_shared<std::optional<T>>();
  const Task task = Task::spawn(executor, std::string(name), [held, value]() -> Awaitable<void> {
    T result = co_await std::move(*held);
    value->emplace(std::move(result));
  });
  if (!co_await end_within(task, timeout_s, std::move(sleep))) co_return std::nullopt;
  if (auto error = detail::task_error(task)) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace halvane::async
