// The template parts of halvane/async/async.h (include that header, not this one), over a few non-template
// helpers that live in the runtime's sources.
#pragma once

#include <stdexcept>
#include <utility>

namespace halvane::async::detail {

// The exception a task ended with; meaningful once done().
std::exception_ptr task_error(const Task& task);
// Runs io until `task` has ended; RuntimeError when io runs out of work first.
void drive(Loop& io, const Task& task);
// Queue a job on one of the worker pools (a throughput pool's kept off the processor of the thread that queues it,
// the at-hand pool's anywhere); `then`, when given,
// runs after it on the same worker, once the worker counts as free for the next job (what wakes the job's awaiter).
void run_on(WorkerPool pool, std::function<void()> job, std::function<void()> then = {});
// Runs each body as a child task of the caller and waits for all of them (see when_all). With fail_fast the
// first failure cancels the rest and is rethrown once all have ended; otherwise gives every child's exception.
Awaitable<std::vector<std::exception_ptr>> run_children(std::vector<std::function<Awaitable<void>()>> bodies,
                                                        bool fail_fast);
// Awaits each clean-up in order; the first failure goes to `failure` unless one is already there.
Awaitable<void> run_cleanups(std::vector<Cleanup>& cleanups, std::exception_ptr& failure);

// One job handed to a worker thread: the function, and what it gave, shared by the worker and the awaiter.
template <class F>
class Job {
 public:
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "an offloaded job returns a value, not a reference");

  explicit Job(F fn) : fn_(std::move(fn)) {}

  // Runs the function; `finished` is set apart, once the worker is free again (run_on's `then`).
  void run() noexcept {
    // Everything the job throws is carried over to the awaiter, which rethrows it.
    try {
      if constexpr (std::is_void_v<Result>) {
        fn_();
      } else {
        value_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  Result take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*value_);
  }

  Event finished;
  // Set once the awaiter of an abandonable job has left (its limit passed, or it was cancelled): a worker that takes
  // the job only then does not run it, so that work nobody waits for never holds a worker.
  std::atomic<bool> given_up{false};

 private:
  F fn_;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value_{};
  std::exception_ptr error_;
};

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The body of one child: awaits the work and keeps its value.
template <class T>
std::function<Awaitable<void>()> child_body(Awaitable<T> work, std::shared_ptr<std::vector<Slot<T>>> values,
                                            std::size_t index) {
  auto held = std::make_shared<Awaitable<T>>(std::move(work));
  return [held, values, index]() -> Awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(*held);
    } else {
      T value = co_await std::move(*held);
      (*values)[index].emplace(std::move(value));
    }
  };
}

}  // namespace halvane::async::detail

namespace halvane::async {

template <class T>
T run_until_complete(Loop& io, Awaitable<T> work) {
  auto held = std::make_shared<Awaitable<T>>(std::move(work));
  auto value = std::make_shared<detail::Slot<T>>();
  Task task = Task::spawn(io.get_executor(), "main", [held, value]() -> Awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(*held);
    } else {
      T result = co_await std::move(*held);
      value->emplace(std::move(result));
    }
  });
  detail::drive(io, task);
  if (auto error = detail::task_error(task)) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(**value);
}

template <class F>
Awaitable<std::invoke_result_t<F&>> offload(F fn, WorkerPool pool) {
  if (pool == WorkerPool::abandonable) throw std::logic_error("the abandonable pool's awaiter needs a limit");
  auto job = std::make_shared<detail::Job<F>>(std::move(fn));
  detail::run_on(pool, [job] { job->run(); }, [job] { job->finished.set(); });
  // The job's captures may point into the awaiting frame, so the frame waits for the job whatever happens.
  co_await wait_shielded(job->finished);
  throw_if_cancelled();
  co_return job->take();
}

template <class F>
Awaitable<std::invoke_result_t<F&>> offload(F fn, WorkerPool pool, double timeout_s, Sleep sleep) {
  if (pool != WorkerPool::abandonable) throw std::logic_error("only the abandonable pool's awaiter leaves at a limit");
  auto job = std::make_shared<detail::Job<F>>(std::move(fn));
  detail::run_on(
      pool, [job] { if (!job->given_up.load()) job->run(); }, [job] { job->finished.set(); });
  bool finished = false;
  try {
    finished = co_await job->finished.wait_for(timeout_s, std::move(sleep));
  } catch (const Cancelled&) {
    job->given_up.store(true);
    throw;
  }
  if (!finished) {
    job->given_up.store(true);
    throw TimeoutError("");
  }
  co_return job->take();
}

template <class T>
Awaitable<void> free_off_loop(T thing, std::type_identity_t<std::function<void(const T&)>> seeing) {
  // Moved out of the job's captures inside it: the captures themselves go with the job, which may be on the loop.
  auto release = [held = std::move(thing), &seeing]() mutable {
    if (seeing) seeing(held);
    const T gone = std::move(held);
  };
  co_await offload(std::move(release));
}

template <class T>
  requires(!std::is_void_v<T>)
Awaitable<std::vector<T>> when_all(std::vector<Awaitable<T>> work) {
  auto values = std::make_shared<std::vector<detail::Slot<T>>>(work.size());
  std::vector<std::function<Awaitable<void>()>> bodies;
  bodies.reserve(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) bodies.push_back(detail::child_body(std::move(work[i]), values, i));
  co_await detail::run_children(std::move(bodies), true);
  std::vector<T> out;
  out.reserve(values->size());
  for (auto& value : *values) out.push_back(std::move(*value));
  co_return out;
}

template <class T>
Awaitable<std::vector<Settled<T>>> when_all_settled(std::vector<Awaitable<T>> work) {
  auto values = std::make_shared<std::vector<detail::Slot<T>>>(work.size());
  std::vector<std::function<Awaitable<void>()>> bodies;
  bodies.reserve(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) bodies.push_back(detail::child_body(std::move(work[i]), values, i));
  auto errors = co_await detail::run_children(std::move(bodies), false);
  std::vector<Settled<T>> out(errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out[i].error = errors[i];
    if constexpr (!std::is_void_v<T>) {
      if (!errors[i]) out[i].value = std::move((*values)[i]);
    }
  }
  co_return out;
}

template <class T>
Awaitable<T> co_finally(Awaitable<T> body, std::vector<Cleanup> cleanups) {
  std::exception_ptr failure;
  detail::Slot<T> value{};
  // Everything, Cancelled included, is held here only to be rethrown after the clean-ups.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      T result = co_await std::move(body);
      value.emplace(std::move(result));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await detail::run_cleanups(cleanups, failure);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace halvane::async
