// The Windows platform on Linux: its logic through fake seams (a kernel32 table that records its calls,
// commands keyed by their argument vector, a fake environment and registry), and the stand-ins that Linux gets
// for kernel32, the registry and the C runtime. What only Windows can answer is checked under wine
// (tests/windows).
#include "halvane_agent/platform/windows.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace windows = halvane_agent::platform::windows;
namespace windows_internals = halvane_agent::platform::windows_detail;
using halvane_agent::platform::Kernel32;
using halvane_agent::platform::LastSync;
using halvane_agent::platform::MemoryStatusEx;
using halvane_agent::platform::NetworkLink;
using halvane_agent::platform::RegistryValue;
using halvane_agent::platform::StateFolder;
using halvane_agent::platform::WindowsCommandRun;
using halvane_agent::platform::WindowsPlatform;
using halvane_agent::platform::WindowsSystem;
using Argv = std::vector<std::string>;

// Must equal what the platform builds from the fake system folder below and the program's name,
// since commands are looked up by their exact argument vector.
const std::string W32TM = "C:\\Windows\\system32\\w32tm.exe";

// A Windows made of tables: commands, environment, registry, and a kernel32 that records what it is asked.
struct FakeWindows {
  // An argument vector with no entry and one mapped to null give the same answer: the command did
  // not run. A run that failed is an entry with a nonzero exit code.
  std::map<Argv, std::optional<WindowsCommandRun>> commands;
  std::map<std::string, std::string> environment;
  std::optional<RegistryValue> boot_id_value;  // null: the registry refuses
  // Any nonzero answer counts as accepted; a test sets 0 to have the kernel refuse the awake
  // request.
  std::uint32_t execution_state_answer = 1;
  std::uint32_t last_error = 0;
  std::uint64_t tick_ms = 0;
  double wall_s = 0;
  // Commands (program path only), registry reads and execution state requests, in the order they
  // came. Reads of the environment, clocks and memory leave no entry.
  std::vector<std::string> calls;

  // Starts from the native seams and replaces only those set here, so stop signals, the monotonic
  // clock and the state folder stay native unless a test swaps them. The lambdas hold `this`: the
  // fake must outlive the platform and stay where it is, and a field changed later is seen by the
  // next call.
  WindowsSystem system() {
    WindowsSystem system = WindowsSystem::native();
    system.run = [this](const Argv& argv, halvane::time::Span limit) {
      // Checked inside the seam, so each test that runs a command also checks its five second
      // limit.
      EXPECT_EQ(limit, std::chrono::seconds(5));
      // Recorded before the lookup, so a command that does not start still counts as tried.
      calls.push_back(argv.at(0));
      auto found = commands.find(argv);
      return found == commands.end() ? std::nullopt : found->second;
    };
    // Ends in a backslash, so the platform must join program names without adding a second one.
    system.system_directory = [] { return std::string("C:\\Windows\\system32\\"); };
    system.environment = [this](const std::string& name) {
      auto found = environment.find(name);
      return found == environment.end() ? std::nullopt : std::optional(found->second);
    };
    system.read_registry = [this](std::string_view key, std::string_view value) {
      EXPECT_EQ(key, windows::BOOT_ID_KEY);
      EXPECT_EQ(value, "BootId");
      calls.push_back("registry");
      // A refusal is an exception, not an empty value; the platform must catch it to fall back on
      // the clock for its boot id.
      if (!boot_id_value) throw halvane::OSError("[WinError 2] The system cannot find the file specified");
      return *boot_id_value;
    };
    system.last_error = [this] { return last_error; };
    system.wall_clock_s = [this] { return wall_s; };
    system.kernel32 = [this] {
      // Each call builds a new table, but its functions all work on this one fake, so answers and
      // recorded calls carry over from table to table.
      return std::make_shared<const Kernel32>(Kernel32{
          [this](std::uint32_t flags) {
            calls.push_back("SetThreadExecutionState " + std::to_string(flags));
            return execution_state_answer;
          },
          [this] { return tick_ms; },
          [](MemoryStatusEx& status) {
            // Windows reads the structure's size from dwLength and fails the call when it is
            // wrong, so the caller has to fill it in beforehand; 64 is the size of MEMORYSTATUSEX.
            EXPECT_EQ(status.dwLength, 64u);
            status.ullTotalPhys = 8000;
            status.ullAvailPhys = 3000;
            return true;
          },
      });
    };
    return system;
  }
};

