#include "halvane/process/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "halvane/fs/files.h"
#include "support/async_test.h"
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
  halvane::test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_dropping_output(shell("echo $$ > " + pid_file.string() + "; exec sleep 30"), 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t pid = std::stoi(halvane::test::slurp(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped: not even a zombie answers
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunDroppingOutput, TheChildHoldsBackNoSignalThatWeHeld) {
  halvane::test::TempDir dir;
  const auto mask = dir.path() / "mask";
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  // The program the child becomes reads its own mask: the shell, were it asked, blocks every signal for a moment
  // each time it starts a program, and a program reading the shell's mask in that moment sees them all held.
  const auto ended = run_dropping_output(shell("exec grep SigBlk /proc/self/status > " + mask.string()), 10s);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(ended, (Ending{.exit_status = 0, .signal = std::nullopt}));
  EXPECT_EQ(halvane::test::slurp(mask), "SigBlk:\t0000000000000000\n");
}

TEST(RunDroppingOutput, AProgramThatCannotStartRaisesTheSystemsReason) {
  halvane::test::TempDir dir;
  try {
    run_dropping_output(Command{.program = dir.path() / "missing", .arguments = {}}, 1s);
    FAIL() << "a missing program must not start";
  } catch (const halvane::fs::SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
}

// A program is looked for as a shell looks for it: a folder, or a file nobody may run, by its name is passed by.
TEST(RunReadingOutput, KeepsStandardOutputAloneFromStartToEnd) {
  struct Case {
    std::string script;
    std::optional<RunOutput> run;
  };
  const std::string much(200000, 'x');
  const Case cases[] = {
      {"printf 'a\\377b'; echo err >&2; exit 3", RunOutput{{.exit_status = 3, .signal = std::nullopt}, "a\377b"}},
      // More than a pipe holds on both streams, the output last: all of it, and only it.
      {"head -c 1048576 /dev/zero >&2; head -c 200000 /dev/zero | tr '\\0' x",
       RunOutput{{.exit_status = 0, .signal = std::nullopt}, much}},
      {"echo partial; kill -KILL $$", RunOutput{{.exit_status = std::nullopt, .signal = SIGKILL}, "partial\n"}},
      // It reads the null device, not our standard input.
      {"cat", RunOutput{{.exit_status = 0, .signal = std::nullopt}, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_reading_output(shell(c.script), 10s), c.run) << c.script;

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_reading_output(shell("echo early; exec sleep 30"), 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THROW(run_reading_output(Command{.program = "/nonexistent/program", .arguments = {}}, 1s), fs::SystemError);
}

TEST(FindOnPath, TakesTheFirstFolderHoldingAProgramWeMayRun) {
  namespace stdfs = std::filesystem;
  halvane::test::TempDir dir;
  for (const char* folder : {"plain", "first", "second"}) {
    stdfs::create_directory(dir.path() / folder);
    std::ofstream(dir.path() / folder / "tool") << "#!/bin/sh\n";
    stdfs::permissions(dir.path() / folder / "tool",
                       folder == std::string("plain") ? stdfs::perms::owner_read | stdfs::perms::owner_write
                                                      : stdfs::perms::owner_all);
  }
  stdfs::create_directories(dir.path() / "folder" / "tool");
  const auto in = [&](const std::vector<std::string>& folders) {
    std::string search;
    for (const std::string& folder : folders) search += (search.empty() ? "" : ":") + (dir.path() / folder).string();
    return search;
  };
  struct Case {
    std::string name;
    std::string search;
    std::optional<stdfs::path> found;
  };
  const Case cases[] = {
      {"tool", in({"plain", "folder", "first", "second"}), dir.path() / "first" / "tool"},
      {"tool", in({"second", "first"}), dir.path() / "second" / "tool"},
      {"tool", in({"plain", "folder", "missing"}), std::nullopt},
      {"first/tool", in({""}), std::nullopt},  // a name with a folder in it is not looked for
      {"", in({"first"}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_on_path(c.name, c.search), c.found) << c.name << " in " << c.search;

  // With no PATH at all, the folders a shell searches then.
  const char* path = std::getenv("PATH");
  const std::optional<std::string> saved = path ? std::optional<std::string>(path) : std::nullopt;
  ::unsetenv("PATH");
  const auto sh = find_on_path("sh");
  if (saved) ::setenv("PATH", saved->c_str(), 1);
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->parent_path() == "/usr/local/bin" || sh->parent_path() == "/usr/bin" || sh->parent_path() == "/bin")
      << *sh;
}

// The end of one child is learnt for that child alone: a child started elsewhere in the process keeps its status
// for whoever started it.
TEST(ChildEnds, LeaveOtherChildrenUnreaped) {
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char script[] = "exit 7";
  char* argv[] = {sh, dash_c, script, nullptr};
  pid_t other = -1;
  ASSERT_EQ(::posix_spawn(&other, sh, nullptr, nullptr, argv, nullptr), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped

  EXPECT_EQ(run_dropping_output(shell("exit 0"), 10s), (Ending{.exit_status = 0, .signal = std::nullopt}));
  Spawn spawn;
  spawn.argv = {"sh", "-c", "exit 0"};
  test::run_async([&]() -> async::Awaitable<void> {
    LoopChild child(co_await boost::asio::this_coro::executor, spawn);
    co_await child.wait();
  });
  EXPECT_TRUE(succeeds_in_child([] { return true; }, 10s));

  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(SucceedsInChild, AnswersWhetherTheJobSucceededInTheChildWithinTheLimit) {
  const halvane::fs::PipeEnds ours = halvane::fs::make_pipe();
  const int our_fd = ours.read.get();
  struct Case {
    std::string name;
    std::function<bool()> job;
    bool answer;
  };
  const Case cases[] = {
      {"true", [] { return true; }, true},
      {"false", [] { return false; }, false},
      {"throws", []() -> bool { throw std::runtime_error("no"); }, false},
      {"outlives the limit", [] { return ::sleep(30) == 0; }, false},
      {"holds none of our descriptors", [our_fd] { return ::fcntl(our_fd, F_GETFD) == -1 && errno == EBADF; }, true},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(succeeds_in_child(c.job, 2s), c.answer) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
  }
}

// A limit longer than the clock can count from now is a wait for the end, not a deadline wrapped into the past.
TEST(ProcessLimits, ALimitBeyondTheClocksRangeWaitsForTheEnd) {
  EXPECT_EQ(run_dropping_output(shell("exit 3"), time::Span::max()),
            (Ending{.exit_status = 3, .signal = std::nullopt}));
  EXPECT_EQ(run_reading_output(shell("echo done"), time::Span::max()),
            (RunOutput{.ending = {.exit_status = 0, .signal = std::nullopt}, .output = "done\n"}));
  EXPECT_TRUE(succeeds_in_child([] { return true; }, time::Span::max()));
}

}  // namespace
}  // namespace halvane::process
