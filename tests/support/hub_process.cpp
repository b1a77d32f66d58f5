#include "support/hub_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace halvane::test {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void check(int result, const char* what) {
  if (result != 0) fail(what, result);
}

void lf_line_ends(std::string& text) {
  std::string::size_type kept = 0;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
}

}  // namespace

std::filesystem::path windows_tools() {
  const char* folder = std::getenv("HALVANE_TEST_WINDOWS");
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

std::filesystem::path hub_program() {
  return windows_hub() ? windows_tools() / "hub" : std::filesystem::path(halvane::test::hub_binary());
}

int spawn_child(pid_t& pid, const std::filesystem::path& program, const std::vector<std::string>& args,
                const Environment& env, const posix_spawn_file_actions_t& actions, bool new_session) {
  // The test program ignores SIGPIPE; the child starts as a shell or a service manager would start it.
  posix_spawnattr_t attributes;
  check(posix_spawnattr_init(&attributes), "posix_spawnattr_init");
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  Environment whole = env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && !whole.count(name)) whole[name] = value;
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : whole) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts{program.string()};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const int spawned = posix_spawn(&pid, arg_texts.front().c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

Hub::Hub(HubOptions options)
    : input_(std::move(options.input)), windows_(windows_hub() && options.program == hub_program()) {
  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (!options.close_std_fds) {
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
      fail("pipe2", errno);
    }
  }

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  if (options.close_std_fds) {
    for (int fd = 0; fd <= 2; ++fd) check(posix_spawn_file_actions_addclose(&actions, fd), "addclose");
  } else {
    check(posix_spawn_file_actions_adddup2(&actions, in[0], 0), "adddup2");
    check(posix_spawn_file_actions_adddup2(&actions, out[1], 1), "adddup2");
    check(posix_spawn_file_actions_adddup2(&actions, err[1], 2), "adddup2");
  }
  if (!options.cwd.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str()), "addchdir");
  }

  const std::string program = options.program.string();
  // The Windows hub is a tree of wine processes: a session of its own lets the whole tree be ended at once.
  const int spawned = spawn_child(pid_, options.program, options.args, options.env, actions, windows_);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (spawned != 0) {
    pid_ = -1;
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    fail("cannot start " + program, spawned);
  }
  if (in_ >= 0) {
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    if (input_.empty()) close_fd(in_);
  }
}

Hub::~Hub() {
  if (pid_ > 0) {
    signal(SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Hub::signal(int number) const {
  if (pid_ <= 0) return;
  if (!windows_) {
    ::kill(pid_, number);
  } else if (number == SIGTERM || number == SIGINT) {
    ::kill(pid_, SIGINT);  // the stand-in passes it on as the wrapper does: a Ctrl+C sent to the hub's console
  } else {
    ::kill(-pid_, number);
  }
}

bool Hub::printed(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (out_read_.find(text) != std::string::npos) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd watched{out_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) fail("poll", errno);
    if (ready <= 0) continue;
    std::array<char, 8192> buffer;
    const ssize_t got = ::read(out_, buffer.data(), buffer.size());
    if (got > 0) {
      out_read_.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(out_);
    }
  }
}

HubResult Hub::wait(std::chrono::milliseconds limit) {
  HubResult result;
  result.out = std::move(out_read_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
    std::vector<pollfd> watched;
    if (in_ >= 0) watched.push_back({in_, POLLOUT, 0});
    if (out_ >= 0) watched.push_back({out_, POLLIN, 0});
    if (err_ >= 0) watched.push_back({err_, POLLIN, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ADD_FAILURE() << "the child did not end within " << limit.count() << " ms; killed";
      signal(SIGKILL);
      killed = true;
      close_fd(in_);
      continue;
    }
    const int ready = ::poll(watched.data(), watched.size(), killed ? 1000 : static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) fail("poll", errno);
    if (ready <= 0) {
      if (killed) break;  // a grandchild holds the pipes: give up on the rest
      continue;
    }
    for (const auto& entry : watched) {
      if (entry.revents == 0) continue;
      if (entry.fd == in_) {
        const ssize_t sent = ::write(in_, input_.data() + input_sent_, input_.size() - input_sent_);
        if (sent > 0) input_sent_ += static_cast<std::size_t>(sent);
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || input_sent_ == input_.size()) close_fd(in_);
        continue;
      }
      std::array<char, 8192> buffer;
      const ssize_t got = ::read(entry.fd, buffer.data(), buffer.size());
      std::string& sink = entry.fd == out_ ? result.out : result.err;
      if (got > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(entry.fd == out_ ? out_ : err_);
      }
    }
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);

  // With the standard descriptors closed there was nothing to drain: wait for the end itself.
  result.status = reap(
      pid_, deadline, limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, killed);
  pid_ = -1;
  if (windows_) {
    lf_line_ends(result.out);
    lf_line_ends(result.err);
  }
  return result;
}

int reap(pid_t pid, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit,
         const std::function<void()>& meanwhile, bool killed) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) fail("waitpid", errno);
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the child did not end within " << limit.count() << " ms; killed";
      ::kill(pid, SIGKILL);
      killed = true;
    }
    meanwhile();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

HubResult run_hub(HubOptions options, std::chrono::milliseconds limit) { return Hub(std::move(options)).wait(limit); }

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (!error) return;
  // A test may have taken the owner's permissions away; give them back and try again.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, error);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
  std::filesystem::remove_all(path_, error);
}

}  // namespace halvane::test