// Each captured record as "event: error", with an empty string for a missing field. Nothing is
// filtered here, so comparing with an empty list also proves that no other record was captured.
std::vector<std::string> windows_warnings(const halvane::test::LogCapture& logs) {
  std::vector<std::string> found;
  for (const auto& record : logs.records()) {
    found.push_back(record.value("event", "") + ": " + record.value("error", ""));
  }
  return found;
}

TEST(WindowsPlatform, FoldersAndTheSendersPathFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string state_dir;
    std::string cliairplay;
  };
  // A blank value counts as unset, and blanks around a value are trimmed. Trailing backslashes go
  // before the sender's path is joined, so "C:\" gives "C:\halvane-hub" and not a double
  // separator; a trailing forward slash stays, as the E:/Tools/ case shows.
  const Case cases[] = {
      {{}, "C:\\ProgramData/halvane-agent", "C:\\Program Files\\halvane-hub\\bin\\cliairplay.exe"},
      {{{"ProgramData", "  "}, {"ProgramFiles", " \t"}},
       "C:\\ProgramData/halvane-agent",
       "C:\\Program Files\\halvane-hub\\bin\\cliairplay.exe"},
      {{{"ProgramData", " D:\\Data "}, {"ProgramFiles", "D:\\Apps\\\\"}},
       "D:\\Data/halvane-agent",
       "D:\\Apps\\halvane-hub\\bin\\cliairplay.exe"},
      {{{"ProgramFiles", "C:\\"}}, "C:\\ProgramData/halvane-agent", "C:\\halvane-hub\\bin\\cliairplay.exe"},
      {{{"ProgramFiles", "E:/Tools/"}}, "C:\\ProgramData/halvane-agent", "E:/Tools/\\halvane-hub\\bin\\cliairplay.exe"},
  };
  for (const Case& c : cases) {
    FakeWindows fake;
    fake.environment = c.environment;
    WindowsPlatform platform(fake.system());
    // Joined by this system's separator here; on Windows the same join gives a backslash.
    EXPECT_EQ(platform.state_dir(), fs::path(c.state_dir));
    EXPECT_EQ(platform.default_cliairplay_path(), c.cliairplay);
  }
  WindowsPlatform platform;
  EXPECT_EQ(platform.cache_dir("/configured"), fs::path("/configured/audio"));
  EXPECT_EQ(platform.service_hint(),
            "On Windows it runs as the service halvane-hub (sc query halvane-hub), installed by install. This hub "
            "plays HomePods and other AirPlay speakers with cliairplay, which is installed with it (new in 1.47). "
            "A HomePod must allow \"Anyone on the same network\", with no password.");
  EXPECT_TRUE(platform.airplay());
  EXPECT_TRUE(platform.loopback_sender());
}

