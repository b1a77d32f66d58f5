// The Windows platform against Windows itself (wine here): what no stand-in can answer.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane_agent/platform/windows.h"

namespace {

namespace fs = std::filesystem;
using halvane_agent::platform::StateFolder;
using halvane_agent::platform::WindowsPlatform;
using halvane_agent::platform::WindowsSystem;

struct Scratch {
  Scratch() {
    path = fs::temp_directory_path() / ("halvane-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                        std::to_string(counter++));
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  static inline int counter = 0;
  fs::path path;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string helper() { return fs::absolute(HELPER_PROGRAM).string(); }

TEST(WindowsNative, ReplacesAnExistingFileAndNamesTheTargetWhenRefused) {
  Scratch dir;
  std::ofstream(dir.path / "new", std::ios::binary) << "fresh";
  std::ofstream(dir.path / "credential", std::ios::binary) << "stale";
  WindowsPlatform platform;
  platform.replace_durably(dir.path / "new", dir.path / "credential");
  EXPECT_EQ(read_all(dir.path / "credential"), "fresh");
  EXPECT_FALSE(fs::exists(dir.path / "new"));

  try {
    platform.replace_durably(dir.path / "missing", dir.path / "credential");
    FAIL() << "a missing source was renamed";
  } catch (const halvane::OSError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text, "could not replace " + (dir.path / "credential").string() + " (Windows error 2)");
  }
  EXPECT_EQ(read_all(dir.path / "credential"), "fresh");
}

TEST(WindowsNative, TheByteLockKeepsASecondProcessOutUntilTheFirstEnds) {
  Scratch dir;
  const fs::path lock = dir.path / "hub.lock";
  const std::string lock_text = lock.string();
  const intptr_t holder =
      ::_spawnl(_P_NOWAIT, helper().c_str(), helper().c_str(), "hold-lock", lock_text.c_str(), nullptr);
  ASSERT_NE(holder, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(lock_text + ".locked") && std::chrono::steady_clock::now() < deadline) ::Sleep(20);
  ASSERT_TRUE(fs::exists(lock_text + ".locked"));

  WindowsPlatform platform;
  const int descriptor = ::_open(lock_text.c_str(), _O_RDWR | _O_BINARY);
  ASSERT_GE(descriptor, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(platform.lock_exclusive(descriptor), halvane::OSError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));  // never waits

  std::ofstream(lock_text + ".release") << "go";
  int status = 0;
  ::_cwait(&status, holder, 0);
  EXPECT_NO_THROW(platform.lock_exclusive(descriptor));
  ::_close(descriptor);
}

TEST(WindowsNative, EveryCtrlCAndCtrlBreakReachesStopOnTheLoopThread) {
  boost::asio::io_context loop;
  WindowsPlatform platform;
  std::atomic<int> stops = 0;
  const auto loop_thread = std::this_thread::get_id();
  bool on_loop_thread = true;
  platform.on_stop(loop, [&] {
    on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
    ++stops;
  });
  std::raise(SIGINT);
  std::raise(SIGINT);  // the handler put itself back: a second Ctrl+C does not end the process
  std::raise(SIGBREAK);
  EXPECT_EQ(stops, 0);  // handed to the loop, never called from the handler
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stops < 3 && std::chrono::steady_clock::now() < deadline) loop.run_one_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stops, 3);
  EXPECT_TRUE(on_loop_thread);
}

TEST(WindowsNative, TheRunnerAnswersOnlyWhatEndedInTime) {
  const auto run = WindowsSystem::native().run;
  const std::chrono::duration<double> limit(5.0);

  EXPECT_EQ(run({helper() + ".absent.exe"}, limit), std::nullopt);
  const auto failed = run({helper(), "exit", "1"}, limit);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1u);
  const auto bad = run({helper(), "print-bad"}, limit);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->output, "a\xEF\xBF\xBD" "b");
  const auto chatty = run({helper(), "chatty"}, limit);  // 2 MiB on standard error does not stall it
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->output, "done");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run({helper(), "sleep", "10"}, limit), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
}

TEST(WindowsNative, UptimeMemoryAndABootIdThatHoldsStill) {
  WindowsPlatform platform;
  const auto uptime = platform.uptime_s();
  ASSERT_TRUE(uptime);
  EXPECT_GT(*uptime, 0.0);
  const auto memory = platform.memory_bytes();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total, 0u);
  EXPECT_LE(memory->available, memory->total);
  const std::string boot = platform.boot_id();
  EXPECT_EQ(boot.rfind("boot-", 0), 0u);
  EXPECT_EQ(platform.boot_id(), boot);
  EXPECT_EQ(platform.system_facts().system, "Windows");
}

TEST(WindowsNative, TheStateFolderIsMadeOpenOnlyToTheServiceSystemAndAdministrators) {
  Scratch dir;
  const auto make = WindowsSystem::native().make_state_folder;
  EXPECT_EQ(make(dir.path / "halvane-agent"), StateFolder::created);
  EXPECT_EQ(make(dir.path / "halvane-agent"), StateFolder::private_);
  EXPECT_THROW(make(dir.path / "missing" / "halvane-agent"), halvane::OSError);
  fs::create_directories(dir.path / "inherited");  // takes the temporary folder's wider list
  EXPECT_EQ(make(dir.path / "inherited"), StateFolder::open_wider);
}

}  // namespace
