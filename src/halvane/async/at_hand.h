// Work someone waits for, handed to worker threads at the process's own weight: a person at a prompt (a command's
// look at the store), or, in the running hub, a due moment's way to its play (the firer's journal and its sound's
// record and address), which nothing else of the hub's hands here. offload()'s threads are throughput work
// (process::schedule_as_batch_work), each job kept off the processor of the loop that handed it over, which suits
// the running hub's background work but leaves whoever waits behind every other program on the machine.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "halvane/async/async.h"

namespace halvane::async {

namespace detail {
// Queues a job on the at-hand pool, whose threads stay in the ordinary class at the process's nice value and run
// wherever the system puts them; `then` runs after it on the same worker, as run_on's does.
void run_at_hand(std::function<void()> job, std::function<void()> then);
}  // namespace detail

// As offload(fn), on the at-hand pool: at most two threads, made at the first call (a command waits for one job at a
// time; a moment's way to its play takes one, and a second moment due with it the other).
template <class F>
Awaitable<std::invoke_result_t<F&>> offload_at_hand(F fn) {
  auto job = std::make_shared<detail::Job<F>>(std::move(fn));
  detail::run_at_hand([job] { job->run(); }, [job] { job->finished.set(); });
  // The job's captures may point into the awaiting frame, so the frame waits for the job whatever happens.
  co_await wait_shielded(job->finished);
  throw_if_cancelled();
  co_return job->take();
}

}  // namespace halvane::async
