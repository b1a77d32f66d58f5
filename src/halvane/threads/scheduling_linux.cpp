// How a thread stands in the scheduler on Linux: the batch class, a nice value and a slice of its own for the
// workers, and a worker kept off the event loop's processor.
#include "halvane/threads/scheduling.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace halvane::threads {

namespace {

// A worker's time slice: long beside the ordinary class's few milliseconds. A waking thread with a shorter slice
// takes the processor from the running one at once (Linux 6.12 and later; earlier kernels ignore it).
constexpr std::uint64_t WORKER_SLICE_NS = 20'000'000;
// How far a worker's nice value stands above the process's: a tenth of the loop's weight. A worker's long job (a
// plan read, milliseconds of processor) keeps going at its usual share beside other programs, but the loop, woken
// on the same processor, counts as far behind its due share and is run at once rather than after the worker has
// run on for most of its slice. On an idle machine the job runs as fast as ever.
constexpr int WORKER_NICE_ABOVE = 10;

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

void schedule_as_batch_work() noexcept {
  // None of it needs a privilege: raising the nice value, leaving the ordinary class for the batch class, a longer
  // slice. The nice value is set from the process's (its first thread's), not the calling thread's: a worker
  // started from another worker's job would otherwise stand a step above that one.
  errno = 0;
  const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  const bool known = errno == 0;
  const int nice = std::min(process_nice + WORKER_NICE_ABOVE, 19);
  if (known) {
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
  if (known) (void)::setpriority(PRIO_PROCESS, 0, nice);
}

void leave_batch_work() noexcept {
  if (::sched_getscheduler(0) == SCHED_BATCH) {
    // Its slice goes back to the ordinary one with the class.
    const sched_param ordinary{};
    (void)::sched_setscheduler(0, SCHED_OTHER, &ordinary);
  }
  // Back to the process's nice value (its first thread's), where the system lets a thread lower its own: with the
  // privilege, or under a nice limit that allows it. Elsewhere the thread keeps the workers' weight for good, so a
  // thread that must not (one serving speakers) is made by one that never raised its own.
  errno = 0;
  const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno == 0 && ::getpriority(PRIO_PROCESS, 0) != process_nice) {
    (void)::setpriority(PRIO_PROCESS, 0, process_nice);
  }
  cpu_set_t all;
  if (process_processors(all)) (void)::sched_setaffinity(0, sizeof all, &all);
  told = -1;
}

int current_processor() noexcept {
  return ::sched_getcpu();
}

void keep_off_processor(int processor) noexcept {
  if (processor < 0 || processor >= CPU_SETSIZE || processor == told) return;
  told = processor;
  cpu_set_t others;
  if (!process_processors(others) || !CPU_ISSET(processor, &others) || CPU_COUNT(&others) < 2) return;
  CPU_CLR(processor, &others);
  (void)::sched_setaffinity(0, sizeof others, &others);
}

void block_signals() noexcept {
  sigset_t all;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace halvane::threads
