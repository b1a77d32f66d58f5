// A count of permits that threads take one at a time, sleeping while there are none: the wake-up beneath the worker
// pools and the loopback sender's decoding thread. Giving permits never blocks and wakes one sleeper per permit, and
// a permit given while a thread is on its way to sleep is never lost: the thread finds it, or is woken for it.
//
// The C++ library's own atomic wait and counting semaphore cannot carry this everywhere the hub builds: where the
// library has no futex beneath them (MinGW-w64's, for the Windows hub), a wait compares the count and only then
// sleeps on a shared condition variable, without comparing again under its mutex, and a notify that falls between
// the two is lost, so a worker sleeps through the job it was handed. So each system gets the wait it can trust: a
// futex on Linux, the system's semaphore on Windows, and elsewhere a mutex and condition variable whose count is
// read under the mutex (semaphore_linux.cpp, semaphore_portable.cpp, semaphore_windows.cpp).
#pragma once

#include <chrono>
#include <memory>

namespace halvane::threads {

class Semaphore {
 public:
  // Raises SystemError when the system will not make one (Windows, out of resources).
  explicit Semaphore(int permits = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds `permits` (at least one) and wakes as many sleepers. From any thread.
  void release(int permits = 1) noexcept;
  // Takes one permit, sleeping until there is one.
  void acquire() noexcept;
  // Takes one permit if one comes within `limit`; false when none did.
  bool try_acquire_for(std::chrono::nanoseconds limit) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvane::threads
