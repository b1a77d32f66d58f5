// Children on POSIX: posix_spawn (never the searching posix_spawnp, so a file the system cannot run is never
// handed to a shell) and the child's end (child_end.h), a descriptor that becomes readable when the child ends,
// with the reaping of exactly that child. Child polls it with the output pipes; LoopChild has the event loop
// watch it. Also the loop's stream over a pipe end and this process's environment.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "halvane/fs/files.h"
#include "halvane/process/child_end.h"
#include "halvane/process/loop_child.h"
#include "halvane/process/process.h"
#include "halvane/process/stream.h"

extern char** environ;

namespace halvane::process {
namespace {

using halvane::fs::Descriptor;
using halvane::fs::raise_system_error;
using Pipe = halvane::fs::PipeEnds;
using halvane::fs::make_pipe;

// The spawn's file actions and attributes, released on every way out. Every child starts with what all of them
// share: no descriptor of ours but the streams its file actions give it, every signal at its default that we
// handle or ignore, and none blocked. apply() ends the setup, after the streams' actions, just before the spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Handled signals go back to their defaults at exec by themselves; the one we ignore, and any we hold back,
    // must be given back explicitly: the child must die of a broken pipe as programs expect.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void apply() {
    // Nothing we hold open (a lock file, sockets, the store, the other end of a feed pipe) passes to the child.
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only what the file actions give stays open
#else
    // The last action, once the streams have been given their descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_setflags(&attributes, flags);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
};

// Reads what is there, into `kept` when one is given, else drops it; closes the stream at its end or on a failed
// read.
void read_some(Descriptor& stream, std::string* kept) {
  std::array<char, 4096> read;
  const ssize_t got = ::read(stream.get(), read.data(), read.size());
  if (got > 0 && kept != nullptr) kept->append(read.data(), static_cast<std::size_t>(got));
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) stream = Descriptor();
}

}  // namespace

Child::Child(const Command& command) {
  Pipe out;
  Pipe err;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (command.quiet) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    out = make_pipe();
    err = make_pipe();
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
  }
  setup.apply();

  std::string program = command.program.string();
  std::vector<std::string> words{program};
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t child = -1;
  const int refused = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (refused != 0) raise_system_error(refused);
  end_ = std::make_unique<detail::ChildEnd>(child);
  pid_ = child;
  out_ = std::move(out.read);
  err_ = std::move(err.read);
}

Child::~Child() = default;  // the child's end kills and reaps a child still running

std::optional<Ending> Child::drain_until_ended(time::Span limit, std::string* output) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = time::deadline_after(limit);
  for (;;) {
    if (ending_ && !out_.valid() && !err_.valid()) return ending_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    std::array<pollfd, 3> watched{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0},
                                  pollfd{ending_ ? -1 : end_->descriptor(), POLLIN, 0}};
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (watched[0].revents != 0) read_some(out_, output);
    if (watched[1].revents != 0) read_some(err_, nullptr);
    if (watched[2].revents != 0) ending_ = end_->reap(false);
  }
}

void Child::kill() {
  if (ending_) return;
  end_->kill();
  ending_ = end_->reap(true);
}

void Child::terminate() {
  if (!ending_) end_->send_signal(SIGTERM);
}

namespace asio = boost::asio;

namespace {

// Reaps the child if it has ended; true when it is (now or before) reaped.
bool try_reap(LoopChild::State& state, bool wait) {
  if (state.status) return true;
  const std::optional<Ending> ending = state.end.reap(wait);
  if (!ending) return false;
  // Reaped elsewhere, how it ended cannot be told: taken as killed.
  state.status = ending->exit_status ? *ending->exit_status : -ending->signal.value_or(SIGKILL);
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
  const std::string program = detail::program_to_run(spawn.argv.front()).string();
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
  if (spawn.process_group) {
    posix_spawnattr_setpgroup(&setup.attributes, *spawn.process_group);
    setup.flags |= POSIX_SPAWN_SETPGROUP;
  }
  setup.apply();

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
  auto state = std::make_shared<State>(std::move(executor), child);
  // The watch takes a number of its own, so that the two owners never close one number twice.
  const int watched = ::fcntl(state->end.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) raise_system_error(errno);  // the state's end kills and reaps the child
  state->watcher.assign(watched);
  state->pid = child;
  state_ = std::move(state);
  out_ = std::move(out_pipe.read);
  err_ = std::move(err_pipe.read);
  watch(state_);
}

LoopChild::~LoopChild() {
  if (!state_) return;
  if (!state_->status) {
    state_->end.kill();
    try_reap(*state_, true);
  }
  boost::system::error_code ignored;
  state_->watcher.cancel(ignored);
}

void LoopChild::kill() noexcept {
  if (!state_->status) state_->end.kill();
}

namespace {

// In a forked child: closes every descriptor above the standard streams.
void close_inherited_descriptors() noexcept {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
#else
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int last = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536;
  for (int fd = STDERR_FILENO + 1; fd < last; ++fd) ::close(fd);
#endif
}

}  // namespace

bool succeeds_in_child(const std::function<bool()>& job, time::Span limit) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    close_inherited_descriptors();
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
  std::optional<detail::ChildEnd> end;
  try {
    end.emplace(child);
  } catch (const fs::SystemError&) {
    return false;  // killed and reaped already
  }
  pollfd ended{.fd = end->descriptor(), .events = POLLIN, .revents = 0};
  const auto deadline = time::deadline_after(limit);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end->kill();
      break;
    }
    const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  const std::optional<Ending> ending = end->reap(true);
  return ending && ending->exit_status == 0;
}

void detail::kill_and_reap(int pid) noexcept {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void kill_group(int process_group) noexcept {
  if (process_group > 0) ::killpg(process_group, SIGKILL);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  // With no PATH at all, the folders a shell searches then.
  const char* search = std::getenv("PATH");
  return find_on_path(name, search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin");
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

detail::Stream detail::own_stream(const async::Executor& executor, fs::Descriptor end,
                                  boost::system::error_code& error) {
  Stream stream(executor);
  const int own = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    error.assign(errno, boost::system::system_category());
    return stream;
  }
  stream.assign(own, error);
  return stream;
}

}  // namespace halvane::process
