// How the hub's threads stand beside its event loop in the system's scheduler. Each thread calls these on itself;
// they never block and never fail (a system that refuses leaves the thread as it was).
#pragma once

namespace halvane::process {

// Marks the calling thread as throughput work: on Linux the batch class, whose threads run at their usual share
// but never take a processor from the thread running there when they wake. The event loop wakes a worker for each
// job, and Linux often wakes it on the loop's own processor; in the ordinary class it could then take that
// processor at once, and the loop, ready to run, waited milliseconds for the scheduler to move one of them.
// Other systems have no such class, and their threads stay as they are.
void schedule_as_batch_work() noexcept;

// Takes the calling thread out of the batch class, back to the ordinary one; a thread in any other class stays
// as it is. A thread starts in the class of the thread that started it, so one started by a worker's job (the
// media server's, started with the first URL a play asks for, and the connection threads it starts in turn)
// would otherwise serve its peers as throughput work, behind every other program on the machine.
void leave_batch_work() noexcept;

}  // namespace halvane::process
