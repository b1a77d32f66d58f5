// MemoryReturn hands freed memory back to the system once the hub's parts have stopped freeing for a moment,
// rather than each time one of them has just freed a lot. Handing back (platform::return_freed_memory) holds the
// allocator's locks for milliseconds, and the event loop, allocating meanwhile, waits on them; and taking one
// plan makes several parts free megabytes within moments of each other. So a part only asks, and the asks of a
// busy stretch come to one hand-back: each ask moves it to a quiet delay (a second) after itself, and when the
// delay passes with no newer ask, one hand-back runs on a worker (async::offload), never on the loop. Asks while
// one runs leave exactly one more to follow it, a quiet delay after the last of them.
//
// One per run, made by the app's wiring, which hands it to the parts that ask and awaits close() once they have
// stopped, before destroying it. Lives on one event loop: ask() and close() are called on that loop's thread.
// ask() never blocks and never fails. The hand-back's answer (whether any pages went back) is not kept; it must
// not throw (the system's never does).
#pragma once

#include <functional>

#include "halvane/async/async.h"

namespace halvane_agent {

struct MemoryReturnOptions {
  double quiet_s = 1.0;                          // how long no part has asked before memory goes back
  std::function<bool()> trim{};                  // the hand-back, run on a worker; empty: the platform's
  const halvane::async::Clock* clock = nullptr;  // measures the quiet delay; null: the system's
  halvane::async::Sleep sleep{};                 // waits it out; empty: the loop's own timer
};

class MemoryReturn {
 public:
  using Options = MemoryReturnOptions;

  // Starts nothing: the first ask starts the task ("return-memory") that waits and hands back. `loop` is the
  // executor of the event loop the asks come from; the clock must outlive the object.
  explicit MemoryReturn(halvane::async::Executor loop, Options options = {});
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // Memory was just freed: it goes back a quiet delay after the last ask. Does nothing once closed.
  void ask();
  // Memory was just freed and the next step will need as much again (a plan's acknowledgement rewrites its
  // row): it goes back now, on a worker, and the call ends once it has. Its caller awaits it, so close() has
  // none of it to wait for once the parts have stopped. Does nothing once closed.
  halvane::async::Awaitable<void> now();
  // Drops a hand-back that still waits for its delay and waits for the end of one that runs, so that no task
  // and no worker job is left behind; later asks do nothing. Any number of times.
  halvane::async::Awaitable<void> close();

 private:
  halvane::async::Awaitable<void> hand_back();

  Options options_;
  const halvane::async::Clock& clock_;
  halvane::async::TaskSet tasks_;
  double asked_at_ = 0;   // the clock's monotonic time of the last ask
  bool asked_ = false;    // an ask came since the task last began a hand-back
  bool waiting_ = false;  // the task is under way and will see a new ask
  bool closed_ = false;
};

}  // namespace halvane_agent