TEST(WindowsPlatform, WithoutWindowsTheSystemCallsFailAndTheFactsAreNone) {
  WindowsPlatform platform;
  // Passes only when the call throws OSError with exactly this text; an exception of another type
  // leaves the helper and fails the test.
  const auto raises = [](const std::function<void()>& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "nothing raised for " << text;
    } catch (const halvane::OSError& error) {
      EXPECT_EQ(error.what(), text);
    }
  };
  raises([&] { platform.lock_exclusive(0); }, "msvcrt exists only on Windows");
  raises([&] { platform.boot_id(); }, "kernel32 exists only on Windows");  // no registry, no tick count
  // Syncing a folder does nothing here, even for a path that does not exist, so callers need no
  // check for the system.
  EXPECT_NO_THROW(platform.sync_directory("/nonexistent/halvane"));
  EXPECT_EQ(WindowsSystem::native().last_error(), 0u);
  EXPECT_EQ(platform.uptime_s(), std::nullopt);
  EXPECT_EQ(platform.memory_bytes(), std::nullopt);
  EXPECT_EQ(platform.default_gateway(), std::nullopt);
  EXPECT_EQ(platform.network_link(), NetworkLink{});

  // Capture starts only now, so the list below holds just what the awake hold and the step watch
  // log. Both log a warning instead of throwing.
  halvane::test::LogCapture logs;
  { auto hold = platform.keep_awake(); }
  // The firer's tick then keeps to the monotonic timer alone.
  EXPECT_EQ(platform.step_watch(), nullptr);
  EXPECT_EQ(windows_warnings(logs),
            (std::vector<std::string>{"agent.keep_awake_unavailable: kernel32 exists only on Windows",
                                      "agent.clock_steps_unwatched: waitable timers exist only on Windows"}));
}

// The first request is 0x80000001, continuous plus system required; the second is 0x80000000,
// continuous alone, which clears the first. It is sent even after a refusal, and when the body
// throws, because the hold's destructor sends it during unwinding, before the catch block runs.
TEST(WindowsPlatform, TheAwakeHoldAlwaysWithdrawsWhatItAskedFor) {
  for (const std::uint32_t answer : {1u, 0u}) {
    halvane::test::LogCapture logs;
    FakeWindows fake;
    fake.execution_state_answer = answer;
    // Set for both answers, but it may show up only in the warning for a refusal.
    fake.last_error = 5;
    WindowsPlatform platform(fake.system());
    try {
      auto hold = platform.keep_awake();
      throw std::runtime_error("body failed");
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "body failed");
    }
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"SetThreadExecutionState 2147483649", "SetThreadExecutionState 2147483648"}));
    EXPECT_EQ(windows_warnings(logs),
              answer != 0 ? std::vector<std::string>{}
                          : std::vector<std::string>{"agent.keep_awake_refused: SetThreadExecutionState "
                                                     "answered 0 (Windows error 5)"});
  }
}

