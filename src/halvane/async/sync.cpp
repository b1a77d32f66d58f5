// The waiting primitives: the one-shot Event, the fair mutexes and the FIFO semaphore, all built on one
// queue of parked coroutines (WaitQueue) whose waits can be woken, timed out or cancelled.
#include <cmath>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/async/task_state.h"

namespace halvane::async {
namespace detail {

std::shared_ptr<Waiter> WaitQueue::enqueue(Lock&, const Executor& executor) {
  auto waiter = std::make_shared<Waiter>(executor);
  waiters_.push_back(waiter);
  return waiter;
}

void WaitQueue::settle(Lock&, const std::shared_ptr<Waiter>& waiter, Outcome outcome, bool resume) {
  waiter->outcome = outcome;
  waiters_.remove_if([&](const std::weak_ptr<Waiter>& queued) {
    const auto held = queued.lock();
    return !held || held == waiter;
  });
  if (resume) settled_.push_back(waiter);
}

WaitQueue::Lock::~Lock() {
  auto settled = std::move(queue_.settled_);
  queue_.settled_.clear();
  held_.unlock();
  // The timer belongs to the waiter's loop, which may not be this thread's: cancel it there, if the coroutine still
  // waits on it. A loop that has ended meanwhile (its coroutines with it) drops the message here.
  for (auto& waiter : settled) {
    const std::shared_ptr<LoopDoor> door = waiter->door;
    door->post([waiter = std::move(waiter)] {
      if (waiter->timer != nullptr) waiter->timer->cancel();
    });
  }
}

bool WaitQueue::empty(Lock&) {
  while (!waiters_.empty() && waiters_.front().expired()) waiters_.pop_front();
  return waiters_.empty();
}

bool WaitQueue::wake_first(Lock& lock) {
  while (!waiters_.empty()) {
    if (auto waiter = waiters_.front().lock()) {
      settle(lock, waiter, Outcome::woken, true);
      return true;
    }
    waiters_.pop_front();
  }
  return false;
}

void WaitQueue::wake_all(Lock& lock) {
  while (wake_first(lock)) {
  }
}

Awaitable<Outcome> WaitQueue::park(std::shared_ptr<Waiter> waiter, std::optional<double> timeout_s, Sleep sleep,
                                   bool cancellable) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  // The coroutine's own timer, made and hung on the waiter before anything can suspend (so before a settler's message
  // can run on the loop) and taken off it as the coroutine leaves, or is destroyed with its loop.
  boost::asio::steady_timer timer(executor, boost::asio::steady_timer::time_point::max());
  waiter->timer = &timer;
  struct Unhook {
    Waiter& waiter;
    ~Unhook() { waiter.timer = nullptr; }
  } const unhook{*waiter};
  Task limit;
  if (timeout_s) {
    if (!sleep) sleep = async::sleep;
    limit = Task::spawn(executor, "time limit", [this, waiter, sleep, seconds = *timeout_s]() -> Awaitable<void> {
      co_await sleep(seconds);
      Lock lock(*this);
      if (waiter->outcome == Outcome::waiting) settle(lock, waiter, Outcome::timed_out, true);
    });
  }
  if (cancellable) {
    co_await timer.async_wait(as_tuple_awaitable);
  } else {
    // No slot: the task's cancellation does not reach this wait.
    co_await timer.async_wait(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), as_tuple_awaitable));
  }
  Outcome outcome;
  {
    Lock lock(*this);
    // Still waiting means the timer wait was cut short by the task's cancellation. Woken wins a race with
    // it: what was handed over (a lock, a place) is kept and the request fires at the next await.
    if (waiter->outcome == Outcome::waiting) settle(lock, waiter, Outcome::cancelled, false);
    outcome = waiter->outcome;
  }
  if (limit) {
    limit.cancel();
    co_await wait_shielded(TaskAccess::state(limit)->finished);
  }
  if (outcome == Outcome::cancelled) deliver_cancellation();
  co_return outcome;
}

