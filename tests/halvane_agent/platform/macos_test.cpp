// The macOS platform on Linux: its logic through fake seams (commands keyed by their argument vector, a fake
// framework whose entry points are plain functions here, fake syncs and helpers), and the real POSIX seams
// (runner, helper processes, syncs) against real processes and files.
#include "halvane_agent/platform/macos.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace macos = halvane_agent::platform::macos;
namespace macos_internals = halvane_agent::platform::macos_detail;
using halvane_agent::platform::CommandRun;
using halvane_agent::platform::HelperProcess;
using halvane_agent::platform::LastSync;
using halvane_agent::platform::MacPlatform;
using halvane_agent::platform::MacSystem;
using halvane_agent::platform::MemoryBytes;
using halvane_agent::platform::MissingEntryPoint;
using halvane_agent::platform::NetworkLink;
using halvane_agent::platform::SystemLibrary;
using Argv = std::vector<std::string>;

CommandRun ok(std::string output) { return CommandRun{0, std::move(output)}; }

// Fixed commands answered from a table; a command not in it cannot start. Every call is recorded.
struct FakeCommands {
  // Keyed by the whole argument vector, so one wrong or missing argument counts as another
  // command. A stored nullopt reads the same as an absent key: no run to report.
  std::map<Argv, std::optional<CommandRun>> answers;
  // Shared, not copied: the platform keeps its own copy of the seams, and the test must still see
  // calls made through that copy.
  std::shared_ptr<std::vector<Argv>> calls = std::make_shared<std::vector<Argv>>();

  // Starts from the native seams, so whatever is not replaced here stays real. The default wall
  // clock lies 100.5 s after the boot time 1700000000 used by the uptime cases.
  MacSystem system(double wall = 1700000100.5, double monotonic = 1000.0) const {
    MacSystem system = MacSystem::native();
    // `answers` is copied when this lambda is made, so a test must fill the table before it calls
    // system(); later changes do not reach the platform.
    system.run = [answers = answers, calls = calls](const Argv& argv, halvane::time::Span) {
      calls->push_back(argv);
      auto found = answers.find(argv);
      return found == answers.end() ? std::nullopt : found->second;
    };
    system.wall_clock_s = [wall] { return wall; };
    system.monotonic_s = [monotonic] { return monotonic; };
    return system;
  }
  std::size_t count(const std::string& program) const {
    std::size_t found = 0;
    // Compares the program path alone, so runs with different arguments count together.
    for (const Argv& argv : *calls) found += argv.at(0) == program;
    return found;
  }
};

const Argv SYSTEMSETUP = {macos::SYSTEMSETUP, "-getusingnetworktime"};
const Argv BOOT_SESSION = {macos::SYSCTL, "-n", "kern.bootsessionuuid"};

TEST(MacPlatform, FixedTextsAndFolders) {
  MacPlatform platform;
  EXPECT_EQ(platform.name(), "macos");
  EXPECT_EQ(platform.state_dir(), fs::path("/Library/Application Support/halvane-agent"));
  EXPECT_EQ(platform.cache_dir("/x"), fs::path("/x/audio"));
  EXPECT_EQ(platform.service_hint(),
            "On macOS it runs as the launchd daemon org.halvane.hub (sudo launchctl print system/org.halvane.hub), "
            "installed by the .pkg.");
  // Asking for the folder's path must not create it.
  EXPECT_FALSE(fs::exists("/Library/Application Support/halvane-agent"));
}

