// The semaphore on POSIX systems: a futex on Linux; elsewhere a mutex and condition variable.
#include <chrono>

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "halvane/threads/futex_semaphore.h"
#else
#include <condition_variable>
#include <mutex>
#endif

#include "halvane/threads/semaphore.h"
#include "halvane/time/span.h"

namespace halvane::threads {

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)

// The futex's two calls, on the word's own int.
struct LinuxFutex {
  using Word = std::atomic<int>;
  static void wait(Word& word, int expected, const timespec* limit) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
  }
  static void wake(Word& word, int count) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  }
};

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word is the atomic's own int");

struct Semaphore::State : FutexSemaphore<LinuxFutex> {
  using FutexSemaphore::FutexSemaphore;
};

Semaphore::Semaphore(int permits) : state_(std::make_unique<State>(permits)) {}

Semaphore::~Semaphore() = default;

void Semaphore::release(int permits) noexcept { state_->give(permits); }

void Semaphore::acquire() noexcept {
  while (!state_->try_take()) state_->sleep(nullptr);
}

bool Semaphore::try_acquire_for(std::chrono::nanoseconds limit) noexcept {
  const auto until = time::deadline_after(limit);
  for (;;) {
    if (state_->try_take()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= time::Span::zero()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{.tv_sec = static_cast<time_t>(seconds.count()),
                        .tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    state_->sleep(&wait);
  }
}

#else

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

#endif

}  // namespace halvane::threads
