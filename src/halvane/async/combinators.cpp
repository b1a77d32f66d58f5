// Waiting for several things at once: child tasks for when_all and when_all_settled, wait_some over running
// tasks, and the clean-up runner behind co_finally.
#include <boost/asio/this_coro.hpp>

#include "halvane/async/task_state.h"

namespace halvane::async {
namespace detail {
namespace {

struct Progress {
  std::mutex mutex;
  std::size_t remaining = 0;
  std::exception_ptr first_failure;
  Event settled;
};

}  // namespace

Awaitable<std::vector<std::exception_ptr>> run_children(std::vector<std::function<Awaitable<void>()>> bodies,
                                                        bool fail_fast) {
  throw_if_cancelled();
  if (bodies.empty()) co_return std::vector<std::exception_ptr>{};
  const Executor executor = co_await boost::asio::this_coro::executor;
  // Children carry the parent's name: they do its work.
  const std::string name = current_state() ? current_state()->name : std::string("when_all");
  auto progress = std::make_shared<Progress>();
  progress->remaining = bodies.size();
  std::vector<Task> children;
  children.reserve(bodies.size());
  for (auto& body : bodies) children.push_back(Task::spawn(executor, name, std::move(body)));
  for (const auto& child : children) {
    when_done(child, [progress, fail_fast](const Task::State& state) {
      bool settled = false;
      {
        std::lock_guard lock(progress->mutex);
        if (state.error && !progress->first_failure) progress->first_failure = state.error;
        settled = --progress->remaining == 0 || (fail_fast && state.error);
      }
      if (settled) progress->settled.set();
    });
  }

  bool cancelled = false;
  try {
    co_await progress->settled.wait();
  } catch (const Cancelled&) {
    cancelled = true;
  }
  std::exception_ptr failure;
  {
    std::lock_guard lock(progress->mutex);
    failure = progress->first_failure;
  }
  if (cancelled || (fail_fast && failure)) {
    for (const auto& child : children) child.cancel();
  }
  // Nothing is left running whichever way this ends.
  for (const auto& child : children) co_await wait_shielded(TaskAccess::state(child)->finished);
  if (cancelled) throw Cancelled{};
  if (fail_fast && failure) std::rethrow_exception(failure);
  std::vector<std::exception_ptr> errors;
  errors.reserve(children.size());
  for (const auto& child : children) errors.push_back(task_error(child));
  co_return errors;
}

Awaitable<void> run_cleanups(std::vector<Cleanup>& cleanups, std::exception_ptr& failure) {
  for (auto& cleanup : cleanups) {
    // Held only to be rethrown by co_finally once every clean-up has had its turn.
    try {
      co_await cleanup();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
}

}  // namespace detail

Awaitable<void> when_all(std::vector<Awaitable<void>> work) {
  auto values = std::make_shared<std::vector<detail::Slot<void>>>(work.size());
  std::vector<std::function<Awaitable<void>()>> bodies;
  bodies.reserve(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) bodies.push_back(detail::child_body(std::move(work[i]), values, i));
  co_await detail::run_children(std::move(bodies), true);
}

Awaitable<WaitResult> wait_some(std::vector<Task> tasks, double timeout_s, Sleep sleep) {
  throw_if_cancelled();
  auto progress = std::make_shared<detail::Progress>();
  progress->remaining = tasks.size();
  if (tasks.empty()) progress->settled.set();
  for (const auto& task : tasks) {
    detail::when_done(task, [progress](const Task::State&) {
      bool all = false;
      {
        std::lock_guard lock(progress->mutex);
        all = --progress->remaining == 0;
      }
      if (all) progress->settled.set();
    });
  }
  co_await progress->settled.wait_for(timeout_s, std::move(sleep));
  WaitResult result;
  for (auto& task : tasks) (task.done() ? result.done : result.pending).push_back(std::move(task));
  co_return result;
}

}  // namespace halvane::async