TEST(MacPlatform, NetworkTimeOnlyWhenTheFirstLabelledLineSaysOn) {
  struct Case {
    std::optional<CommandRun> systemsetup;
    bool on;
  };
  // Spaces around label and value are trimmed, but letter case counts in both. The first matching
  // line decides, so an Off followed by an On stays off, and a non-zero exit voids even a good
  // line.
  const Case cases[] = {
      {ok("Network Time: On\n"), true},
      {ok("  Network Time :   On  \n"), true},
      {ok("Network Time: Off\n"), false},
      {ok("Network Time: on\n"), false},
      {ok("network time: On\n"), false},
      {ok("Network Time: Off\nNetwork Time: On\n"), false},
      {ok("You need administrator access to run this tool... exiting!\n"), false},
      {CommandRun{1, "Network Time: On\n"}, false},
      {std::nullopt, false},  // missing, or killed at the time limit
  };
  for (const Case& c : cases) {
    FakeCommands commands;
    // The boot session is answered in each case, so a false can't come from an unreadable boot id.
    commands.answers = {{SYSTEMSETUP, c.systemsetup}, {BOOT_SESSION, ok("B\n")}};
    MacPlatform platform(commands.system());
    SCOPED_TRACE(c.systemsetup ? c.systemsetup->output : "no run");
    // With no last sync the boot rule has nothing to trust, so the answer is that of network time
    // alone.
    EXPECT_EQ(platform.clock_trusted(std::nullopt), c.on);
    // Only when the network does not vouch is the boot id read, also with no last sync at all.
    EXPECT_EQ(commands.count(macos::SYSCTL), c.on ? 0u : 1u);
  }
}

TEST(MacPlatform, WithoutNetworkTimeTheSameBootRuleDecides) {
  // Larger than 259200 (72 h in seconds), so the monotonic reading of the oldest sync, 300000 -
  // 259200 = 40800, is still positive.
  constexpr double NOW = 300000.0;
  constexpr double WALL = 1700000100.5;
  struct Case {
    LastSync last_sync;
    bool trusted;
    double stepped_s = 0;  // how far the wall clock was set since the sync
  };
  // Each refusal breaks one condition: age (exactly 72 h is already too old), boot id, a sync
  // later than now, the skew measured at the sync, or a wall clock set since then.
  const Case cases[] = {
      {LastSync{.boot_id = "B", .skew_s = 1.0, .monotonic_s = NOW - 259140.0}, true},  // 71 h 59 min ago
      {LastSync{.boot_id = "B", .skew_s = 1.0, .monotonic_s = NOW - 259200.0}, false},  // 72 h ago
      {LastSync{.boot_id = "A", .skew_s = 1.0, .monotonic_s = NOW - 10.0}, false},
      {LastSync{.boot_id = "B", .skew_s = 1.0, .monotonic_s = NOW + 1.0}, false},
      {LastSync{.boot_id = "B", .skew_s = 6.0, .monotonic_s = NOW - 10.0}, false},
      {LastSync{.boot_id = "B", .skew_s = 1.0, .monotonic_s = NOW - 10.0}, true, -4.5},
      {LastSync{.boot_id = "B", .skew_s = 1.0, .monotonic_s = NOW - 10.0}, false, 600.0},  // stepped ahead since
  };
  // Taken by copy because the sync's wall time is filled in below.
  for (Case c : cases) {
    FakeCommands commands;
    // The failed systemsetup run keeps network time from vouching, which leaves the decision to
    // the boot rule.
    commands.answers = {{SYSTEMSETUP, CommandRun{1, ""}}, {BOOT_SESSION, ok("B\n")}};
    MacPlatform platform(commands.system(WALL, NOW));
    // Works back to what the wall clock showed at the sync. For a sync 10 s ago and a step of 600
    // s it is 610 s before WALL: the wall clock moved 610 s while the monotonic one moved 10, so
    // trust is lost. With -4.5 it moved 5.5 s against 10, which is still close enough.
    const double wall_then = WALL - (NOW - c.last_sync.monotonic_s) - c.stepped_s;
    // Rounded to whole microseconds, since a plain cast would cut a value just below the intended
    // one down to the next lower microsecond.
    c.last_sync.wall = halvane::time::Instant(std::chrono::microseconds(std::llround(wall_then * 1e6)));
    EXPECT_EQ(platform.clock_trusted(c.last_sync), c.trusted) << c.last_sync.monotonic_s << " " << c.stepped_s;
  }
}

