// Runs a program on a pseudo-terminal of its own, as a user at a terminal would: the child starts a new session
// whose controlling terminal is the terminal's slave side, which is also its standard input, output and error.
// The test plays the user at the master side: it reads what the program shows, types keys, looks at the
// terminal's modes and signals the program. Every read is bounded in time, so a program that shows nothing
// never hangs the test.
//
//   TerminalProcess enrol({.args = {"enrol"}, .env = env});
//   ASSERT_TRUE(enrol.read_until("Code: "));
//   EXPECT_FALSE(enrol.echoing());
//   enrol.type("ABCD-1234\n");
//   EXPECT_EQ(enrol.wait(), 0);
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/hub_process.h"

namespace halvane::test {

struct TerminalOptions {
  std::vector<std::string> args{};  // without the program name
  Environment env{};                // the child's whole environment (the sanitizers' options are added)
  std::filesystem::path program = halvane::test::hub_binary();
  std::filesystem::path cwd{};      // empty: the test's own
};

class TerminalProcess {
 public:
  explicit TerminalProcess(TerminalOptions options);
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;
  ~TerminalProcess();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }
  // Everything the terminal has shown so far, as the terminal wrote it (line ends as "\r\n").
  const std::string& screen() const { return screen_; }
  // Reads what the terminal shows until `text` has appeared on it (anywhere since the start), or `limit` passes.
  bool read_until(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Keys typed at the terminal, as they are ("\n" ends a line, "\x03" is Ctrl-C).
  void type(std::string_view keys) const;
  // The terminal's modes as the program last set them.
  termios modes() const;
  bool echoing() const { return (modes().c_lflag & ECHO) != 0; }
  void signal(int number) const;
  // Waits for the end, reading the terminal meanwhile (killing the child with SIGKILL at the limit, and failing
  // the test); answers the exit status, or 128 + the signal's number when a signal ended it.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  // Reads whatever the terminal shows within `timeout_ms`; answers whether anything came.
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  // Held open by the test too, so the terminal and its modes outlive the child and nothing it wrote is lost.
  int slave_ = -1;
  std::string screen_;
};

}  // namespace halvane::test
