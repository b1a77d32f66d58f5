// How a thread stands in the scheduler on POSIX systems other than Linux: they have no batch class and no way to
// keep a thread off one processor, so a thread stays as it is; signals are blocked as everywhere on POSIX.
#include <signal.h>

#include "halvane/threads/scheduling.h"

namespace halvane::threads {

void schedule_as_batch_work() noexcept {}

void leave_batch_work() noexcept {}

int current_processor() noexcept { return -1; }

void keep_off_processor(int) noexcept {}

void block_signals() noexcept {
  sigset_t all;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace halvane::threads