TEST(MacPlatform, TheBootIdIsReadOnceItIsHadAndAgainAfterAFailure) {
  // The four ways to have no id: only blanks, no output, a failing exit although there is text,
  // and no run at all.
  for (const std::optional<CommandRun>& failing : {std::optional(ok("  \n")), std::optional(ok("")),
                                                   std::optional(CommandRun{1, "X\n"}), std::optional<CommandRun>()}) {
    FakeCommands commands;
    commands.answers = {{BOOT_SESSION, failing}};
    MacPlatform platform(commands.system());
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        platform.boot_id();
        // Records the failure without leaving the test, so the remaining attempts and cases still
        // run.
        ADD_FAILURE() << "a boot id without text";
      } catch (const halvane::OSError& error) {
        EXPECT_STREQ(error.what(), "could not read this boot's id (sysctl -n kern.bootsessionuuid)");
      }
    }
    // Two attempts, two runs: a failure is not remembered, so a later call can still succeed.
    EXPECT_EQ(commands.count(macos::SYSCTL), 2u);
  }

  FakeCommands commands;
  commands.answers = {{BOOT_SESSION, ok("ABC-123\n")}};
  MacPlatform platform(commands.system());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::string> ids(8);
  for (std::size_t index = 0; index < ids.size(); ++index) {
    // `index` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, index] { ids[index] = platform.boot_id(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ids, std::vector<std::string>(8, "ABC-123"));
  EXPECT_EQ(platform.boot_id(), "ABC-123");
  // Nine reads, eight of them concurrent, cost one run: callers arriving during the first read
  // must wait for its result instead of starting their own.
  EXPECT_EQ(commands.count(macos::SYSCTL), 1u);
}

// ---- Staying awake ----------------------------------------------------------------------------------------
// The frameworks' entry points, as plain functions recording what they were given.
struct FrameworkCalls {
  std::vector<std::string> strings_made;
  std::vector<std::string> strings_released;
  std::vector<std::uint32_t> levels;
  std::vector<std::uint32_t> released_assertions;
  // Fails only the second string, so the type string already exists and has to be released on the
  // way out.
  bool fail_name_string = false;
  std::int32_t create_answer = 0;
  std::int32_t release_answer = 0;
};
// Global because the entry points are plain function pointers and can't carry state.
// AwakeFixture's constructor resets it, so a test sets the wanted answers after building its
// fixture, and each new fixture wipes the record of the one before.
FrameworkCalls g_calls;

// A string handle is the C text it was made from (static literals outlive the attempt).
void* fake_make_string(void*, const char* text, std::uint32_t encoding) {
  EXPECT_EQ(encoding, macos::CF_STRING_ENCODING_UTF8);
  g_calls.strings_made.emplace_back(text);
  // Recorded above before it fails, so `strings_made` lists attempts, not successes.
  if (g_calls.fail_name_string && std::string(text) == macos::ASSERTION_NAME) return nullptr;
  return const_cast<char*>(text);
}
// Reads the text back out of the handle, so it must never be given null: a string that could not
// be made must not be released.
void fake_release(const void* object) { g_calls.strings_released.emplace_back(static_cast<const char*>(object)); }
// Writes the id 77 even when it answers an error. Code that released an assertion without looking
// at the answer would therefore show up in `released_assertions`.
std::int32_t fake_create(void* type, std::uint32_t level, void* name, std::uint32_t* assertion) {
  EXPECT_STREQ(static_cast<const char*>(type), macos::ASSERTION_TYPE);
  EXPECT_STREQ(static_cast<const char*>(name), macos::ASSERTION_NAME);
  g_calls.levels.push_back(level);
  *assertion = 77;
  return g_calls.create_answer;
}
std::int32_t fake_assertion_release(std::uint32_t assertion) {
  g_calls.released_assertions.push_back(assertion);
  return g_calls.release_answer;
}

class FakeLibrary : public SystemLibrary {
 public:
  explicit FakeLibrary(std::map<std::string, void*> entries) : entries_(std::move(entries)) {}
  // A missing name throws instead of giving null, so a caller never gets a pointer it can't call.
  void* entry_point(const std::string& name) override {
    auto found = entries_.find(name);
    if (found == entries_.end()) throw MissingEntryPoint(name + " is missing");
    return found->second;
  }

 private:
  std::map<std::string, void*> entries_;
};

// Writes each step to a log owned by the fixture, because the helper itself is destroyed along
// with the hold and the order is checked afterwards.
struct FakeHelper : HelperProcess {
  explicit FakeHelper(std::vector<std::string>* log, bool ends_on_term) : log(log), ends_on_term(ends_on_term) {}
  void terminate() override { log->push_back("terminate"); }
  bool wait_for(halvane::time::Span limit) override {
    // Keeps three characters of the seconds: 5 s prints as "5.000000" and is logged as "wait 5.0".
    log->push_back("wait " + std::to_string(std::chrono::duration<double>(limit).count()).substr(0, 3));
    // Answers at once without waiting, so the path that ends in a kill takes no real time.
    return ends_on_term;
  }
  void kill_and_wait() override { log->push_back("kill"); }
  std::vector<std::string>* log;
  bool ends_on_term;
};