TEST(WindowsPlatform, TheTimeServiceVouchesOnlyByItsFirstLeapIndicator) {
  struct Case {
    std::optional<WindowsCommandRun> w32tm;
    bool synchronised;
  };
  const auto ok = [](std::string output) { return std::optional(WindowsCommandRun{0, std::move(output)}); };
  // Indicators 0, 1 and 2 vouch and 3 does not. Only the first indicator line counts, so 3
  // followed by 0 is a no. The label is matched with its case, blanks may surround it, and a digit
  // must follow the colon. Output in another language or from a failed run never vouches.
  const Case cases[] = {
      {ok("Leap Indicator: 0(no warning)\r\nStratum: 3\r\n"), true},
      {ok("  Leap Indicator :   1(last minute has 61 seconds)\r\n"), true},
      {ok("Leap Indicator: 2\n"), true},
      {ok("Leap Indicator: 3(not synchronized)\n"), false},
      {ok("leap indicator: 0\n"), false},
      {ok("Leap Indicator: 3\nLeap Indicator: 0\n"), false},
      {ok("Leap Indicator:\n"), false},
      {ok("Leap Indicator: x0\n"), false},
      {ok("Leap Indicator 0\n"), false},
      {ok("Indicateur de saut : 0\n"), false},
      {WindowsCommandRun{1, "Leap Indicator: 0\n"}, false},
      {std::nullopt, false},  // not started, or ended at the time limit
  };
  for (const Case& c : cases) {
    FakeWindows fake;
    fake.commands = {{{W32TM, "/query", "/status"}, c.w32tm}};
    fake.boot_id_value = RegistryValue{windows::TYPE_REG_DWORD, 7};
    SCOPED_TRACE(c.w32tm ? c.w32tm->output : "no run");
    // With no earlier sync to fall back on, the time service's answer alone decides the result.
    EXPECT_EQ(WindowsPlatform(fake.system()).clock_trusted(std::nullopt), c.synchronised);
    // Run from the system folder by full path; the boot id only when the service does not vouch.
    EXPECT_EQ(fake.calls.front(), W32TM);
    EXPECT_EQ(fake.calls.size(), c.synchronised ? 1u : 2u);
  }

  // Larger than the longest age tested, so the monotonic time of each sync stays positive: 300000
  // - 259200 = 40800.
  constexpr double NOW = 300000.0;
  constexpr double WALL = 1700000100.5;
  struct Sync {
    double since;
    double stepped;  // how far the wall clock was set since the sync
    bool trusted;
  };
  // No command is set in this fake, so the time service cannot vouch and the last sync decides. It
  // holds for less than three days (259200 s, itself excluded), not when it lies in the future,
  // and not when the wall clock has since been set by ten minutes either way; five seconds are
  // tolerated.
  for (const Sync& c : {Sync{259199.9, 0, true}, Sync{259200.0, 0, false}, Sync{-1.0, 0, false},
                        Sync{30.0, 5.0, true}, Sync{30.0, 600.0, false}, Sync{30.0, -600.0, false}}) {
    FakeWindows fake;
    fake.boot_id_value = RegistryValue{windows::TYPE_REG_DWORD, 7};
    fake.wall_s = WALL;
    WindowsSystem system = fake.system();
    // The native clock would move between the lines, and the three day limit is tested to a tenth
    // of a second.
    system.monotonic_s = [] { return NOW; };
    // For 30 s with a step of 600 s, the sync lies 630 s back by the wall clock but 30 s back by
    // the monotonic one; that gap of 600 s gives the step away.
    const double wall_then = WALL - c.since - c.stepped;
    const LastSync last{.wall = halvane::time::Instant(std::chrono::microseconds(std::llround(wall_then * 1e6))),
                        .boot_id = "boot-7",
                        .skew_s = 0.5,
                        .monotonic_s = NOW - c.since};
    EXPECT_EQ(WindowsPlatform(system).clock_trusted(last), c.trusted) << c.since << " stepped " << c.stepped;
  }
}

TEST(WindowsPlatform, TheBootIdIsTheRegistryCountElseTheBootMinuteKeptForTheProcess) {
  struct Case {
    std::optional<RegistryValue> registry;
    double wall_s;
    std::uint64_t tick_ms;
    std::string id;
  };
  // Without a DWORD the id is the wall clock minus the uptime, rounded to the minute. 1741933000
  // is 06:16:40: less 70.1 s it is 06:15:29.9, so 06:15; less 69.9 s it is 06:15:30.1, so 06:16.
  const Case cases[] = {
      {RegistryValue{windows::TYPE_REG_DWORD, 0}, 0, 0, "boot-0"},
      {RegistryValue{windows::TYPE_REG_DWORD, 4294967295u}, 0, 0, "boot-4294967295"},
      {RegistryValue{1, std::nullopt}, 1741933000.0, 70100, "boot-20250314T0615Z"},  // REG_SZ
      {std::nullopt, 1741933000.0, 69900, "boot-20250314T0616Z"},
      {std::nullopt, 1741932900.0, 30000, "boot-20250314T0614Z"},  // exactly 06:14:30: the even minute
  };
  for (const Case& c : cases) {
    FakeWindows fake;
    fake.boot_id_value = c.registry;
    fake.wall_s = c.wall_s;
    fake.tick_ms = c.tick_ms;
    WindowsPlatform platform(fake.system());
    EXPECT_EQ(platform.boot_id(), c.id);
    // A second later the boot moment may round the other way; the first answer stands.
    fake.wall_s += 1.0;
    // Uptime gains two seconds while the wall clock gains one, so the computed boot moment slips
    // back a second. In the fourth case it becomes 06:15:29.1, which would now round to 06:15;
    // only a kept answer still says 06:16.
    fake.tick_ms += 2000;
    EXPECT_EQ(platform.boot_id(), c.id);
  }
  EXPECT_EQ(windows_internals::clock_boot_id(0.0), "boot-19700101T0000Z");
  // 12:34:56 rounded up to the next minute, on the leap day of a century year.
  EXPECT_EQ(windows_internals::clock_boot_id(951827696.0), "boot-20000229T1235Z");
}

