// Tasks: a coroutine spawned on a loop, with its name, its own cancellation signal and its outcome. Every
// bit of a task's work runs through an executor that marks the thread with the task, which is how the
// awaitables of this layer find the task they run in (for its pending cancellation) without being told.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "halvane/async/task_state.h"

namespace halvane::async {
namespace {

namespace execution = boost::asio::execution;

thread_local Task::State* current = nullptr;
using Context = std::map<std::string, std::string>;

// Outside tasks a thread's context lives on the heap under a thread key: made when the thread first binds a key,
// freed when it clears them or, by the key's destructor, when it ends. Not a thread_local object with a
// destructor: where thread storage is emulated (MinGW), it is freed before such destructors run, so a thread that
// ended with a context bound read freed memory. The key's destructor is handed the pointer itself.
pthread_key_t thread_context_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (::pthread_key_create(&made, [](void* context) { delete static_cast<Context*>(context); }) != 0) {
      throw RuntimeError("no thread key is left for the log context");
    }
    return made;
  }();
  return key;
}

Context* thread_context() { return static_cast<Context*>(::pthread_getspecific(thread_context_key())); }

class CurrentScope {
 public:
  explicit CurrentScope(Task::State* state) : previous_(current) { current = state; }
  ~CurrentScope() { current = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Task::State* previous_;
};

// Runs a function with the thread marked as working for a task. The task is held weakly: I/O objects made
// inside a task keep this executor after the task has gone, and must not keep its state alive.
template <class F>
struct Marked {
  std::weak_ptr<Task::State> state;
  F function;
  void operator()() {
    auto held = state.lock();
    CurrentScope scope(held.get());
    std::move(function)();
  }
};

// The executor a task's coroutine runs on: the loop's executor plus the task's mark. Every asynchronous operation
// of the task copies it, and a pending one holds a copy preferring outstanding work: kept as small as the room an
// any_io_executor has inside itself (the loop's own executor and the weak mark), such a copy takes no allocation.
// An executor of another kind is kept as an any_io_executor, which does not fit and is allocated.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::weak_ptr<Task::State> state) : inner_(std::move(inner)), state_(std::move(state)) {}

  const Inner& inner() const { return inner_; }

  boost::asio::execution_context& query(execution::context_t) const noexcept {
    return boost::asio::query(inner_, execution::context_as<boost::asio::execution_context&>);
  }

  auto require(execution::blocking_t::never_t property) const { return with(boost::asio::require(inner_, property)); }
  auto prefer(execution::blocking_t::possibly_t property) const { return with(boost::asio::prefer(inner_, property)); }
  auto prefer(execution::outstanding_work_t::tracked_t property) const {
    return with(boost::asio::prefer(inner_, property));
  }
  auto prefer(execution::outstanding_work_t::untracked_t property) const {
    return with(boost::asio::prefer(inner_, property));
  }
  auto prefer(execution::relationship_t::fork_t property) const { return with(boost::asio::prefer(inner_, property)); }
  auto prefer(execution::relationship_t::continuation_t property) const {
    return with(boost::asio::prefer(inner_, property));
  }

  template <class F>
  void execute(F&& function) const {
    inner_.execute(Marked<std::decay_t<F>>{state_, std::forward<F>(function)});
  }

  // The same task's mark (the same state, alive or gone) on equal executors.
  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !a.state_.owner_before(b.state_) && !b.state_.owner_before(a.state_) && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  template <class Other>
  TaskExecutor<Other> with(Other inner) const {
    return TaskExecutor<Other>(std::move(inner), state_);
  }

  Inner inner_;
  std::weak_ptr<Task::State> state_;
};

// The loop's executors, one type for each combination of the properties asked of it.
template <std::uintptr_t Bits>
using LoopExecutor = boost::asio::io_context::basic_executor_type<std::allocator<void>, Bits>;
using LoopBits = std::make_integer_sequence<std::uintptr_t, 8>;

