// The end of a child where the system has no pidfd: a waiter thread of its own waits for that one child
// (waitid on its number, never on any child), and reaps it under the lock that kill() takes, so a signal never
// reaches a process that has taken the number of a child already reaped. The waiter then closes its end of a
// pipe, so our end reads as ended.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "halvane/fs/files.h"
#include "halvane/process/child_end.h"

namespace halvane::process::detail {
namespace {

Ending ending_of_status(int status) {
  if (WIFEXITED(status)) return Ending{.exit_status = WEXITSTATUS(status), .signal = std::nullopt};
  return Ending{.exit_status = std::nullopt, .signal = WTERMSIG(status)};
}

}  // namespace

struct ChildEnd::State {
  int pid = -1;
  fs::Descriptor ended;  // our end of the pipe: reads its end once the child is reaped
  std::mutex mutex;      // between the waiter's reaping and kill()
  std::optional<Ending> ending;
  std::thread waiter;
};

namespace {

void wait_for_child(ChildEnd::State& state, fs::Descriptor waiter_end) {
  // Waits for the end without reaping, so the number stays the child's while kill() may still use it; the
  // reaping then happens under kill()'s lock.
  siginfo_t info{};
  int seen = -1;
  while ((seen = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  std::unique_lock lock(state.mutex, std::defer_lock);
  // A system that refuses to wait without reaping gets the plain wait, outside the lock, so kill() never stalls.
  if (seen == 0) lock.lock();
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(state.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (!lock.owns_lock()) lock.lock();
  state.ending = reaped == state.pid ? ending_of_status(status) : Ending{};  // else reaped elsewhere
  lock.unlock();
  waiter_end = fs::Descriptor();
}

}  // namespace

ChildEnd::ChildEnd(int pid) : state_(std::make_unique<State>()) {
  state_->pid = pid;
  try {
    fs::PipeEnds pipe = fs::make_pipe();
    state_->ended = std::move(pipe.read);
    // The waiter takes no signal meant for the rest of the process.
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      state_->waiter = std::thread(wait_for_child, std::ref(*state_), std::move(pipe.write));
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  } catch (const std::system_error& error) {
    kill_and_reap(pid);
    fs::raise_system_error(error.code().value());
  } catch (...) {
    kill_and_reap(pid);
    throw;
  }
}

ChildEnd::~ChildEnd() {
  kill();
  if (state_->waiter.joinable()) state_->waiter.join();
}

int ChildEnd::descriptor() const noexcept { return state_->ended.get(); }

std::optional<Ending> ChildEnd::reap(bool wait) {
  if (wait && state_->waiter.joinable()) state_->waiter.join();
  std::lock_guard lock(state_->mutex);
  return state_->ending;
}

void ChildEnd::kill() noexcept { send_signal(SIGKILL); }

void ChildEnd::send_signal(int number) noexcept {
  std::lock_guard lock(state_->mutex);
  if (!state_->ending) ::kill(state_->pid, number);
}

}  // namespace halvane::process::detail
