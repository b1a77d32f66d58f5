// The semaphore on POSIX systems: a futex on Linux; elsewhere a mutex and condition variable.
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#else
#include <condition_variable>
#include <mutex>
#endif

#include "halvane/process/semaphore.h"

namespace halvane::process {

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)

// The count is the futex word. A thread that finds it empty counts itself asleep and then sleeps only while the
// word still holds 0, which the kernel checks as it queues the thread; a release adds to the word and then wakes
// only when somebody counts as asleep. Both sides write before they read (sequentially consistent), so either the
// release sees the sleeper or the sleeper's check sees the permit: the wake-up cannot fall between.
struct Semaphore::State {
  std::atomic<int> count;
  std::atomic<int> sleepers{0};

  bool try_take() noexcept {
    int now = count.load(std::memory_order_acquire);
    while (now > 0) {
      if (count.compare_exchange_weak(now, now - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  // Sleeps while the count is 0, at most `limit` when given; returns early on a wake-up, a signal or a spurious
  // return, which the caller tells apart by looking again.
  void sleep(const timespec* limit) noexcept {
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    ::syscall(SYS_futex, reinterpret_cast<int*>(&count), FUTEX_WAIT_PRIVATE, 0, limit, nullptr, 0);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
};

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word is the atomic's own int");

Semaphore::Semaphore(int permits) : state_(std::make_unique<State>()) { state_->count.store(permits); }

Semaphore::~Semaphore() = default;

void Semaphore::release(int permits) noexcept {
  state_->count.fetch_add(permits, std::memory_order_seq_cst);
  if (state_->sleepers.load(std::memory_order_seq_cst) > 0) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_->count), FUTEX_WAKE_PRIVATE, permits, nullptr, nullptr, 0);
  }
}

void Semaphore::acquire() noexcept {
  while (!state_->try_take()) state_->sleep(nullptr);
}

bool Semaphore::try_acquire_for(std::chrono::nanoseconds limit) noexcept {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (state_->try_take()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{.tv_sec = static_cast<time_t>(seconds.count()),
                        .tv_nsec = static_cast<long>((left - seconds).count())};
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

bool Semaphore::try_acquire_for(std::chrono::nanoseconds limit) noexcept {
  std::unique_lock lock(state_->mutex);
  if (!state_->woken.wait_for(lock, limit, [this] { return state_->count > 0; })) return false;
  --state_->count;
  return true;
}

#endif

}  // namespace halvane::process