static_assert(sizeof(TaskExecutor<LoopExecutor<0>>) <= sizeof(Executor::object_type),
              "a marked loop executor fits inside an any_io_executor");

// Hands `take` the executor `executor` holds when that is a `Target`; says whether it was.
template <class Target, class Take>
bool take_target(const Executor& executor, Take& take) {
  const auto* target = executor.target<Target>();
  if (target != nullptr) take(*target);
  return target != nullptr;
}

// The executor behind a task's mark, or `executor` itself when it carries none.
template <std::uintptr_t... Bits>
Executor unmarked(const Executor& executor, std::integer_sequence<std::uintptr_t, Bits...>) {
  Executor inner = executor;
  auto take = [&](const auto& marked) { inner = marked.inner(); };
  (take_target<TaskExecutor<Executor>>(executor, take) || ... ||
   take_target<TaskExecutor<LoopExecutor<Bits>>>(executor, take));
  return inner;
}

// `loop` with the task's mark, holding the loop's own executor where it is one.
template <std::uintptr_t... Bits>
Executor marked(const Executor& loop, const std::shared_ptr<Task::State>& state,
                std::integer_sequence<std::uintptr_t, Bits...>) {
  Executor made;
  auto take = [&]<class Own>(const Own& own) { made = TaskExecutor<Own>(own, state); };
  if (!(take_target<LoopExecutor<Bits>>(loop, take) || ...)) made = TaskExecutor<Executor>(loop, state);
  return made;
}

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == boost::asio::error::operation_aborted;
  } catch (...) {  // only classifying here; the exception itself is kept as it is
    return false;
  }
}

void finish(Task::State& state, std::exception_ptr error) {
  // An Asio operation cut short by this task's own cancellation is the cancellation, not a failure.
  if (error && state.cancel_requested && is_operation_aborted(error)) error = std::make_exception_ptr(Cancelled{});
  state.error = error;
  std::vector<std::function<void(const Task::State&)>> hooks;
  {
    std::lock_guard lock(state.hooks_mutex);
    state.done = true;
    hooks.swap(state.on_done);
  }
  state.finished.set();
  for (auto& hook : hooks) hook(state);
}

Awaitable<void> run_body(std::shared_ptr<Task::State> state, std::function<Awaitable<void>()> body) {
  // Cancellation is delivered by this layer's awaitables (as Cancelled), not by Asio's own check at every
  // co_await (which would throw a system_error that ordinary failure handlers catch).
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // A task made now starts when its maker next suspends, not inside spawn().
  co_await boost::asio::post(boost::asio::use_awaitable);
  state->started = true;
  co_await body();
}

Awaitable<std::exception_ptr> join_state(std::shared_ptr<Task::State> state) {
  co_await state->finished.wait();
  co_return state->error;
}

Awaitable<std::exception_ptr> join_state_shielded(std::shared_ptr<Task::State> state) {
  co_await wait_shielded(state->finished);
  throw_if_cancelled();
  co_return state->error;
}

Executor plain_executor(Executor executor) {
  executor = unmarked(executor, LoopBits{});
  // The task keeps this executor for its whole life; it must not keep the loop from running out of work.
  return boost::asio::prefer(executor, execution::outstanding_work.untracked);
}

}  // namespace

Task Task::spawn(Executor executor, std::string name, std::function<Awaitable<void>()> body) {
  Executor loop = plain_executor(std::move(executor));
  auto state = std::make_shared<State>(std::move(name), loop);
  if (const auto* bound = bound_task_context()) state->context = *bound;
  boost::asio::co_spawn(marked(loop, state, LoopBits{}), run_body(state, std::move(body)),
                        boost::asio::bind_cancellation_slot(
                            state->signal.slot(), [state](std::exception_ptr error) { finish(*state, error); }));
  return Task(std::move(state));
}

const std::string& Task::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