TEST(WindowsFacts, UptimeAndMemoryFromKernel32) {
  FakeWindows fake;
  fake.tick_ms = 250;
  WindowsPlatform platform(fake.system());
  EXPECT_EQ(platform.uptime_s(), 0.25);
  // Available bytes come first, then the total.
  EXPECT_EQ(platform.memory_bytes(), (halvane_agent::platform::MemoryBytes{3000, 8000}));
}

TEST(WindowsFacts, TheGatewayOfTheCheapestDefaultRoute) {
  const std::string route_print =
      "===========================================================================\r\n"
      "IPv4 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      On-link      198.18.0.7      1\r\n"
      "          0.0.0.0          0.0.0.0   198.18.0.1      198.18.0.7     35\r\n"
      "          0.0.0.0          0.0.0.0   198.18.0.2      198.18.0.7     25\r\n"
      "          0.0.0.0          0.0.0.0   198.18.0.3      198.18.0.7     25\r\n"
      "          0.0.0.0      255.0.0.0   198.18.0.4      198.18.0.7      2\r\n"
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      "  Network Address          Netmask  Gateway Address  Metric\r\n"
      "          0.0.0.0          0.0.0.0   198.18.0.9  Default\r\n";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {route_print, "198.18.0.2"},
      {"0.0.0.0 0.0.0.0 On-link 198.18.0.7 1\n", std::nullopt},
      {"0.0.0.0 0.0.0.0 1.2.3 x 1\n0.0.0.0 0.0.0.0 1..2.3 x 1\n0.0.0.0 0.0.0.0 1.2.3.4 x 1a\n", std::nullopt},
      {"0.0.0.0 0.0.0.0 300.300.300.300 x 10\n0.0.0.0 0.0.0.0 198.18.0.1 x 000000000000000000000000011\n",
       "300.300.300.300"},
      {"0.0.0.0 0.0.0.0 198.18.0.1 x 99999999999999999999999\n0.0.0.0 0.0.0.0 198.18.0.2 x 100000000000000000000000\n",
       "198.18.0.1"},
      {"", std::nullopt},
  };
  for (const auto& [text, gateway] : cases)
    EXPECT_EQ(windows_internals::gateway_from_route_print(text), gateway) << text;

  FakeWindows fake;
  fake.commands = {{{"C:\\Windows\\system32\\route.exe", "print", "-4", "0.0.0.0"}, WindowsCommandRun{0, route_print}}};
  EXPECT_EQ(WindowsPlatform(fake.system()).default_gateway(), "198.18.0.2");
  // The output stays the same; the exit code alone must make the platform discard it.
  fake.commands.begin()->second->exit_code = 1;
  EXPECT_EQ(WindowsPlatform(fake.system()).default_gateway(), std::nullopt);
}

