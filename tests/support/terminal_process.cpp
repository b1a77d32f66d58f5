#include "support/terminal_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace halvane::test {

namespace {

[[noreturn]] void fail_at_terminal(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

void terminal_check(int result, const char* what) {
  if (result != 0) fail_at_terminal(what, result);
}

void terminal_close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TerminalProcess::TerminalProcess(TerminalOptions options) {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail_at_terminal("openpty", errno);
  // Neither side may leak into this child or any other the test starts: the child opens the slave by its name.
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  std::array<char, 128> name{};
  if (::ptsname_r(master_, name.data(), name.size()) != 0) {
    const int error = errno;
    terminal_close_fd(master_);
    terminal_close_fd(slave_);
    fail_at_terminal("ptsname_r", error);
  }

  // In a session of its own, the child's first open of the terminal (without O_NOCTTY) makes it the session's
  // controlling terminal, with the child's group in the foreground: Ctrl-C typed there reaches it.
  posix_spawn_file_actions_t actions;
  terminal_check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  terminal_check(posix_spawn_file_actions_addopen(&actions, 0, name.data(), O_RDWR, 0), "addopen");
  terminal_check(posix_spawn_file_actions_adddup2(&actions, 0, 1), "adddup2");
  terminal_check(posix_spawn_file_actions_adddup2(&actions, 0, 2), "adddup2");
  if (!options.cwd.empty()) {
    terminal_check(posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str()), "addchdir");
  }

  const std::string program = options.program.string();
  const int spawned = spawn_child(pid_, options.program, options.args, options.env, actions, true);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    terminal_close_fd(master_);
    terminal_close_fd(slave_);
    fail_at_terminal("cannot start " + program, spawned);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  terminal_close_fd(master_);
  terminal_close_fd(slave_);
}

bool TerminalProcess::read_some(int timeout_ms) {
  pollfd watched{master_, POLLIN, 0};
  const int ready = ::poll(&watched, 1, timeout_ms);
  if (ready < 0 && errno != EINTR) fail_at_terminal("poll", errno);
  if (ready <= 0) return false;
  bool got_any = false;
  for (;;) {
    std::array<char, 4096> buffer;
    const ssize_t got = ::read(master_, buffer.data(), buffer.size());
    if (got > 0) {
      screen_.append(buffer.data(), static_cast<std::size_t>(got));
      got_any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got_any;  // EAGAIN: all read for now
  }
}

bool TerminalProcess::read_until(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (screen_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_some(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 100)));
  }
  return true;
}

void TerminalProcess::type(std::string_view keys) const {
  std::size_t sent = 0;
  while (sent < keys.size()) {
    const ssize_t wrote = ::write(master_, keys.data() + sent, keys.size() - sent);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
      fail_at_terminal("typing at the terminal", errno);
    }
  }
}

termios TerminalProcess::modes() const {
  termios modes{};
  if (::tcgetattr(master_, &modes) != 0) fail_at_terminal("tcgetattr", errno);
  return modes;
}

void TerminalProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

int TerminalProcess::wait(std::chrono::milliseconds limit) {
  const int status = reap(pid_, std::chrono::steady_clock::now() + limit, limit, [this] { read_some(5); });
  pid_ = -1;
  while (read_some(0)) {
  }
  return status;
}

}  // namespace halvane::test
