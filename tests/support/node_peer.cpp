#include "support/node_peer.h"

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
#include <sstream>

#include <gtest/gtest.h>

#include "support/hub_process.h"

extern char** environ;

namespace halvane::test {

namespace {

// This process's environment: the peer finds node's own files through it.
Environment our_environment() {
  Environment out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) out[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return out;
}

}  // namespace

std::filesystem::path program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream entries(path != nullptr ? path : "/usr/bin:/bin");
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    auto candidate = std::filesystem::path(entry) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << name << " is not on PATH";
  return name;
}

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args, std::string_view ready)
    : script_(script) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make the pipes for " << script << ": " << std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    closed_ = true;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> arguments{(std::filesystem::path(HALVANE_SOURCE_DIR) / "tests" / "peers" / script).string()};
  arguments.insert(arguments.end(), args.begin(), args.end());
  // A session of its own makes the peer the leader of a process group that ends whole.
  const int spawned = spawn_child(pid_, program_on_path("node"), arguments, our_environment(), actions, true);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    closed_ = true;
    ADD_FAILURE() << "cannot start " << script << ": " << std::strerror(spawned);
    return;
  }
  reader_ = std::thread([this, out = out[0], err = err[0]] { read_streams(out, err); });
  if (ready.empty()) return;

  std::unique_lock lock(mutex_);
  const bool came = changed_.wait_for(lock, std::chrono::seconds(15), [&] {
    const auto found = out_.find(ready);
    const auto line_end = found == std::string::npos ? found : out_.find('\n', found);
    if (line_end != std::string::npos) {
      const auto line_start = out_.rfind('\n', found);
      const auto start = line_start == std::string::npos ? 0 : line_start + 1;
      ready_line_ = out_.substr(start, line_end - start);
      ready_end_ = line_end + 1;
      return true;
    }
    return closed_;
  });
  if (!came || ready_line_.empty()) {
    ADD_FAILURE() << script << " did not say it was ready (is tests/peers/node_modules there?): " << err_;
  }
}

NodePeer::~NodePeer() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  end();
}

bool NodePeer::finished() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string NodePeer::output(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return closed_; })) {
      ADD_FAILURE() << script_ << " did not end within " << limit.count() << " ms; killed";
    }
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // nothing is left of a peer that ended, but what it started may be
  const pid_t pid = pid_;
  const int status = [&] {
    int raw = 0;
    if (pid > 0) ::waitpid(pid, &raw, 0);
    pid_ = -1;
    return raw;
  }();
  end();
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << script_ << " failed (is tests/peers/node_modules there?): " << err_;
  return out_.substr(ready_end_);
}

void NodePeer::read_streams(int out, int err) {
  std::array<char, 8192> buffer;
  while (out >= 0 || err >= 0) {
    std::vector<pollfd> watched;
    if (out >= 0) watched.push_back({out, POLLIN, 0});
    if (err >= 0) watched.push_back({err, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto& entry : watched) {
      if (entry.revents == 0) continue;
      const ssize_t got = ::read(entry.fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      int& stream = entry.fd == out ? out : err;
      std::lock_guard lock(mutex_);
      if (got > 0) {
        (entry.fd == out ? out_ : err_).append(buffer.data(), static_cast<std::size_t>(got));
      } else {
        ::close(stream);
        stream = -1;
      }
      changed_.notify_all();
    }
  }
  for (int fd : {out, err}) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void NodePeer::end() {
  if (reader_.joinable()) reader_.join();
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace halvane::test
