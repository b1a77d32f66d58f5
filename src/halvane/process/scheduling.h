// How the hub's worker threads stand beside its event loop in the system's scheduler. A worker calls it on
// itself; it never blocks and never fails (a system that refuses leaves the thread as it was).
#pragma once

namespace halvane::process {

// Marks the calling thread as throughput work: on Linux the batch class, whose threads run at their usual share
// but never take a processor from the thread running there when they wake. The event loop wakes a worker for each
// job, and Linux often wakes it on the loop's own processor; in the ordinary class it could then take that
// processor at once, and the loop, ready to run, waited milliseconds for the scheduler to move one of them.
// Other systems have no such class, and their threads stay as they are.
void schedule_as_batch_work() noexcept;

}  // namespace halvane::process
