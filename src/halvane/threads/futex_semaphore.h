// Private to threads/: the steps of the futex semaphore, Linux's form of Semaphore (semaphore_linux.cpp), written over
// the system they run on, so that a test can take them one at a time, in every order two threads could take them.
#pragma once

#include <atomic>
#include <ctime>

namespace halvane::threads {

// The count is the futex word. A thread that finds it empty counts itself asleep and then sleeps only while the word
// still holds 0, which the kernel checks as it queues the thread; a release adds to the word and then wakes only when
// somebody counts as asleep. Both sides write before they read (sequentially consistent), so either the release sees
// the sleeper or the sleeper's check sees the permit: the wake-up cannot fall between.
//
// `System` gives the two words' type, `System::Word`, an atomic int (the futex word is its own int), and the futex's
// two calls: `System::wait(word, expected, limit)` sleeps while the word holds `expected`, at most `limit` when given,
// and may return early; `System::wake(word, count)` wakes up to `count` threads sleeping on the word.
template <class System>
class FutexSemaphore {
 public:
  explicit FutexSemaphore(int permits) noexcept : count_(permits) {}

  // Takes a permit when there is one.
  bool try_take() noexcept {
    int now = count_.load(std::memory_order_acquire);
    while (now > 0) {
      if (count_.compare_exchange_weak(now, now - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  // Sleeps while the count is 0, at most `limit` when given; returns early on a wake-up, a signal or a spurious
  // return, which the caller tells apart by looking again.
  void sleep(const timespec* limit) noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    System::wait(count_, 0, limit);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Adds `permits` and wakes as many sleepers.
  void give(int permits) noexcept {
    count_.fetch_add(permits, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) System::wake(count_, permits);
  }

 private:
  typename System::Word count_;
  typename System::Word sleepers_{0};
};

}  // namespace halvane::threads
