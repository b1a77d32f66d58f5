#include "halvane/process/process.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/hub_process.h"

namespace halvane::process {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script) { return Command{.program = "/bin/sh", .arguments = {"-c", script}}; }

TEST(RunDroppingOutput, AnswersHowTheChildEnded) {
  struct Case {
    std::string script;
    Ending ending;
  };
  const Case cases[] = {
      {"exit 0", {.exit_status = 0, .signal = std::nullopt}},
      {"exit 3", {.exit_status = 3, .signal = std::nullopt}},
      {"kill -KILL $$", {.exit_status = std::nullopt, .signal = SIGKILL}},
      // More than a pipe holds on both streams: it ends only if both are read while it runs.
      {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 4", {.exit_status = 4, .signal = std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_dropping_output(shell(c.script), 10s), c.ending) << c.script;
}

TEST(RunDroppingOutput, KillsAndReapsAChildStillRunningAtTheLimit) {
  halvane_test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_dropping_output(shell("echo $$ > " + pid_file.string() + "; exec sleep 30"), 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t pid = std::stoi(halvane_test::slurp(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped: not even a zombie answers
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunDroppingOutput, TheChildHoldsBackNoSignalThatWeHeld) {
  halvane_test::TempDir dir;
  const auto mask = dir.path() / "mask";
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  const auto ended = run_dropping_output(shell("grep SigBlk /proc/$$/status > " + mask.string()), 10s);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(ended, (Ending{.exit_status = 0, .signal = std::nullopt}));
  EXPECT_EQ(halvane_test::slurp(mask), "SigBlk:\t0000000000000000\n");
}

TEST(RunDroppingOutput, AProgramThatCannotStartRaisesTheSystemsReason) {
  halvane_test::TempDir dir;
  try {
    run_dropping_output(Command{.program = dir.path() / "missing", .arguments = {}}, 1s);
    FAIL() << "a missing program must not start";
  } catch (const halvane::fs::SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
}

}  // namespace
}  // namespace halvane::process