// Stands in for both ways of staying awake, the framework assertion and the caffeinate helper.
// `start_helper` holds a pointer to this object, so the fixture must stay in place and outlive
// every platform and hold made from it; in return, flags set after construction still take effect.
struct AwakeFixture {
  explicit AwakeFixture(bool with_iokit = true, bool with_create = true) {
    g_calls = {};
    system = MacSystem::native();
    // A fixed id makes caffeinate's `-w` argument predictable.
    system.process_id = 4321;
    system.load_framework = [=](const std::string& path) -> std::unique_ptr<SystemLibrary> {
      if (path == macos::CORE_FOUNDATION) {
        return std::make_unique<FakeLibrary>(
            std::map<std::string, void*>{{"CFStringCreateWithCString", reinterpret_cast<void*>(&fake_make_string)},
                                         {"CFRelease", reinterpret_cast<void*>(&fake_release)}});
      }
      // Any path other than CoreFoundation's is taken for IOKit. CoreFoundation always loads here,
      // so with `with_iokit` false the failure is IOKit's alone.
      if (!with_iokit) throw halvane::OSError(path + " could not be opened");
      std::map<std::string, void*> entries{{"IOPMAssertionRelease", reinterpret_cast<void*>(&fake_assertion_release)}};
      if (with_create) entries["IOPMAssertionCreateWithName"] = reinterpret_cast<void*>(&fake_create);
      return std::make_unique<FakeLibrary>(entries);
    };
    system.start_helper = [this](const std::vector<std::string>& argv) -> std::unique_ptr<HelperProcess> {
      // Stored before the start can fail, and left empty when no helper was asked for, which is
      // how tests tell that the fallback was not used.
      helper_argv = argv;
      if (!caffeinate_starts) throw halvane::OSError("[Errno 2] No such file or directory");
      return std::make_unique<FakeHelper>(&helper_log, caffeinate_ends_on_term);
    };
  }
  MacSystem system;
  bool caffeinate_starts = true;
  bool caffeinate_ends_on_term = true;
  std::vector<std::string> helper_argv;
  std::vector<std::string> helper_log;
};

// Turns each captured record into "event: error", with an empty text for an absent field. It does
// not look at the level, so an unexpected record of another kind would break the comparison too.
std::vector<std::string> warnings(const halvane::test::LogCapture& logs) {
  std::vector<std::string> found;
  for (const auto& record : logs.records()) {
    found.push_back(record.value("event", "") + ": " + record.value("error", ""));
  }
  return found;
}