Awaitable<std::optional<Guard>> FifoGate::acquire(std::optional<double> timeout_s, Sleep sleep) {
  throw_if_cancelled();
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    WaitQueue::Lock lock(queue_);
    if (available_ > 0 && queue_.empty(lock)) {
      --available_;
      co_return Guard(this);
    }
    if (timeout_s && !(*timeout_s > 0)) co_return std::nullopt;
    waiter = queue_.enqueue(lock, executor);
  }
  // A woken waiter was handed the place by release(): available_ was not raised for it.
  const auto outcome = co_await queue_.park(waiter, timeout_s, std::move(sleep), true);
  if (outcome == Outcome::woken) co_return Guard(this);
  co_return std::nullopt;
}

std::optional<Guard> FifoGate::try_acquire() {
  WaitQueue::Lock lock(queue_);
  if (available_ == 0 || !queue_.empty(lock)) return std::nullopt;
  --available_;
  return Guard(this);
}

void FifoGate::release() {
  WaitQueue::Lock lock(queue_);
  if (!queue_.wake_first(lock)) ++available_;
}

std::size_t FifoGate::available() {
  WaitQueue::Lock lock(queue_);
  return available_;
}

}  // namespace detail

// ---- Event ---------------------------------------------------------------------------------------------------

struct Event::Impl {
  detail::WaitQueue queue;
  std::atomic<bool> set{false};  // changed with the queue's lock held
};

Event::Event() : impl_(std::make_unique<Impl>()) {}
Event::~Event() = default;

void Event::set() {
  detail::WaitQueue::Lock lock(impl_->queue);
  if (impl_->set) return;
  impl_->set = true;
  impl_->queue.wake_all(lock);
}

bool Event::is_set() const { return impl_->set; }

Awaitable<void> Event::wait() {
  throw_if_cancelled();
  Impl& impl = *impl_;
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    detail::WaitQueue::Lock lock(impl.queue);
    if (impl.set) co_return;
    waiter = impl.queue.enqueue(lock, executor);
  }
  co_await impl.queue.park(waiter, std::nullopt, {}, true);
}

Awaitable<bool> Event::wait_for(double timeout_s, Sleep sleep) {
  throw_if_cancelled();
  Impl& impl = *impl_;
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    detail::WaitQueue::Lock lock(impl.queue);
    if (impl.set) co_return true;
    if (!(timeout_s > 0)) co_return false;
    waiter = impl.queue.enqueue(lock, executor);
  }
  const auto outcome = co_await impl.queue.park(waiter, timeout_s, std::move(sleep), true);
  co_return outcome == detail::Outcome::woken;
}

Awaitable<void> wait_shielded(Event& event) {
  Event::Impl& impl = *event.impl_;
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    detail::WaitQueue::Lock lock(impl.queue);
    if (impl.set) co_return;
    waiter = impl.queue.enqueue(lock, executor);
  }
  co_await impl.queue.park(waiter, std::nullopt, {}, false);
}

// ---- Guard and the locks -----------------------------------------------------------------------------------

Guard::Guard(Guard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
  if (gate_) std::exchange(gate_, nullptr)->release();
}

AsyncMutex::AsyncMutex() : gate_(std::make_unique<detail::FifoGate>(1)) {}
AsyncMutex::~AsyncMutex() = default;

Awaitable<Guard> AsyncMutex::lock() {
  auto guard = co_await gate_->acquire(std::nullopt, {});
  co_return std::move(*guard);
}

std::optional<Guard> AsyncMutex::try_lock() { return gate_->try_acquire(); }

bool AsyncMutex::locked() const { return gate_->available() == 0; }

FairTimedMutex::FairTimedMutex(Sleep sleep) : sleep_(std::move(sleep)) {}

Awaitable<std::optional<Guard>> FairTimedMutex::lock_for(double timeout_s) {
  auto guard = co_await gate_->acquire(timeout_s, sleep_);
  co_return guard;
}

FifoSemaphore::FifoSemaphore(std::size_t places) : gate_(std::make_unique<detail::FifoGate>(places)) {}
FifoSemaphore::~FifoSemaphore() = default;

Awaitable<Guard> FifoSemaphore::acquire() {
  auto guard = co_await gate_->acquire(std::nullopt, {});
  co_return std::move(*guard);
}

std::optional<Guard> FifoSemaphore::try_acquire() { return gate_->try_acquire(); }

std::size_t FifoSemaphore::available() const { return gate_->available(); }

}  // namespace halvane::async
