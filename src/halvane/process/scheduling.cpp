#include "halvane/process/scheduling.h"

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace halvane::process {

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
namespace {

// A worker's time slice: long beside the ordinary class's few milliseconds. A waking thread with a shorter slice
// takes the processor from the running one at once (Linux 6.12 and later; earlier kernels ignore it).
constexpr std::uint64_t WORKER_SLICE_NS = 20'000'000;

// The kernel's sched_attr, as sched_setattr(2) takes it (its first fields, which every kernel since 3.14 knows).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// The processors the thread that started the process may use: the process's own, however a worker narrowed its.
bool process_processors(cpu_set_t& set) { return ::sched_getaffinity(::getpid(), sizeof set, &set) == 0; }

thread_local int told = -1;  // the loop's processor this thread was last told of, or -1

}  // namespace
#endif

void schedule_as_batch_work() noexcept {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  // The nice value is passed as it is (lowering it would need a privilege). Leaving the ordinary class for the
  // batch class needs none, nor does a longer slice.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) {
    SchedAttr attributes{};
    attributes.size = sizeof attributes;
    attributes.sched_policy = SCHED_BATCH;
    attributes.sched_nice = nice;
    attributes.sched_runtime = WORKER_SLICE_NS;
    if (::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0) return;
  }
  // Thread 0 is the calling thread.
  const sched_param ordinary{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &ordinary);
#endif
}

void leave_batch_work() noexcept {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  if (::sched_getscheduler(0) == SCHED_BATCH) {
    // Its slice goes back to the ordinary one with the class.
    const sched_param ordinary{};
    (void)::sched_setscheduler(0, SCHED_OTHER, &ordinary);
  }
  cpu_set_t all;
  if (process_processors(all)) (void)::sched_setaffinity(0, sizeof all, &all);
  told = -1;
#endif
}

int current_processor() noexcept {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  return ::sched_getcpu();
#else
  return -1;
#endif
}

void keep_off_processor(int processor) noexcept {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  if (processor < 0 || processor >= CPU_SETSIZE || processor == told) return;
  told = processor;
  cpu_set_t others;
  if (!process_processors(others) || !CPU_ISSET(processor, &others) || CPU_COUNT(&others) < 2) return;
  CPU_CLR(processor, &others);
  (void)::sched_setaffinity(0, sizeof others, &others);
#else
  (void)processor;
#endif
}

void block_signals() noexcept {
#if !defined(_WIN32)
  sigset_t all;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
}

}  // namespace halvane::process
