// Child on POSIX: posix_spawn (never the searching posix_spawnp, so a file the system cannot run is never handed
// to a shell), a pidfd that becomes readable when the child ends and reaps exactly that child, and poll over it
// and the output pipes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage; the wrapper is harmless where the header says so itself.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "halvane/process/process.h"

extern char** environ;

namespace halvane::process {
namespace {

using halvane::fs::Descriptor;
using halvane::fs::raise_system_error;

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) raise_system_error(errno);
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

// The spawn's file actions and attributes, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Reads what is there and drops it; closes the stream at its end or on a failed read.
void drop_some(Descriptor& stream) {
  std::array<char, 4096> dropped;
  const ssize_t got = ::read(stream.get(), dropped.data(), dropped.size());
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) stream = Descriptor();
}

}  // namespace

Child::Child(const Command& command) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
  // Nothing we hold open (a lock file, sockets, the store) may pass to the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Handled signals go back to their defaults at exec by themselves; the one we ignore, and any we hold back,
  // must be given back explicitly.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = command.program.string();
  std::vector<std::string> words{program};
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t child = -1;
  const int refused = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (refused != 0) raise_system_error(refused);
  pid_ = child;
  // The child is not reaped yet, so its number cannot have passed to another process.
  exit_ = Descriptor(::pidfd_open(child, 0));
  if (!exit_.valid()) {
    const int failure = errno;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    raise_system_error(failure);
  }
  out_ = std::move(out.read);
  err_ = std::move(err.read);
}

Child::~Child() { kill(); }

bool Child::reap(bool wait) {
  siginfo_t info{};
  const int options = WEXITED | (wait ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(exit_.get()), &info, options) == 0) break;
    if (errno == EINTR) continue;
    ending_ = Ending{};  // reaped elsewhere: how it ended cannot be told
    return true;
  }
  if (info.si_pid == 0) return false;  // still running
  if (info.si_code == CLD_EXITED) {
    ending_ = Ending{.exit_status = info.si_status, .signal = std::nullopt};
  } else {
    ending_ = Ending{.exit_status = std::nullopt, .signal = info.si_status};
  }
  return true;
}

std::optional<Ending> Child::drain_until_ended(std::chrono::duration<double> limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  for (;;) {
    if (ending_ && !out_.valid() && !err_.valid()) return ending_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    std::array<pollfd, 3> watched{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0},
                                  pollfd{ending_ ? -1 : exit_.get(), POLLIN, 0}};
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (watched[0].revents != 0) drop_some(out_);
    if (watched[1].revents != 0) drop_some(err_);
    if (watched[2].revents != 0) reap(false);
  }
}

void Child::kill() {
  if (pid_ < 0 || ending_) return;
  ::pidfd_send_signal(exit_.get(), SIGKILL, nullptr, 0);
  reap(true);
}

std::optional<Ending> run_dropping_output(const Command& command, std::chrono::duration<double> limit) {
  Child child(command);
  std::optional<Ending> ending = child.drain_until_ended(limit);
  if (!ending) child.kill();
  return ending;
}

void name_this_thread(const char* name) noexcept {
  char cut[16] = {};
  for (std::size_t at = 0; at + 1 < sizeof cut && name[at] != '\0'; ++at) cut[at] = name[at];
  ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace halvane::process
