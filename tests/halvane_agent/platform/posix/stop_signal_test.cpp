// SIGTERM and SIGINT, sent to a real process serving its loop, reach `stop` on the loop's thread every time,
// never end the process, and never interrupt what another thread is blocked in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane_agent/platform/linux.h"
#include "support/build_paths.h"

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
    std::string program = halvane::test::test_tools_dir() + "/signal_probe";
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

namespace {

TEST(StopSignals, ASignalOnAWorkerThreadDoesNotInterruptItsBlockingCall) {
  halvane::async::Loop loop;
  int stops = 0;
  halvane_agent::platform::LinuxPlatform platform;
  platform.on_stop(loop, [&] { ++stops; });

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  std::atomic<bool> reading{false};
  ssize_t result = 0;
  int error = 0;
  std::thread worker([&] {
    char byte = 0;
    reading = true;
    result = ::read(pipe_ends[0], &byte, 1);
    error = errno;
  });
  while (!reading) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::pthread_kill(worker.native_handle(), SIGTERM), 0);
  // The loop runs an internal completion of its own before the stop; run until the stop or five seconds.
  for (int round = 0; round < 50 && stops == 0; ++round) loop.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stops, 1);
  ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
  worker.join();
  EXPECT_EQ(result, 1) << "errno " << error;
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
