// Work a person waits for at a prompt (a command's look at the store), handed to worker threads at the process's
// own weight: offload()'s threads are throughput work (process::schedule_as_batch_work), each job kept off the
// processor of the loop that handed it over, which suits the running hub's background work but leaves a person
// waiting behind every other program on the machine.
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

// As offload(fn), on the at-hand pool: at most two threads, made at the first call.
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
