// The Windows platform against Windows itself (wine here): what no stand-in can answer.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane_agent/platform/windows.h"

namespace halvane_agent::platform {
// Holds the latest warning as "event: error". platform_warning writes it under a mutex that reads
// here do not take, so read it only when no other thread can be warning.
extern std::string g_last_warning;  // warning_stand_in.cpp
}

namespace {

namespace fs = std::filesystem;
using halvane_agent::platform::LastSync;
using halvane_agent::platform::NetworkLink;
using halvane_agent::platform::StateFolder;
using halvane_agent::platform::WindowsPlatform;
using halvane_agent::platform::WindowsSystem;

// A folder for one test, removed with the object. The process id keeps parallel runs apart and the
// counter keeps folders within one run apart: process 1234 gets halvane-1234-0, then
// halvane-1234-1.
struct Scratch {
  Scratch() {
    path = fs::temp_directory_path() /
           ("halvane-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~Scratch() {
    // The overload taking an error code reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  static inline int counter = 0;
  fs::path path;
};

// Binary mode keeps CR LF as it stands in the file. A missing file reads as "", so callers that
// must tell it from an empty one check for existence themselves.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string helper() { return fs::absolute(HELPER_PROGRAM).string(); }

std::string system_folder() { return WindowsSystem::native().system_directory(); }

// The execution state as the system holds it now: a request without ES_CONTINUOUS only answers the state while a
// continuous one is in force.
std::uint32_t execution_state() { return ::SetThreadExecutionState(0); }

// The boot count under the registry key the platform reads, written and removed with the system's own reg.exe.
bool set_boot_count(const std::string& type, const std::string& data) {
  // /f overwrites without asking, which also lets a second call change the value's type. An empty
  // result means reg.exe did not start or outlasted the limit, and counts as failure like a
  // nonzero exit.
  const auto done = WindowsSystem::native().run({system_folder() + "\\reg.exe", "add",
                                                 "HKLM\\" + std::string(halvane_agent::platform::windows::BOOT_ID_KEY),
                                                 "/v", "BootId", "/t", type, "/d", data, "/f"},
                                                std::chrono::seconds(30));
  return done && done->exit_code == 0;
}
void remove_boot_count() {
  WindowsSystem::native().run({system_folder() + "\\reg.exe", "delete",
                               "HKLM\\" + std::string(halvane_agent::platform::windows::BOOT_ID_KEY), "/v", "BootId",
                               "/f"},
                              std::chrono::seconds(30));
}

TEST(WindowsNative, ReplacesAnExistingFileAndNamesTheTargetWhenRefused) {
  Scratch dir;
  // The temporary stream closes at the end of the statement, so the text is on file and no handle
  // is open when the file is renamed.
  std::ofstream(dir.path / "new", std::ios::binary) << "fresh";
  std::ofstream(dir.path / "credential", std::ios::binary) << "stale";
  WindowsPlatform platform;
  platform.replace_durably(dir.path / "new", dir.path / "credential");
  EXPECT_EQ(read_all(dir.path / "credential"), "fresh");
  EXPECT_FALSE(fs::exists(dir.path / "new"));

  try {
    // Error 2 is "file not found" and is about the source, yet the message has to name the target.
    // The target must also come through the failed call unchanged.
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
  // _P_NOWAIT returns a process handle at once, which _cwait needs later. The helper's path is
  // passed twice: as the program to load and as its own argv[0].
  const intptr_t holder =
      ::_spawnl(_P_NOWAIT, helper().c_str(), helper().c_str(), "hold-lock", lock_text.c_str(), nullptr);
  ASSERT_NE(holder, -1);
  // The helper's .locked file is the sign that it holds the lock. Trying the lock before that
  // could succeed and prove nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(lock_text + ".locked") && std::chrono::steady_clock::now() < deadline) ::Sleep(20);
  ASSERT_TRUE(fs::exists(lock_text + ".locked"));

  WindowsPlatform platform;
  // Without _O_CREAT this relies on the holder having made the file. Opening succeeds despite the
  // lock, so the refusal comes from lock_exclusive alone.
  const int descriptor = ::_open(lock_text.c_str(), _O_RDWR | _O_BINARY);
  ASSERT_GE(descriptor, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(platform.lock_exclusive(descriptor), halvane::OSError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));  // never waits

  // The .release file lets the helper finish. Windows drops a process's locks when it ends, so the
  // wait for its exit must come before the second try, made on the same descriptor that was
  // refused.
  std::ofstream(lock_text + ".release") << "go";
  int status = 0;
  ::_cwait(&status, holder, 0);
  EXPECT_NO_THROW(platform.lock_exclusive(descriptor));
  ::_close(descriptor);
}

TEST(WindowsNative, EveryCtrlCAndCtrlBreakReachesStopOnTheLoopThread) {
  halvane::async::Loop loop;
  WindowsPlatform platform;
  std::atomic<int> stops = 0;
  // The loop is run further down by this same thread, so its id is the one each callback should
  // see.
  const auto loop_thread = std::this_thread::get_id();
  bool on_loop_thread = true;
  platform.on_stop(loop, [&] {
    on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
    ++stops;
  });
  // std::raise runs the handler on this thread before it returns, so by the zero check all three
  // signals have been handled and only the loop's part is left.
  std::raise(SIGINT);
  std::raise(SIGINT);  // the handler put itself back: a second Ctrl+C does not end the process
  std::raise(SIGBREAK);
  EXPECT_EQ(stops, 0);  // handed to the loop, never called from the handler
  // Three signals must give three callbacks, not one merged stop. The deadline turns a lost one
  // into a failed count instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stops < 3 && std::chrono::steady_clock::now() < deadline) loop.run_one_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stops, 3);
  EXPECT_TRUE(on_loop_thread);
}

// The step watch against the system's own timer, without setting the clock, which is every program's: with a
// monotonic sleep far longer, each wait ends when the system's time reaches its end, the timer armed afresh.
TEST(WindowsNative, TheStepWatchsWaitEndsAsTheSystemTimeReachesItsEnd) {
  const auto watch = WindowsPlatform().step_watch();
  ASSERT_TRUE(watch);
  // Asked for 0.3 s, this sleeps 30.3 s, so a wait that ended through it would break the 5 s bound
  // below.
  const halvane::async::Sleep long_sleep = [](double seconds) { return halvane::async::sleep(seconds + 30); };
  halvane::async::Loop loop;
  // The coroutine uses the lambda's captures by reference. The lambda is a temporary that lives
  // until this full statement ends, which is after run_until_complete has finished.
  halvane::async::run_until_complete(loop, [&]() -> halvane::async::Awaitable<void> {
    for (int wait = 0; wait < 2; ++wait) {
      const auto start = std::chrono::steady_clock::now();
      co_await watch->wait(0.3, long_sleep);
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The bound sits a little under 0.3 s because the wait follows the system time while the
      // measurement uses the steady clock.
      EXPECT_GE(waited, 0.25) << "wait " << wait;
      EXPECT_LE(waited, 5.0) << "wait " << wait;
    }
  }());
}

TEST(WindowsNative, TheRunnerAnswersOnlyWhatEndedInTime) {
  const auto run = WindowsSystem::native().run;
  const std::chrono::seconds limit(5);

  // A program that cannot start gives no result at all, whereas one that ran and failed gives a
  // result with its exit code.
  EXPECT_EQ(run({helper() + ".absent.exe"}, limit), std::nullopt);
  const auto failed = run({helper(), "exit", "1"}, limit);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1u);
  const auto bad = run({helper(), "print-bad"}, limit);
  ASSERT_TRUE(bad);
  // EF BF BD is U+FFFD in UTF-8, put in place of the byte that was not valid text. The literal is
  // split because \xBD followed directly by b would be read as one longer hex escape.
  EXPECT_EQ(bad->output,
            "a\xEF\xBF\xBD"
            "b");
  // That is more than a pipe holds by default, so a runner that left it unread would block the
  // helper. Only standard output lands in the result.
  const auto chatty = run({helper(), "chatty"}, limit);  // 2 MiB on standard error does not stall it
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->output, "done");

  const auto started = std::chrono::steady_clock::now();
  // The helper would take 10 s against a 5 s limit: returning under 9 s shows the runner did not
  // wait for it, and at least 4.9 s that it did not give up early.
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
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(boot.rfind("boot-", 0), 0u);
  EXPECT_EQ(platform.boot_id(), boot);
  EXPECT_EQ(platform.system_facts().system, "Windows");
}

TEST(WindowsNative, TheStateFolderIsMadeOpenOnlyToTheServiceSystemAndAdministrators) {
  Scratch dir;
  const auto make = WindowsSystem::native().make_state_folder;
  // The same call twice: the first makes the folder, the second finds it and must recognise its
  // access list as private.
  EXPECT_EQ(make(dir.path / "halvane-agent"), StateFolder::created);
  EXPECT_EQ(make(dir.path / "halvane-agent"), StateFolder::private_);
  // A first start under a folder not made yet makes the missing parents too.
  EXPECT_EQ(make(dir.path / "missing" / "halvane-agent"), StateFolder::created);
  fs::create_directories(dir.path / "inherited");  // takes the temporary folder's wider list
  EXPECT_EQ(make(dir.path / "inherited"), StateFolder::open_wider);
}

TEST(WindowsNative, TheKeepAwakeHoldIsAskedOfTheSystemAndLetGo) {
  // The text is shared by all tests in the process, so one left by an earlier test would fail the
  // last check here.
  halvane_agent::platform::g_last_warning.clear();
  WindowsPlatform platform;
  {
    // The hold lasts as long as this object, so it needs a name: an unnamed temporary would let go
    // before the next line. The state belongs to the calling thread, so asking and checking stay
    // on one thread.
    const auto hold = platform.keep_awake();
    EXPECT_EQ(execution_state(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  }
  EXPECT_EQ(execution_state(), ES_CONTINUOUS);
  EXPECT_EQ(halvane_agent::platform::g_last_warning, "");
}

TEST(WindowsNative, TheBootIdIsTheRegistrysBootCountWhenItIsANumber) {
  WindowsPlatform platform;
  ASSERT_TRUE(set_boot_count("REG_DWORD", "42"));
  EXPECT_EQ(platform.boot_id(), "boot-42");
  // A count kept as text is no count: the boot moment from the clock and the tick count instead.
  ASSERT_TRUE(set_boot_count("REG_SZ", "42"));
  // Taken while the text value is still in place, then the value is removed before the checks so
  // that it does not outlast the test.
  const std::string from_clock = platform.boot_id();
  remove_boot_count();
  // The moment differs on each machine, so only the shape is compared: 19 characters, where a text
  // count wrongly accepted would give the 7 of "boot-42".
  EXPECT_EQ(from_clock.size(), std::string("boot-20260101T0000Z").size()) << from_clock;
  EXPECT_EQ(from_clock.rfind("boot-2", 0), 0u) << from_clock;
}

// Stand-ins of ours in the system folder under the names of w32tm, route and netsh, for the platform to run by
// their full paths; the originals (wine has its own netsh) are put back afterwards. Wine runs its own build of a
// program it has one of, whatever file lies there, unless told to prefer the file.
class SystemCommands : public testing::Test {
 protected:
  static constexpr const char* NAMES[] = {"w32tm", "route", "netsh"};
  static constexpr const wchar_t* OVERRIDES = L"Software\\Wine\\DllOverrides";

  void SetUp() override {
    for (const char* name : NAMES) {
      const fs::path program = command(name, ".exe");
      // An original is moved aside first because copy_file refuses to overwrite. A command the
      // system lacks leaves no .kept file, which is how TearDown knows there is nothing to put
      // back.
      if (fs::exists(program)) fs::rename(program, command(name, ".exe.kept"));
      fs::copy_file(fs::absolute(SYSTEM_COMMAND_PROGRAM), program);
      // Widening character by character is enough because the names are plain ASCII. The data size
      // passed below is in bytes and includes the terminator.
      const std::wstring value = std::wstring(name, name + std::strlen(name)) + L".exe";
      ::RegSetKeyValueW(HKEY_CURRENT_USER, OVERRIDES, value.c_str(), REG_SZ, L"native", sizeof(L"native"));
    }
  }
  void TearDown() override {
    for (const char* name : NAMES) {
      std::error_code ignored;
      for (const char* suffix : {".exe", ".args", ".out"}) fs::remove(command(name, suffix), ignored);
      if (fs::exists(command(name, ".exe.kept"))) fs::rename(command(name, ".exe.kept"), command(name, ".exe"));
      const std::wstring value = std::wstring(name, name + std::strlen(name)) + L".exe";
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, OVERRIDES, value.c_str());
    }
  }

  static fs::path command(const std::string& name, const std::string& suffix) {
    return fs::path(system_folder()) / (name + suffix);
  }
  // Sets what the command prints from now on. Until this is called, or once the file is removed,
  // the command exits 1.
  static void answer(const std::string& name, const std::string& text) {
    std::ofstream(command(name, ".out"), std::ios::binary) << text;
  }
  // The arguments of the latest run only, one a line without the program name, since each run
  // rewrites the file; "" if it never ran.
  static std::string words(const std::string& name) { return read_all(command(name, ".args")); }
};

TEST_F(SystemCommands, TheTimeServiceDecidesTheClockBeforeTheSameBootRule) {
  WindowsPlatform platform;
  answer("w32tm", "Leap Indicator: 0(no warning)\nStratum: 3 (secondary reference)\n");
  EXPECT_TRUE(platform.clock_trusted(std::nullopt));
  EXPECT_EQ(words("w32tm"), "/query\n/status\n");

  answer("w32tm", "Leap Indicator: 3(not synchronized)\n");
  // With no last sync to fall back on, an unsynchronised service means no trust.
  EXPECT_FALSE(platform.clock_trusted(std::nullopt));
  // Wall and monotonic time are taken at nearly the same moment, so both clocks show the same time
  // passed since this sync.
  const LastSync agreed{.wall = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()),
                        .boot_id = platform.boot_id(),
                        .skew_s = 1.0,
                        .monotonic_s = platform.monotonic_s()};
  EXPECT_TRUE(platform.clock_trusted(agreed));
  LastSync other_boot = agreed;
  // Only the boot id differs from the record just accepted, so the refusal can come from nothing
  // else.
  other_boot.boot_id += "x";
  EXPECT_FALSE(platform.clock_trusted(other_boot));

  fs::remove(command("w32tm", ".out"));  // the command fails
  EXPECT_FALSE(platform.clock_trusted(std::nullopt));
}

TEST_F(SystemCommands, TheGatewayAndTheWiFiLinkComeFromRouteAndNetsh) {
  WindowsPlatform platform;
  // Two default routes, with the better one second: metric 25 beats 35, so taking the first row
  // would wrongly give 198.18.0.254.
  answer("route",
         "IPv4 Route Table\n"
         "===========================================================================\n"
         "Active Routes:\n"
         "Network Destination        Netmask          Gateway       Interface  Metric\n"
         "          0.0.0.0          0.0.0.0     198.18.0.254     198.18.0.1     35\n"
         "          0.0.0.0          0.0.0.0       198.18.0.9     198.18.0.1     25\n");
  EXPECT_EQ(platform.default_gateway(), "198.18.0.9");
  EXPECT_EQ(words("route"), "print\n-4\n0.0.0.0\n");

  answer("netsh",
         "There is 1 interface on the system:\n\n"
         "    Name                   : Wi-Fi\n"
         "    State                  : connected\n"
         "    SSID                   : Home\n"
         "    Signal                 : 87%\n");
  EXPECT_EQ(platform.network_link(), NetworkLink(NetworkLink::WIFI, 87));
  EXPECT_EQ(words("netsh"), "wlan\nshow\ninterfaces\n");

  // Both commands now exit 1, and a failed command must give no gateway and a default link, not
  // the earlier answers.
  fs::remove(command("route", ".out"));
  fs::remove(command("netsh", ".out"));
  EXPECT_EQ(platform.default_gateway(), std::nullopt);
  EXPECT_EQ(platform.network_link(), NetworkLink());
}

}  // namespace
