// Tests of what the code does on a busy small machine. OnOneProcessor keeps the calling thread, and the threads it
// starts, on one processor it may run on while it lives. SharedProcessor also runs a thread that never rests on
// that processor, as something busy beside the hub would: threads started before keep their processors (a peer
// made first keeps its pace), threads the caller starts meanwhile share the one. Linux only; header-only.
#pragma once

#include <sched.h>

#include <atomic>
#include <thread>

namespace halvane::test {

class OnOneProcessor {
 public:
  OnOneProcessor() {
    ::sched_getaffinity(0, sizeof everywhere_, &everywhere_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &everywhere_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneProcessor() { ::sched_setaffinity(0, sizeof everywhere_, &everywhere_); }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;

 private:
  cpu_set_t everywhere_{};
};

class SharedProcessor {
 public:
  SharedProcessor()
      : spinner_([this] {
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~SharedProcessor() {
    stop_ = true;
    spinner_.join();
  }
  SharedProcessor(const SharedProcessor&) = delete;
  SharedProcessor& operator=(const SharedProcessor&) = delete;

 private:
  OnOneProcessor pinned_;  // first, so that the spinner starts on the one processor
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

}  // namespace halvane::test
