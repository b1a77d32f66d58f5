// The end of a child through its pidfd: readable once the child has ended, and a handle that signals and reaps
// exactly that child even after its number could have passed to another process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

// glibc 2.36 declares these without C linkage; the wrapper is harmless where the header says so itself.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>

#include "halvane/fs/durable.h"
#include "halvane/process/child_end.h"

namespace halvane::process::detail {

struct ChildEnd::State {
  fs::Descriptor pidfd;
  std::optional<Ending> ending;
};

ChildEnd::ChildEnd(int pid) : state_(std::make_unique<State>()) {
  // The child is not reaped yet, so its number cannot have passed to another process.
  state_->pidfd = fs::Descriptor(::pidfd_open(pid, 0));
  if (!state_->pidfd.valid()) {
    const int failure = errno;
    kill_and_reap(pid);
    fs::raise_system_error(failure);
  }
}

ChildEnd::~ChildEnd() {
  if (state_->ending) return;
  kill();
  reap(true);
}

int ChildEnd::descriptor() const noexcept { return state_->pidfd.get(); }

std::optional<Ending> ChildEnd::reap(bool wait) {
  if (state_->ending) return state_->ending;
  const int pidfd = state_->pidfd.get();
  // An event loop's watch makes the pidfd non-blocking, and waitid on such a pidfd never waits.
  if (wait) ::fcntl(pidfd, F_SETFL, ::fcntl(pidfd, F_GETFL) & ~O_NONBLOCK);
  siginfo_t info{};
  const int options = WEXITED | (wait ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && !wait) return std::nullopt;  // still running
    state_->ending = Ending{};                          // reaped elsewhere
    return state_->ending;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  if (info.si_code == CLD_EXITED) {
    state_->ending = Ending{.exit_status = info.si_status, .signal = std::nullopt};
  } else {
    state_->ending = Ending{.exit_status = std::nullopt, .signal = info.si_status};
  }
  return state_->ending;
}

void ChildEnd::kill() noexcept { send_signal(SIGKILL); }

void ChildEnd::send_signal(int number) noexcept {
  if (!state_->ending) ::pidfd_send_signal(state_->pidfd.get(), number, nullptr, 0);
}

}  // namespace halvane::process::detail
