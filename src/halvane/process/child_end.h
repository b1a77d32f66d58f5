// How the process layer learns that one child of ours has ended, and reaps exactly that child, never through
// waitpid(-1), which would take the statuses of other parts' children. The end shows as a descriptor that becomes
// readable, for poll() or the event loop. On Linux it is the child's pidfd (child_end_linux.cpp); elsewhere a
// waiter thread per child waits for that child alone and closes a pipe once it has reaped it
// (child_end_portable.cpp). Private to process/; the owner uses it from one thread at a time.
#pragma once

#include <memory>
#include <optional>

#include "halvane/process/process.h"

namespace halvane::process::detail {

class ChildEnd {
 public:
  // Takes charge of `pid`, a child of ours not yet reaped. Raises fs::SystemError when it cannot; the child has
  // then been killed and reaped.
  explicit ChildEnd(int pid);
  // A child still running is killed and reaped.
  ~ChildEnd();
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;

  // Readable once the child has ended and can be reaped; owned here.
  int descriptor() const noexcept;
  // How it ended, once reaped (now or before); null while it runs. With `wait`, blocks until it has ended. An
  // Ending with neither field: it was reaped by someone else, and how it ended cannot be told.
  std::optional<Ending> reap(bool wait);
  // SIGKILL to the child, unless it was reaped already: never to a process that has since taken its number.
  void kill() noexcept;
  // The same with another signal.
  void send_signal(int number) noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// SIGKILL to `pid` and a wait for exactly that child, for a child that could not be taken charge of.
void kill_and_reap(int pid) noexcept;

}  // namespace halvane::process::detail
