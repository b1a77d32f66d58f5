#include "halvane/process/scheduling.h"

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
#include <sched.h>
#endif

namespace halvane::process {

void schedule_as_batch_work() noexcept {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  // Thread 0 is the calling thread. Leaving the ordinary class for the batch class needs no privilege.
  const sched_param ordinary{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &ordinary);
#endif
}

void leave_batch_work() noexcept {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  if (::sched_getscheduler(0) != SCHED_BATCH) return;
  const sched_param ordinary{};
  (void)::sched_setscheduler(0, SCHED_OTHER, &ordinary);
#endif
}

}  // namespace halvane::process
