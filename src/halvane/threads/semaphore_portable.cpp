// The semaphore on other POSIX systems: a mutex and condition variable.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "halvane/threads/semaphore.h"
#include "halvane/time/span.h"

namespace halvane::threads {

// The count is read and changed only under the mutex, so a sleeper always sees a permit given before it slept and
// is woken for one given after. The wake-up is sent once the mutex is let go, so the woken thread does not wait
// for it.
struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable woken;
  int count = 0;
};

Semaphore::Semaphore(int permits) : state_(std::make_unique<State>()) { state_->count = permits; }

Semaphore::~Semaphore() = default;

void Semaphore::release(int permits) noexcept {
  {
    std::lock_guard lock(state_->mutex);
    state_->count += permits;
  }
  if (permits == 1) {
    state_->woken.notify_one();
  } else {
    state_->woken.notify_all();
  }
}

void Semaphore::acquire() noexcept {
  std::unique_lock lock(state_->mutex);
  state_->woken.wait(lock, [this] { return state_->count > 0; });
  --state_->count;
}

// Until a deadline rather than for a limit: the library's own wait for a limit adds it to the clock's now unchecked.
bool Semaphore::try_acquire_for(std::chrono::nanoseconds limit) noexcept {
  const auto until = time::deadline_after(limit);
  std::unique_lock lock(state_->mutex);
  if (!state_->woken.wait_until(lock, until, [this] { return state_->count > 0; })) return false;
  --state_->count;
  return true;
}

}  // namespace halvane::threads
