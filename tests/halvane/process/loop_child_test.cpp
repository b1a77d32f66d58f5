#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "halvane/process/process.h"
#include "support/async_test.h"
#include "support/hub_process.h"

namespace halvane::process {
namespace {

using Strings = std::vector<std::string>;

TEST(LineSplitter, CutsLinesAndDropsOverLongOnesWhole) {
  struct Case {
    std::string name;
    Strings chunks;
    Strings lines;
  };
  const std::string limit(LineSplitter::LINE_LIMIT, 'a');
  const std::string over(LineSplitter::LINE_LIMIT + 1, 'b');
  const Case cases[] = {
      {"plain", {"one\ntwo\n"}, {"one", "two"}},
      {"split across reads", {"on", "e\r\n\nla", "st"}, {"one\r", "", "last"}},
      {"at the limit", {limit + "\nnext\n"}, {limit, "next"}},
      {"over the limit, line feed in the same read", {over + "\nnext\n"}, {"next"}},
      {"over the limit across reads", {over.substr(0, 40000), over.substr(40000), "tail\nnext"}, {"next"}},
  };
  for (const Case& c : cases) {
    LineSplitter splitter;
    Strings lines;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.feed(chunk)) lines.push_back(std::move(line));
    }
    if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

Spawn program(Strings argv) {
  Spawn spawn;
  spawn.argv = std::move(argv);
  return spawn;
}
Spawn loop_shell(const std::string& script) { return program({"sh", "-c", script}); }

TEST(LoopChild, AwaitsTheEndOnTheLoopAndReadsTheOutputAsLines) {
  struct Case {
    std::string script;
    int status;
  };
  for (const Case& c : {Case{"echo out; echo err >&2; exit 3", 3}, Case{"kill -KILL $$", -SIGKILL}}) {
    Strings lines;
    const int status = test::run_async([&]() -> async::Awaitable<int> {
      LoopChild child(co_await boost::asio::this_coro::executor, loop_shell(c.script));
      co_await pump_lines(child.take_out(), [&](std::string line) { lines.push_back("out " + line); });
      co_await pump_lines(child.take_err(), [&](std::string line) { lines.push_back("err " + line); });
      co_await child.wait();
      co_return *child.status();
    });
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_EQ(lines, (c.status == 3 ? Strings{"out out", "err err"} : Strings{}));
  }
}

TEST(LoopChild, LeadsOrJoinsAProcessGroup) {
  halvane::test::TempDir dir;
  const auto report = (dir.path() / "report").string();
  int leader_pid = 0;
  test::run_async([&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Spawn leader = loop_shell("sleep 30");
    leader.process_group = 0;
    LoopChild first(executor, leader);
    leader_pid = first.pid();
    Spawn member = loop_shell("cut -d' ' -f5 /proc/$$/stat > " + report);
    member.process_group = first.pid();
    LoopChild second(executor, member);
    co_await second.wait();
    EXPECT_EQ(*second.status(), 0);
    EXPECT_FALSE(co_await first.wait_for(0.05));
    kill_group(first.pid());
    co_await first.wait();
    EXPECT_EQ(*first.status(), -SIGKILL);
  });
  EXPECT_EQ(halvane::test::slurp(report), std::to_string(leader_pid) + "\n");
}

TEST(LoopChild, AProgramThatCannotStartLeavesNothingRunning) {
  for (const char* name : {"/nonexistent/cliairplay", "no-such-program-on-the-path"}) {
    const Spawn spawn = program({name});
    try {
      test::run_async(
          [&]() -> async::Awaitable<void> { LoopChild child(co_await boost::asio::this_coro::executor, spawn); });
      ADD_FAILURE() << name;
    } catch (const fs::SystemError& error) {
      EXPECT_EQ(error.error_number(), ENOENT);
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

TEST(LoopChild, ADroppedChildIsKilledAndReaped) {
  int pid = 0;
  test::run_async([&]() -> async::Awaitable<void> {
    LoopChild child(co_await boost::asio::this_coro::executor, loop_shell("exec sleep 30"));
    pid = child.pid();
  });
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace halvane::process