TEST(MacKeepAwake, AnAssertionIsTakenAndReleasedWithItsStringsLetGo) {
  halvane::test::LogCapture logs;
  AwakeFixture fixture;
  {
    // The platform is a temporary that is gone after this statement, so the hold must carry what
    // it needs for its release by itself.
    auto hold = MacPlatform(fixture.system).keep_awake();
    EXPECT_EQ(g_calls.strings_made, (std::vector<std::string>{macos::ASSERTION_TYPE, macos::ASSERTION_NAME}));
    // Checked while the hold is alive: the strings are let go as soon as the assertion exists, not
    // when it ends.
    EXPECT_EQ(g_calls.strings_released, (std::vector<std::string>{macos::ASSERTION_TYPE, macos::ASSERTION_NAME}));
    EXPECT_EQ(g_calls.levels, std::vector<std::uint32_t>{255});
    EXPECT_TRUE(g_calls.released_assertions.empty());
  }
  // 77 is the id fake_create handed out; leaving the scope gives it back exactly once.
  EXPECT_EQ(g_calls.released_assertions, std::vector<std::uint32_t>{77});
  EXPECT_TRUE(fixture.helper_argv.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MacKeepAwake, EachWayTheAssertionFailsFallsBackToCaffeinate) {
  struct Case {
    const char* name;
    std::function<void(AwakeFixture&)> arrange;
    std::string warning;
    // The strings that were really made before the failure, which are the ones that must be let
    // go.
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {"IOKit answers an error",
       [](AwakeFixture&) { g_calls.create_answer = static_cast<std::int32_t>(0xE00002C2); },
       "IOPMAssertionCreateWithName answered -0x1ffffd3e",
       {macos::ASSERTION_TYPE, macos::ASSERTION_NAME}},
      {"no name string",
       [](AwakeFixture&) { g_calls.fail_name_string = true; },
       "CoreFoundation could not make the assertion's strings",
       {macos::ASSERTION_TYPE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvane::test::LogCapture logs;
    AwakeFixture fixture;
    // Must come after the fixture, whose constructor would otherwise wipe the arranged answers.
    c.arrange(fixture);
    { auto hold = MacPlatform(fixture.system).keep_awake(); }
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"agent.keep_awake_assertion_failed: " + c.warning});
    EXPECT_EQ(g_calls.strings_released, c.released);
    // `-w` with the hub's process id makes caffeinate end when the hub does, even if the hub dies
    // without ending the hold.
    EXPECT_EQ(fixture.helper_argv, (std::vector<std::string>{"/usr/bin/caffeinate", "-i", "-w", "4321"}));
    // The helper went within the time limit, so no kill follows.
    EXPECT_EQ(fixture.helper_log, (std::vector<std::string>{"terminate", "wait 5.0"}));
    // fake_create wrote an id along with its error, and that id must not be released.
    EXPECT_TRUE(g_calls.released_assertions.empty());
  }
  EXPECT_TRUE(g_calls.levels.empty());  // the strings failed: IOKit was never asked

  halvane::test::LogCapture logs;
  // Here IOKit opens but lacks the create function, which must lead to caffeinate just as an error
  // answer does.
  AwakeFixture missing_entry(true, false);
  { auto hold = MacPlatform(missing_entry.system).keep_awake(); }
  EXPECT_EQ(warnings(logs),
            std::vector<std::string>{"agent.keep_awake_assertion_failed: IOPMAssertionCreateWithName is missing"});
  EXPECT_FALSE(missing_entry.helper_argv.empty());
}

TEST(MacKeepAwake, WithNeitherTheHubRunsOnAndARefusedReleaseIsOnlyLogged) {
  {
    halvane::test::LogCapture logs;
    MacSystem system = MacSystem::native();  // Linux: no IOKit, and no caffeinate at its path
    { auto hold = MacPlatform(system).keep_awake(); }
    const auto found = warnings(logs);
    // Fatal, because the two lines below index into the list.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], "agent.keep_awake_assertion_failed: " + std::string(macos::IOKIT) + " exists only on macOS");
    // Only the beginning is compared, since the rest is the system's own error text. `rfind` from
    // position 0 can match at the start alone.
    EXPECT_EQ(found[1].rfind("agent.keep_awake_unavailable: caffeinate: ", 0), 0u) << found[1];
  }
  {
    halvane::test::LogCapture logs;
    AwakeFixture fixture;
    g_calls.release_answer = static_cast<std::int32_t>(0xE00002BC);
    // The release happens in the hold's destructor, where an escaping exception would normally end
    // the process. A refusal can therefore only be logged.
    EXPECT_NO_THROW({ auto hold = MacPlatform(fixture.system).keep_awake(); });
    EXPECT_EQ(warnings(logs),
              std::vector<std::string>{"agent.keep_awake_release_refused: IOPMAssertionRelease answered -0x1ffffd44"});
  }
  {
    AwakeFixture fixture(false);
    fixture.caffeinate_ends_on_term = false;
    halvane::test::LogCapture logs;
    { auto hold = MacPlatform(fixture.system).keep_awake(); }
    // The kill comes only after the polite request and the full wait have failed.
    EXPECT_EQ(fixture.helper_log, (std::vector<std::string>{"terminate", "wait 5.0", "kill"}));
  }
}

// A folder of the test's own, removed with everything in it at the end.
struct ScratchFolder {
  ScratchFolder() : path(halvane::fs::make_private_directory(fs::temp_directory_path(), "halvane-helper-")) {}
  ~ScratchFolder() {
    // The overload with an error code does not throw for file system errors, which a destructor
    // must not let out.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Whether `path` is there within `limit`, looked for every 10 ms.
bool appears(const fs::path& path, std::chrono::seconds limit) {
  // Taken from the steady clock, so setting the system time can't stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    // Looked at only after the file was found absent, so a file that is already there counts even
    // with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The limits below are far beyond what the helpers need, however busy the machine: each wait ends as soon as what
// it waits for has happened, and none of them runs into what it checks (a 600 s sleep that only a signal ends).
TEST(MacKeepAwake, TheRealHelperEndsOnTermOrIsKilled) {
  const auto start = MacSystem::native().start_helper;
  auto polite = start({"/bin/sleep", "600"});
  polite->terminate();
  // Besides reporting the end, this collects the child, so the second terminate below has no
  // process left to signal.
  EXPECT_TRUE(polite->wait_for(std::chrono::seconds(60)));
  polite->terminate();  // ended already: nothing is signalled

  // The shell says when it has set its trap: a TERM before that would end it.
  ScratchFolder scratch;
  const fs::path trapped = scratch.path / "trapped";
  // The empty trap makes the shell ignore TERM, and the short sleeps it starts inherit that. The
  // file is created after the trap is set, so its presence proves that the signal will be ignored.
  auto stubborn =
      start({"/bin/sh", "-c", "trap '' TERM; : > '" + trapped.string() + "'; while :; do sleep 0.05; done"});
  ASSERT_TRUE(appears(trapped, std::chrono::seconds(60)));
  stubborn->terminate();
  // False means still running at the limit; the wait itself does not end the helper.
  EXPECT_FALSE(stubborn->wait_for(std::chrono::milliseconds(300)));
  stubborn->kill_and_wait();
  // A limit of zero leaves no time to wait, so true shows that the kill had already collected the
  // child and that the end is remembered.
  EXPECT_TRUE(stubborn->wait_for(std::chrono::seconds(0)));

  // A program that can't be executed is reported by the start itself, not as a helper that ends at
  // once. The fallback needs this to log that caffeinate is unavailable.
  EXPECT_THROW(start({"/nonexistent/caffeinate"}), halvane::OSError);
}

// The helper lives as long as the hold, so it must hold none of the hub's descriptors (its listening sockets, its
// store): not one left open across exec.
TEST(MacKeepAwake, TheRealHelperHoldsNoDescriptorOfTheHub) {
  ScratchFolder scratch;
  const fs::path seen = scratch.path / "seen";
  // `dup` leaves close-on-exec unset, so this copy would reach the helper unless the start closes
  // it on purpose.
  const int ours = ::dup(STDERR_FILENO);
  ASSERT_GE(ours, 0);
  // The shell looks up the number among its own descriptors and writes the verdict to a file, as
  // the helper interface gives no access to its output.
  const std::string look = "if test -e /dev/fd/" + std::to_string(ours) +
                           "; then r=open; else r=closed; fi; echo $r > '" + seen.string() + "'";
  auto helper = MacSystem::native().start_helper({"/bin/sh", "-c", look});
  EXPECT_TRUE(helper->wait_for(std::chrono::seconds(60)));
  ::close(ours);
  std::string answer;
  // Read after the helper has ended, so the file is complete. If it was never written, the answer
  // stays empty and the check fails.
  std::ifstream(seen) >> answer;
  EXPECT_EQ(answer, "closed");
}

// ---- The runner ---------------------------------------------------------------------------------------------
TEST(MacRunner, RealCommandsEndedInTimeOrNotAtAll) {
  const std::chrono::seconds limit(5);
  // Byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The expected text
  // is split in two because a "b" straight after \xBD would be read as another hex digit.
  EXPECT_EQ(macos_internals::run_fixed({"/bin/printf", "a\\377b"}, limit), ok("a\xEF\xBF\xBD"
                                                                              "b"));
  // A failing command is still a run: its status and output are returned, and its error text is
  // dropped.
  EXPECT_EQ(macos_internals::run_fixed({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, limit),
            (CommandRun{3, "out\n"}));
  // Two million bytes are more than a pipe normally holds, so a runner that piped the error stream
  // without reading it would hang until the limit.
  EXPECT_EQ(macos_internals::run_fixed({"/bin/sh", "-c", "head -c 2000000 /dev/zero >&2; echo done"}, limit),
            ok("done\n"));
  EXPECT_EQ(macos_internals::run_fixed({"/nonexistent/sysctl"}, limit), std::nullopt);
  // The command reads the null device and holds nothing of ours: not a descriptor left open across exec.
  const int ours = ::dup(STDERR_FILENO);
  ASSERT_GE(ours, 0);
  // `cat` ends at once on the null device. With an inherited input it could sit there until the
  // limit and give nullopt instead of an empty output.
  const std::string leaked = "if test -e /dev/fd/" + std::to_string(ours) + "; then echo leaked; fi; cat";
  EXPECT_EQ(macos_internals::run_fixed({"/bin/sh", "-c", leaked}, limit), ok(""));
  ::close(ours);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(macos_internals::run_fixed({"/bin/sh", "-c", "sleep 10"}, std::chrono::milliseconds(300)), std::nullopt);
  // Well above the 300 ms limit and well below the 10 s sleep: the runner must end the command and
  // not wait for its output to close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// ---- Support-report facts -----------------------------------------------------------------------------------
const Argv BOOT_TIME = {macos::SYSCTL, "-n", "kern.boottime"};
const Argv MEMSIZE = {macos::SYSCTL, "-n", "hw.memsize"};
const Argv VM_STAT = {macos::VM_STAT};
const Argv ROUTE = {macos::ROUTE, "-n", "get", "default"};
const Argv PORTS = {macos::NETWORKSETUP, "-listallhardwareports"};

TEST(MacFacts, UptimeFromTheBootTimesSecondsField) {
  struct Case {
    std::optional<CommandRun> boot_time;
    std::optional<double> uptime;
  };
  // Uptime is the wall clock less `sec`: 1700000100.5 - 1700000000 = 100.5, with `usec` ignored.
  // The name must match whole, or "usec" would pass for "sec". A boot time ahead of the clock
  // gives 0, not a negative uptime.
  const Case cases[] = {
      {ok("{ sec = 1700000000, usec = 999999 } Tue Nov 14 22:13:20 2023\n"), 100.5},
      {ok("{ usec = 5, sec = 1700000000 }\n"), 100.5},
      {ok("{ sec = 1800000000, usec = 0 }\n"), 0.0},
      {ok("{ usec = 1700000000 }\n"), std::nullopt},
      {CommandRun{1, "{ sec = 1700000000 }"}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeCommands commands;
    commands.answers = {{BOOT_TIME, c.boot_time}};
    EXPECT_EQ(MacPlatform(commands.system()).uptime_s(), c.uptime) << (c.boot_time ? c.boot_time->output : "");
  }
}

TEST(MacFacts, MemoryFromTheSizeAndTheFreePages) {
  const std::string page_size = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n";
  struct Case {
    std::optional<CommandRun> memsize;
    std::optional<CommandRun> vm_stat;
    std::optional<MemoryBytes> memory;
  };
  // Free memory is (free + inactive + speculative) pages times the page size: (100 + 200 + 50) *
  // 16384 = 5734400, with active pages left out. Trailing dots are dropped, even two, but "5.0" is
  // no page count. If any of the parts is missing or unreadable there is no result at all, not a
  // partial sum.
  const Case cases[] = {
      {ok("17179869184\n"),
       ok(page_size + "Pages free:    100.\nPages active: 9.\nPages inactive: 200.\nPages speculative:  50.\n"),
       MemoryBytes{350 * 16384, 17179869184}},
      {ok("100"), ok(page_size + "Pages free: 1..\nPages inactive: 2.\nPages speculative: 3.\n"),
       MemoryBytes{6 * 16384, 100}},
      {ok("100"), ok(page_size + "Pages free: 1.\nPages inactive: 2.\n"), std::nullopt},
      {ok("100"), ok(page_size + "Pages free: 1.\nPages inactive: 2.\nPages speculative: 5.0\n"), std::nullopt},
      {ok("100"), ok("Pages free: 1.\nPages inactive: 2.\nPages speculative: 3.\n"), std::nullopt},
      {ok("16 GB"), ok(page_size + "Pages free: 1.\nPages inactive: 2.\nPages speculative: 3.\n"), std::nullopt},
      {ok("100"), std::nullopt, std::nullopt},
      {CommandRun{1, ""}, ok(page_size + "Pages free: 1.\nPages inactive: 2.\nPages speculative: 3.\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeCommands commands;
    commands.answers = {{MEMSIZE, c.memsize}, {VM_STAT, c.vm_stat}};
    EXPECT_EQ(MacPlatform(commands.system()).memory_bytes(), c.memory);
    EXPECT_EQ(commands.calls->size(), 2u);  // both commands always run
  }
}

TEST(MacFacts, GatewayAndLinkFromTheDefaultRouteAndItsHardwarePort) {
  // Holds two wireless names, a lower-case one that does not count as wireless, and a last device
  // without a port line of its own.
  const std::string ports =
      "Hardware Port: Ethernet\nDevice: en0\nEthernet Address: aa:bb\n\n"
      "Hardware Port: Wi-Fi\nDevice: en1\n\nHardware Port: AirPort\nDevice: en2\n\n"
      "Hardware Port: wi-fi\nDevice: en3\n\nDevice: en4\n";
  struct Case {
    std::optional<CommandRun> route;
    std::optional<std::string> gateway;
    NetworkLink link;
    // Runs made by network_link() alone: the route, then the port listing if the route named an
    // interface.
    std::size_t commands;
  };
  // An empty gateway line gives an empty text, while a missing line or a failed run gives none. An
  // interface absent from the listing, such as utun3, gives a link of no known kind, not a wired
  // one.
  const Case cases[] = {
      {ok("   route to: default\n    gateway: 198.18.0.1\n  interface: en1\n"), "198.18.0.1", {"wifi"}, 2},
      {ok("gateway: fe80::1%en0\ninterface: en0\n"), "fe80::1%en0", {"wired"}, 2},
      {ok("interface: en2\n"), std::nullopt, {"wifi"}, 2},
      {ok("gateway: \ninterface: en3\n"), "", {"wired"}, 2},
      {ok("interface: en4\n"), std::nullopt, {"wired"}, 2},  // takes the block above's port
      {ok("interface: utun3\n"), std::nullopt, {}, 2},
      {ok("gateway: 198.18.0.1\n"), "198.18.0.1", {}, 1},
      {CommandRun{1, "gateway: 198.18.0.1\ninterface: en1\n"}, std::nullopt, {}, 1},
  };
  for (const Case& c : cases) {
    FakeCommands commands;
    commands.answers = {{ROUTE, c.route}, {PORTS, ok(ports)}};
    MacPlatform platform(commands.system());
    SCOPED_TRACE(c.route->output);
    EXPECT_EQ(platform.default_gateway(), c.gateway);
    // default_gateway() has run the route command itself, and that call must not be counted below.
    commands.calls->clear();
    EXPECT_EQ(platform.network_link(), c.link);
    EXPECT_EQ(commands.calls->size(), c.commands);  // no listing without a device
  }
  // The listing is read from the top, so a port line counts only for devices after it.
  EXPECT_EQ(macos_internals::port_of("en0", "Device: en0\nHardware Port: Ethernet\n"), std::nullopt);
}

TEST(MacFacts, LabelledLines) {
  using Map = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(macos_internals::labelled(""), Map{});
  // Lines are cut at the first colon, which keeps IPv6 addresses whole, and lines without one are
  // dropped. A repeated label keeps its last value ("a" becomes 2), the reverse of the network
  // time check, where the first line decides.
  EXPECT_EQ(macos_internals::labelled("no colon\n  a : 1 \ngateway: fe80::1%en0\na: 2\n: empty\r\nb:"),
            (Map{{"a", "2"}, {"gateway", "fe80::1%en0"}, {"", "empty"}, {"b", ""}}));
}

TEST(MacFacts, IOKitCodesAsSignedHexadecimal) {
  EXPECT_EQ(macos_internals::signed_hex(0), "0x0");
  EXPECT_EQ(macos_internals::signed_hex(31), "0x1f");
  // As a signed 32-bit number 0xE00002C2 is negative, and its magnitude is 0x100000000 -
  // 0xE00002C2 = 0x1FFFFD3E.
  EXPECT_EQ(macos_internals::signed_hex(static_cast<std::int32_t>(0xE00002C2)), "-0x1ffffd3e");
  // The magnitude 0x80000000 does not fit a signed 32-bit integer, so the value can't simply be
  // negated in its own type.
  EXPECT_EQ(macos_internals::signed_hex(INT32_MIN), "-0x80000000");
}

}  // namespace