TEST(WindowsFacts, TheWifiLinkAndItsSignalFromNetsh) {
  const auto wifi = [](std::optional<int> signal) { return NetworkLink{NetworkLink::WIFI, signal}; };
  // The first Signal line under a connected State decides, even when it is unreadable: "%87" gives
  // no signal, and the 50% after it is not used. Until then a later State replaces an earlier one.
  // Labels are matched with their case, the state's word without it, and signals above 100 are cut
  // to 100, even with 300 digits.
  const std::pair<std::string, NetworkLink> cases[] = {
      {"    State                  : connected\r\n    SSID : home\r\n    Signal                 : 87%\r\n", wifi(87)},
      {"State: connected\nSignal: 87 %\n", wifi(87)},
      {"State: Connected\nSignal: 150%\n", wifi(100)},
      {"State: CONNECTED\nSignal: 0%\n", wifi(0)},
      {"State: connected\nSignal: " + std::string(300, '9') + "%\n", wifi(100)},
      {"State: connected\nSignal: %87\nState: connected\nSignal: 50%\n", wifi(std::nullopt)},
      {"State: connected\nSignal: strong\n", wifi(std::nullopt)},
      {"Signal: 80%\nState: connected\n", wifi(std::nullopt)},
      {"State: disconnected\nSignal: 80%\nState: connected\nSignal: 60%\n", wifi(60)},
      {"State: connected\nBSSID: aa:bb:cc:dd:ee:ff\nState: disconnected\n", NetworkLink{}},
      {"State: connecting\nSignal: 60%\n", NetworkLink{}},
      {"Status: connected\nSignal: 60%\n", NetworkLink{}},
      {"State: connected\nsignal: 60%\n", wifi(std::nullopt)},
      {"", NetworkLink{}},
  };
  for (const auto& [text, link] : cases) EXPECT_EQ(windows_internals::wifi_from_netsh(text), link) << text;

  FakeWindows fake;
  fake.commands = {{{"C:\\Windows\\system32\\netsh.exe", "wlan", "show", "interfaces"},
                    WindowsCommandRun{0, "State: connected\nSignal: 42%\n"}}};
  EXPECT_EQ(WindowsPlatform(fake.system()).network_link(), wifi(42));
}

TEST(WindowsPlatform, EachStopSignalHandsOneStopToTheLoopWhileItLives) {
  std::function<void()> on_signal;
  WindowsSystem system = WindowsSystem::native();
  // Keeps the platform's handler so that the test can raise the signals itself.
  system.install_stop_signals = [&](std::function<void()> handler) { on_signal = std::move(handler); };
  WindowsPlatform platform(system);
  int stops = 0;
  {
    // The inner scope ends the loop while the platform and its handler live on, for the last call
    // below.
    halvane::async::Loop loop;
    const auto loop_thread = std::this_thread::get_id();
    platform.on_stop(loop, [&] {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      ++stops;
    });
    // Windows runs console control handlers on a thread of their own, so the handler is called
    // from another thread here too.
    std::thread console([&] {
      on_signal();  // Ctrl+C
      on_signal();  // then Ctrl+Break
    });
    console.join();
    // Both signals were handled before the loop ran, so a zero shows that the handler only queues
    // the stop. The join also makes it safe to read the count.
    EXPECT_EQ(stops, 0);
    loop.run();
    EXPECT_EQ(stops, 2);
  }
  EXPECT_NO_THROW(on_signal());  // the loop is gone: nothing to hand it to
  EXPECT_EQ(stops, 2);
}

TEST(WindowsPlatform, AStateFolderOpenToOthersIsLogged) {
  for (const StateFolder found : {StateFolder::created, StateFolder::private_, StateFolder::open_wider}) {
    halvane::test::LogCapture logs;
    WindowsSystem system = WindowsSystem::native();
    // No folder is touched; the seam's answer alone decides whether a warning is logged. Even the
    // wider folder is accepted without an exception.
    system.make_state_folder = [found](const fs::path&) { return found; };
    WindowsPlatform(system).prepare_state_folder("C:/ProgramData/halvane-agent");
    EXPECT_EQ(windows_warnings(logs),
              found != StateFolder::open_wider
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{"agent.state_dir_open: C:/ProgramData/halvane-agent is "
                                             "open to accounts besides this service's, SYSTEM and "
                                             "Administrators"});
  }
}

}  // namespace
