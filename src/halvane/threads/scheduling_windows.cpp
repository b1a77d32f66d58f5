// How a thread stands in the scheduler on Windows: the hub's threads stay as the system starts them, and a
// process's console events come to a thread of the system's own, so there are no signals to block.
#include "halvane/threads/scheduling.h"

namespace halvane::threads {

void schedule_as_batch_work() noexcept {}

void leave_batch_work() noexcept {}

int current_processor() noexcept { return -1; }

void keep_off_processor(int) noexcept {}

void block_signals() noexcept {}

}  // namespace halvane::threads
