// SIGTERM and SIGINT, sent to a real process serving its loop, reach `stop` on the loop's thread every time
// and never end the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

class Probe {
 public:
  Probe() {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string program = std::string(HALVANE_TEST_TOOLS_DIR) + "/signal_probe";
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~Probe() {
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line the probe writes, or "" when none comes within five seconds.
  std::string next_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd wait_for{output_, POLLIN, 0};
      if (::poll(&wait_for, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void signal(int number) { ASSERT_EQ(::kill(pid_, number), 0); }
  bool alive() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Closes its input and waits for its end; its exit status, or -1 when it did not exit normally.
  int finish() {
    ::close(input_);
    input_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

TEST(StopSignals, EachTermAndIntCallsStopOnTheLoopAndTheProcessLivesOn) {
  Probe probe;
  ASSERT_EQ(probe.next_line(), "ready");
  for (int number : {SIGTERM, SIGTERM, SIGINT}) {
    probe.signal(number);
    EXPECT_EQ(probe.next_line(), "stop on-loop") << "signal " << number;
  }
  EXPECT_TRUE(probe.alive());
  EXPECT_EQ(probe.finish(), 0);
}

}  // namespace
