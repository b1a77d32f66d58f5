// The semaphore on Linux: a futex, the word the sleepers wait on being the count's own.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "halvane/threads/futex_semaphore.h"
#include "halvane/threads/semaphore.h"
#include "halvane/time/span.h"

namespace halvane::threads {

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

}  // namespace halvane::threads