void Task::cancel() const {
  if (!state_ || state_->done) return;
  state_->cancel_requested = true;
  state_->cancel_pending = true;
  // Before the body has started nothing awaits yet: the pending request fires at the body's first await.
  state_->door->dispatch([state = state_] {
    if (state->started && !state->done) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool Task::done() const { return state_ && state_->done; }

bool Task::cancel_requested() const { return state_ && state_->cancel_requested; }

Awaitable<std::exception_ptr> Task::join() const {
  if (!state_) throw RuntimeError("join of a task that was never spawned");
  return join_state(state_);
}

Awaitable<std::exception_ptr> Task::join_shielded() const {
  if (!state_) throw RuntimeError("join of a task that was never spawned");
  return join_state_shielded(state_);
}

Task current_task() { return current ? Task(current->shared_from_this()) : Task(); }

std::map<std::string, std::string>& task_context() {
  if (current) return current->context;
  Context* context = thread_context();
  if (context == nullptr) {
    context = new Context();
    ::pthread_setspecific(thread_context_key(), context);
  }
  return *context;
}

const std::map<std::string, std::string>* bound_task_context() {
  return current ? &current->context : thread_context();
}

void clear_task_context() {
  if (current) {
    current->context.clear();
  } else {
    Context* context = thread_context();
    ::pthread_setspecific(thread_context_key(), nullptr);
    delete context;
  }
}

bool cancellation_pending() { return current && current->cancel_pending; }

void throw_if_cancelled() {
  if (current && current->cancel_pending.exchange(false)) throw Cancelled{};
}

void throw_if_cancelled(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) throw_if_cancelled();
}

bool aborted_by_caller(const boost::system::error_code& error) {
  throw_if_cancelled(error);
  return error == boost::asio::error::operation_aborted;
}

TaskSet::TaskSet(Executor executor, Reaper reaper) : executor_(std::move(executor)), reaper_(std::move(reaper)) {}

Task TaskSet::start(std::string name, std::function<Awaitable<void>()> body) {
  reap();
  Task task = Task::spawn(executor_, std::move(name), std::move(body));
  tasks_.push_back(task);
  return task;
}

void TaskSet::reap() {
  std::vector<Task> ended;
  std::erase_if(tasks_, [&ended](const Task& task) {
    if (!task.done()) return false;
    ended.push_back(task);
    return true;
  });
  if (reaper_) {
    for (const Task& task : ended) reaper_(task, TaskAccess::state(task)->error);
  }
}

void TaskSet::forget(const Task& task) {
  // The reaper may start tasks, which changes the list: the task leaves it before the reaper sees it.
  if (std::erase(tasks_, task) > 0 && reaper_) reaper_(task, TaskAccess::state(task)->error);
}

void TaskSet::cancel_all() const {
  for (const auto& task : tasks_) task.cancel();
}

Awaitable<void> TaskSet::join_all() {
  while (!tasks_.empty()) {
    Task task = tasks_.front();
    co_await wait_shielded(TaskAccess::state(task)->finished);
    // start() may have changed the list meanwhile, so find the task again.
    forget(task);
  }
  throw_if_cancelled();
}

std::size_t TaskSet::running() const {
  return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done(); }));
}

namespace detail {

Task::State* current_state() { return current; }

void deliver_cancellation() {
  if (current) current->cancel_pending = false;
  throw Cancelled{};
}

void when_done(const Task& task, std::function<void(const Task::State&)> hook) {
  auto& state = *TaskAccess::state(task);
  {
    std::lock_guard lock(state.hooks_mutex);
    if (!state.done) {
      state.on_done.push_back(std::move(hook));
      return;
    }
  }
  hook(state);
}

std::exception_ptr task_error(const Task& task) { return TaskAccess::state(task)->error; }

void drive(Loop& io, const Task& task) {
  if (io.stopped()) io.restart();
  while (!task.done()) {
    if (io.run_one() == 0) {
      throw RuntimeError("the event loop ran out of work before \"" + task.name() + "\" ended");
    }
  }
}

}  // namespace detail
}  // namespace halvane::async
