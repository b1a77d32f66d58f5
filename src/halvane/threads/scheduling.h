// How the hub's threads stand beside its event loop in the system's scheduler. Each thread calls these on itself;
// they never block and never fail (a system that refuses leaves the thread as it was).
#pragma once

namespace halvane::threads {

// Marks the calling thread as throughput work: on Linux the batch class, whose threads never take a processor from
// the thread running there when they wake, a nice value above the process's (a tenth of the event loop's weight),
// and, where the system lets a thread ask for it, a long time slice, so that a thread of the ordinary class that
// wakes (the event loop) takes the processor from it at once rather than when its slice runs out. The event loop wakes a worker for each job, and
// Linux often wakes it on the loop's own processor; in the ordinary class it could then take that processor at
// once, and the loop, ready to run, waited milliseconds for the scheduler to move one of them. Other systems have
// no such class, and their threads stay as they are.
void schedule_as_batch_work() noexcept;

// Takes the calling thread out of what schedule_as_batch_work and keep_off_processor gave the thread that started
// it: back to the ordinary class (a thread in any other class stays as it is), to the process's nice value where
// the system lets it lower its own, and to every processor the process may use. A thread starts with the class, the
// nice value and the processors of the thread that started it, so one started by a worker's job would otherwise
// serve its peers as throughput work, behind every other program on the machine. Without the privilege to lower a
// nice value the thread keeps the worker's: a thread that must serve at the process's weight is made by one that
// never left it.
void leave_batch_work() noexcept;

// The processor the calling thread runs on now, or -1 where the system does not say. Cheap enough to ask at
// every hand-over of work.
int current_processor() noexcept;

// Keeps the calling thread (a worker) off `processor`, the one the event loop ran on when it last handed work
// over, for as long as the process may use another: woken there, the worker would wait for the loop or, once the
// loop's slice ran out, take the processor from it, while another processor idled. Changes the thread's
// processors only when `processor` is not the one it keeps off already; -1 or a process with one processor leaves
// the thread as it is.
void keep_off_processor(int processor) noexcept;

// Blocks, for the calling thread (a worker), every signal a thread can block: the hub takes its stop signals on its
// event loop, and a signal handled on a worker would break off the system call it is in (a file write, a wait)
// with EINTR. Where there are no such signals (Windows), nothing changes.
void block_signals() noexcept;

}  // namespace halvane::threads
