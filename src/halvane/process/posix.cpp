// Children on POSIX: posix_spawn (never the searching posix_spawnp, so a file the system cannot run is never
// handed to a shell) and a pidfd that becomes readable when the child ends and reaps exactly that child. Child
// polls it with the output pipes; LoopChild has the event loop watch it. Also the line reader of children's
// output.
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
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvane/fs/files.h"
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

namespace asio = boost::asio;

struct LoopChild::State {
  State(async::Executor executor, int pidfd) : watcher(std::move(executor), pidfd) {}
  int pid = -1;
  asio::posix::stream_descriptor watcher;  // owns the pidfd
  std::optional<int> status;
  async::Event ended;
};

namespace {

// The program to execute: a name with "/" as it stands; a bare name searched on PATH for a file we may run
// (ENOENT when none is found), so that nothing is ever handed to a shell.
std::string resolve(const std::string& name) {
  if (name.empty()) raise_system_error(ENOENT, name);
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (fs::may_execute_as_real_user(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  raise_system_error(ENOENT, name);
}

// Reaps the child if it has ended; true when it is (now or before) reaped.
bool try_reap(LoopChild::State& state, bool wait) {
  if (state.status) return true;
  const int pidfd = state.watcher.native_handle();
  // The loop's watch makes the pidfd non-blocking, and waitid on such a pidfd never waits.
  if (wait) ::fcntl(pidfd, F_SETFL, ::fcntl(pidfd, F_GETFL) & ~O_NONBLOCK);
  siginfo_t info{};
  const int options = WEXITED | (wait ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && !wait) return false;  // still running
    state.status = -SIGKILL;  // reaped elsewhere: how it ended cannot be told
    state.ended.set();
    return true;
  }
  if (info.si_pid == 0) return false;
  state.status = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  state.ended.set();
  return true;
}

void watch(const std::shared_ptr<LoopChild::State>& state) {
  state->watcher.async_wait(asio::posix::descriptor_base::wait_read, [state](const boost::system::error_code& error) {
    if (error || state->status) return;
    if (!try_reap(*state, false)) watch(state);
  });
}

void add_redirect(posix_spawn_file_actions_t& actions, const Redirect& redirect, int target, Pipe* pipe,
                  bool child_reads) {
  switch (redirect.to) {
    case Redirect::To::null_device:
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
      break;
    case Redirect::To::pipe:
      posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe->read.get() : pipe->write.get(), target);
      break;
    case Redirect::To::descriptor:
      posix_spawn_file_actions_adddup2(&actions, redirect.descriptor, target);
      break;
  }
}

}  // namespace

LoopChild::LoopChild(async::Executor executor, const Spawn& spawn) {
  if (spawn.argv.empty()) raise_system_error(ENOENT);
  const std::string program = resolve(spawn.argv.front());
  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;
  if (spawn.in.to == Redirect::To::pipe) in_pipe = make_pipe();
  if (spawn.out.to == Redirect::To::pipe) out_pipe = make_pipe();
  if (spawn.err.to == Redirect::To::pipe) err_pipe = make_pipe();

  SpawnSetup setup;
  add_redirect(setup.actions, spawn.in, STDIN_FILENO, &in_pipe, true);
  add_redirect(setup.actions, spawn.out, STDOUT_FILENO, &out_pipe, false);
  add_redirect(setup.actions, spawn.err, STDERR_FILENO, &err_pipe, false);
  // Nothing else we hold open (the other end of a feed pipe, a fifo, sockets, the store) passes to the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // we ignore it; the child must die of a broken pipe as programs expect
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spawn.process_group) {
    posix_spawnattr_setpgroup(&setup.attributes, *spawn.process_group);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> words = spawn.argv;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<std::string> entries = spawn.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t child = -1;
  const int refused = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                    spawn.environment ? envp.data() : environ);
  if (refused != 0) raise_system_error(refused, refused == ENOENT || refused == EACCES ? spawn.argv.front() : "");
  // Not reaped yet, so the number cannot have passed to another process.
  const int pidfd = ::pidfd_open(child, 0);
  if (pidfd < 0) {
    const int failure = errno;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    raise_system_error(failure);
  }
  state_ = std::make_shared<State>(std::move(executor), pidfd);
  state_->pid = child;
  out_ = std::move(out_pipe.read);
  err_ = std::move(err_pipe.read);
  watch(state_);
}

LoopChild::~LoopChild() {
  if (!state_) return;
  if (!state_->status) {
    ::pidfd_send_signal(state_->watcher.native_handle(), SIGKILL, nullptr, 0);
    try_reap(*state_, true);
  }
  boost::system::error_code ignored;
  state_->watcher.cancel(ignored);
}

int LoopChild::pid() const noexcept { return state_->pid; }
Descriptor LoopChild::take_out() { return std::move(out_); }
Descriptor LoopChild::take_err() { return std::move(err_); }
bool LoopChild::ended() const { return state_->status.has_value(); }
std::optional<int> LoopChild::status() const { return state_->status; }

async::Awaitable<void> LoopChild::wait() {
  auto state = state_;
  co_await state->ended.wait();
}

async::Awaitable<bool> LoopChild::wait_for(double timeout_s) {
  auto state = state_;
  co_return co_await state->ended.wait_for(timeout_s);
}

async::Awaitable<void> LoopChild::wait_shielded() {
  auto state = state_;
  co_await async::wait_shielded(state->ended);
}

void LoopChild::kill() noexcept {
  if (!state_->status) ::pidfd_send_signal(state_->watcher.native_handle(), SIGKILL, nullptr, 0);
}

bool succeeds_in_child(const std::function<bool()>& job, std::chrono::duration<double> limit) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close_range(3, ~0U, 0);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    bool answer = false;
    try {
      answer = job();
    } catch (...) {
    }
    ::_exit(answer ? 0 : 1);
  }
  const int pidfd = ::pidfd_open(child, 0);
  if (pidfd >= 0) {
    pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
        break;
      }
      const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void kill_group(int process_group) noexcept {
  if (process_group > 0) ::killpg(process_group, SIGKILL);
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, feed);
    if (skipping_) {
      if (feed != std::string_view::npos) skipping_ = false;
    } else if (partial_.size() + piece.size() > LINE_LIMIT) {
      // Too long to deliver: drop it through its line feed, however it arrives.
      partial_.clear();
      skipping_ = feed == std::string_view::npos;
    } else {
      partial_.append(piece);
      if (feed != std::string_view::npos) lines.push_back(std::exchange(partial_, {}));
    }
    if (feed == std::string_view::npos) break;
    bytes.remove_prefix(feed + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (skipping_ || partial_.empty()) return std::nullopt;
  return std::exchange(partial_, {});
}

async::Awaitable<void> pump_lines(Descriptor stream, std::function<void(std::string)> on_line) {
  const auto executor = co_await asio::this_coro::executor;
  // The reader takes a number of its own, so that the two owners never close one number twice.
  const int own = ::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0);
  stream = Descriptor();
  if (own < 0) co_return;
  asio::posix::stream_descriptor reader(executor, own);
  LineSplitter splitter;
  std::array<char, 65536> buffer;
  for (;;) {
    async::throw_if_cancelled();
    auto [error, got] = co_await reader.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted) async::throw_if_cancelled();
      break;
    }
    for (auto& line : splitter.feed(std::string_view(buffer.data(), got))) on_line(std::move(line));
  }
  if (auto last = splitter.finish()) on_line(std::move(*last));
}

}  // namespace halvane::process
