/*
 * Checks LinuxPlatform and its linux_detail helpers, mostly by giving the platform a directory to
 * read in place of the real root. The readers of uptime, memory, temperature, gateway and link run
 * against stored fixture trees, a root that does not exist, and small trees written to a temporary
 * directory for one case and removed after it. The clock rule is tested through a subclass that
 * fixes the kernel status, boot id and monotonic clock, while the wall clock stays real. The tests
 * of the kernel status and the wall-clock timer, and one check of the boot id, ask the running
 * machine.
 */
#include "halvane_agent/platform/linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "support/async_test.h"

namespace {

namespace fs = std::filesystem;
using halvane_agent::platform::LastSync;
using halvane_agent::platform::LinuxPlatform;
using halvane_agent::platform::MemoryBytes;
using halvane_agent::platform::NetworkLink;
namespace linux_internals = halvane_agent::platform::linux_detail;

// Each directory used below it, pi-wifi and pc-wired, is a whole root, so one fixture answers
// several readers at once.
const fs::path FIXTURES = fs::path(HALVANE_SOURCE_DIR) / "tests/fixtures/linux";

// Owns a new directory and deletes it with its contents on destruction. Keep it a plain local: a
// copy would hold the same path, and the first of the two to go would remove the directory under
// the other.
struct ScratchRoot {
  ScratchRoot() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer. The
    // pointer it returns is into that buffer, and the assignment to path copies the text before
    // pattern is destroyed.
    std::string pattern = (fs::temp_directory_path() / "linux-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchRoot() { fs::remove_all(path); }
  fs::path path;
};

// A root holding exactly the given files (relative path -> content).
struct FakeRoot : ScratchRoot {
  // Leaves an existing but empty root, for cases that add several files or that test a missing
  // one.
  FakeRoot() = default;
  FakeRoot(const std::string& relative, const std::string& content) { put(relative, content); }
  // Const because it changes the disk and not the path member. Parents are created first, since
  // opening an ofstream creates no directories. The temporary stream closes at the end of its
  // statement, so the content is there to read on return; a second put to the same place replaces
  // the first.
  void put(const std::string& relative, const std::string& content) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative, std::ios::binary) << content;
  }
  // The files vanish with this object, so use the returned platform while the root still lives.
  LinuxPlatform platform() const { return LinuxPlatform(path); }
};

// The route cases depend on this column order: destination, gateway and flags are words two to
// four, and the metric is word seven.
constexpr const char* ROUTE_HEADER =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
constexpr const char* WIRELESS_HEADER =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

TEST(LinuxPlatform, AnswersItsFixedPlacesWhateverTheRoot) {
  // This directory need not exist, as none of the answers below is taken from it.
  LinuxPlatform platform("/tmp/fakeroot");
  EXPECT_EQ(platform.name(), "linux");
  EXPECT_TRUE(platform.airplay());
  EXPECT_FALSE(platform.loopback_sender());
  EXPECT_EQ(platform.default_cliairplay_path(), std::nullopt);
  EXPECT_EQ(platform.state_dir(), fs::path("/var/lib/halvane-agent"));
  EXPECT_EQ(platform.cache_dir("/srv/hub"), fs::path("/srv/hub/audio"));
  EXPECT_EQ(platform.service_hint(),
            "On a Raspberry Pi it runs as the systemd unit halvane-hub.service (systemctl status halvane-hub); "
            "in a container, as the halvane-hub service of packaging/agent/docker-compose.yml.");
  // Two holds exist at the same time, and the later one is released first.
  auto outer = platform.keep_awake();
  auto inner = platform.keep_awake();
  EXPECT_NE(outer, nullptr);
  inner.reset();
  outer.reset();
}

TEST(LinuxReadText, ReadsAsciiWithReplacementAndOneKindOfLineEndOrGivesNull) {
  ScratchRoot dir;
  // The literal is split because a hex escape takes as many hex digits as follow, and the letter b
  // is one. Byte FF is not ASCII and comes back as the three UTF-8 bytes of U+FFFD.
  std::ofstream(dir.path / "mixed", std::ios::binary) << "a\xff"
                                                         "b\r\nc\rd";
  // Creates an empty file, which must read as an empty string and so stay distinct from the null
  // of a missing one.
  std::ofstream(dir.path / "empty", std::ios::binary);
  EXPECT_EQ(linux_internals::read_text(dir.path / "mixed"),
            "a\xEF\xBF\xBD"
            "b\nc\nd");
  EXPECT_EQ(linux_internals::read_text(dir.path / "empty"), "");
  EXPECT_EQ(linux_internals::read_text(dir.path / "missing"), std::nullopt);
  // A path that exists but is a directory has no text either, so it gives null and not an empty
  // string.
  EXPECT_EQ(linux_internals::read_text(dir.path), std::nullopt);
}

TEST(LinuxBootId, StripsWhiteSpaceAndRefusesWhatIsNotAscii) {
  ScratchRoot dir;
  // White space alone strips down to an empty id, which is returned and not treated as an error.
  const std::pair<std::string, std::string> readable[] = {{"3f0e1d2c-aaaa\n", "3f0e1d2c-aaaa"}, {"  \n", ""}};
  for (const auto& [content, expected] : readable) {
    std::ofstream(dir.path / "boot_id", std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(linux_internals::read_boot_id(dir.path / "boot_id"), expected);
  }
  // These are the two UTF-8 bytes of an accented letter. Where read_text puts in a replacement
  // character, read_boot_id throws.
  std::ofstream(dir.path / "boot_id", std::ios::binary | std::ios::trunc) << "\xc3\xa9\n";
  EXPECT_THROW(linux_internals::read_boot_id(dir.path / "boot_id"), halvane::ValueError);
  // Written out by hand instead of with EXPECT_THROW, because the error number has to be examined
  // too.
  try {
    linux_internals::read_boot_id(dir.path / "missing");
    FAIL() << "a missing boot id must raise";
  } catch (const halvane::fs::SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  // The real one is there and plain.
  EXPECT_FALSE(LinuxPlatform().boot_id().empty());
}

TEST(LinuxSyncDirectory, RaisesTheSystemsErrorForAFileOrAMissingPath) {
  ScratchRoot dir;
  std::ofstream(dir.path / "file") << "x";
  LinuxPlatform platform;
  // Success shows by not throwing: an exception here would fail the test.
  platform.sync_directory(dir.path);
  EXPECT_THROW(platform.sync_directory(dir.path / "file"), halvane::fs::SystemError);
  EXPECT_THROW(platform.sync_directory(dir.path / "missing"), halvane::fs::SystemError);
}

// The clock rule with the kernel status, the boot id and the monotonic clock injected.
class ClockUnderTest : public LinuxPlatform {
 public:
  // The lambda captures the status by value, since the platform may call it long after the
  // constructor's argument is gone.
  ClockUnderTest(std::optional<int> status, double now_s)
      : LinuxPlatform("/", [status] { return status; }), now_s_(now_s) {}
  std::string boot_id() const override {
    // Counted so that a test can prove the id was not consulted; mutable because the override is
    // const.
    ++boot_id_reads;
    return "this-boot";
  }
  // A fixed reading makes the time since the last sync exact: it is now_s less the sync's own
  // monotonic_s.
  double monotonic_s() const override { return now_s_; }
  mutable int boot_id_reads = 0;

 private:
  double now_s_;
};

// If the kernel status has bit 64 clear, the clock is trusted at once. Otherwise a last sync is
// needed with the same boot id, a small skew, an age from 0 up to but not including 259200 s (72
// hours), and a wall clock that has advanced about as far as the monotonic one.
TEST(LinuxClockTrust, KernelStatusFirstThenTheSameBootRuleFor72HoursOfAWallClockNotSetSince) {
  const LastSync recent{.wall = {}, .boot_id = "this-boot", .skew_s = 0.5, .monotonic_s = 1000.0};
  // Differs from the accepted id in letter case alone, so the comparison has to be exact.
  const LastSync other_boot{.wall = {}, .boot_id = "THIS-BOOT", .skew_s = 0.5, .monotonic_s = 1000.0};
  const LastSync disagreed{.wall = {}, .boot_id = "this-boot", .skew_s = 9.0, .monotonic_s = 1000.0};
  struct Case {
    std::optional<int> status;
    std::optional<LastSync> last_sync;
    double since_s;
    bool trusted;
    double stepped_s = 0;  // how far the real wall clock is from where an unset one would be
  };
  // Status 65 is 64 + 1 and so still unsynchronised, while 1 has bit 64 clear and is trusted even
  // with a sync from another boot.
  const Case cases[] = {
      {0, std::nullopt, 0, true},        // synchronised: nothing else is looked at
      {1, other_boot, 0, true},          // only STA_UNSYNC counts
      {0, disagreed, 0, true},
      {0, recent, 60, true, 600},        // the kernel's word stands over a step
      {64, std::nullopt, 0, false},
      {65, std::nullopt, 0, false},
      {std::nullopt, std::nullopt, 0, false},  // adjtimex failed: the last sync alone decides
      {std::nullopt, recent, 3600, true},
      {64, recent, 0, true},
      {64, recent, 259199.9, true},
      {64, recent, 259200, false},
      {64, recent, -0.5, false},
      {64, other_boot, 1, false},
      {64, disagreed, 1, false},
      {64, recent, 60, true, 4.0},
      {64, recent, 60, false, 600},           // the wall clock stepped ten minutes ahead since
      {64, recent, 60, false, -600},
      {std::nullopt, recent, 1, false, 259200},  // started three days ahead in the boot of the agreement
  };
  for (const Case& c : cases) {
    // The syncs were taken at monotonic 1000, so since_s is exactly their age.
    ClockUnderTest platform(c.status, 1000.0 + c.since_s);
    // The sync's wall reading is placed against the real wall clock, which the platform reads.
    std::optional<LastSync> sync = c.last_sync;
    if (sync) {
      // With since_s 60 and stepped_s 600 the sync's wall reading lies 660 s back while the
      // monotonic clock counts 60, so the wall clock appears to have gained 600 s. The moment that
      // passes before the platform reads the clock adds a little more, which the tolerance must
      // absorb; a gain of 4 s still passes.
      sync->wall = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                   std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::duration<double>(c.since_s + c.stepped_s));
    }
    EXPECT_EQ(platform.clock_trusted(sync), c.trusted)
        << "status " << c.status.value_or(-1) << " since " << c.since_s << " stepped " << c.stepped_s;
  }

  // These two check the order of the tests, not the verdict: the boot id stays unread when the
  // kernel's word settles the matter, and also when the skew already rules the sync out.
  ClockUnderTest synchronised(0, 1000.0);
  synchronised.clock_trusted(recent);
  EXPECT_EQ(synchronised.boot_id_reads, 0);
  ClockUnderTest unsynchronised(64, 1000.0);
  unsynchronised.clock_trusted(disagreed);
  EXPECT_EQ(unsynchronised.boot_id_reads, 0);
}

TEST(LinuxClockTrust, TheRealKernelAnswersAStatus) {
  auto status = linux_internals::adjtimex_status();
  ASSERT_TRUE(status.has_value());
  // The machine's state is unknown here, so the check is that the verdict agrees with bit 64 of
  // whatever the kernel reported.
  EXPECT_EQ(linux_internals::kernel_synchronised(status), (*status & 64) == 0);
}

// The step watch against the kernel's own timer, without setting the clock, which is every program's: a timer's
// expiry at its instant of the wall clock makes the descriptor readable as a setting does, and ends the wait
// there; once taken, the next wait waits its length, as does every wait of a timer that never expires.
TEST(LinuxStepWatch, AWaitEndsWhenTheKernelsWallClockTimerIsReadyAndOtherwiseLastsItsLength) {
  struct Case {
    const char* name;
    std::optional<double> expires_in;  // the timer's expiry, seconds from now on the wall clock; null: never
    double first;                      // the first wait's length
    double first_ends_after;           // ... which ends this long after its start at the least
    double first_ends_before;          // ... and at the most
  };
  // The lower bound is 0.15 and not 0.2 because the expiry is counted from a clock reading made
  // before the wait starts. The upper bound of 2 s lies well under the 5 s wait, so a timer that
  // went unnoticed would fail.
  const std::vector<Case> cases = {
      {"expiring 0.2 s on", 0.2, 5.0, 0.15, 2.0},
      {"never expiring", std::nullopt, 0.2, 0.2, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    std::optional<double> expires_s;
    if (c.expires_in) {
      // The expiry is an absolute instant of the wall clock, not a delay. A double of this size
      // still resolves to less than a microsecond.
      expires_s = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 + *c.expires_in;
    }
    const auto watch = linux_internals::realtime_step_watch(expires_s);
    // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
    if (!watch) GTEST_SKIP() << "the portable POSIX build has no wall-clock timer";
    using Steady = std::chrono::steady_clock;
    auto seconds_since = [](Steady::time_point start) {
      return std::chrono::duration<double>(Steady::now() - start).count();
    };
    // The coroutine reaches watch, c and seconds_since by reference through the lambda, so it must
    // finish before this pass of the loop ends.
    halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
      auto start = Steady::now();
      co_await watch->wait(c.first, {});
      EXPECT_GE(seconds_since(start), c.first_ends_after);
      EXPECT_LE(seconds_since(start), c.first_ends_before);
      start = Steady::now();
      // If the first wait left the expiry unread, the descriptor would stay readable and this wait
      // would end at once.
      co_await watch->wait(0.3, {});
      EXPECT_GE(seconds_since(start), 0.3);
    });
  }
}

TEST(LinuxFacts, ARaspberryPiOnWifi) {
  LinuxPlatform platform(FIXTURES / "pi-wifi");
  EXPECT_EQ(platform.uptime_s(), 12345.67);
  // Available memory comes first, then the total, both in bytes: 2019324 kB times 1024 is
  // 2067787776.
  EXPECT_EQ(platform.memory_bytes(), (MemoryBytes{2067787776, 3977486336}));
  EXPECT_EQ(platform.temperature_c(), 48.1);  // its zone is a link to the device, as the kernel shows it
  EXPECT_EQ(platform.default_gateway(), "192.168.1.1");  // the lower metric, listed second
  EXPECT_EQ(platform.network_link(), (NetworkLink{"wifi", 80}));
}

TEST(LinuxFacts, APcOnACable) {
  LinuxPlatform platform(FIXTURES / "pc-wired");
  EXPECT_EQ(platform.uptime_s(), 98765.43);
  EXPECT_EQ(platform.memory_bytes(), std::nullopt);  // no MemAvailable: free memory never stands in
  EXPECT_EQ(platform.temperature_c(), 60.0);         // thermal_zone10 sorts before thermal_zone2
  EXPECT_EQ(platform.default_gateway(), "10.0.0.1");
  EXPECT_EQ(platform.network_link(), (NetworkLink{"wired", std::nullopt}));
}

TEST(LinuxFacts, NothingToReadGivesNullEverywhere) {
  LinuxPlatform platform("/nonexistent-root");
  EXPECT_EQ(platform.uptime_s(), std::nullopt);
  EXPECT_EQ(platform.memory_bytes(), std::nullopt);
  EXPECT_EQ(platform.temperature_c(), std::nullopt);
  EXPECT_EQ(platform.default_gateway(), std::nullopt);
  // The link has no null form; an unknown one equals a default-constructed NetworkLink.
  EXPECT_EQ(platform.network_link(), NetworkLink{});
}

TEST(LinuxUptime, TakesTheFirstNumberOrNothing) {
  // The first word alone decides: "up 12 days" gives null although a number follows, and "nan" is
  // refused even though number parsers commonly accept it.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"12345.67 54321.00\n", 12345.67}, {"", std::nullopt},      {"  \n", std::nullopt},
      {"up 12 days", std::nullopt},      {"nan 1", std::nullopt}, {"7", 7.0},
  };
  for (const auto& [content, expected] : cases) {
    FakeRoot root("proc/uptime", content);
    EXPECT_EQ(root.platform().uptime_s(), expected) << content;
  }
}

TEST(LinuxMemory, BothLabelsMustCountAsPlainWholeNumbers) {
  // Counts are multiplied by 1024, so 4 becomes 4096, and the unit may be left out. When a label
  // repeats, the last usable line wins: totals of 4 and then 8 give 8192, and a 12.5 that does not
  // count gives way to the 3 after it.
  const std::pair<const char*, std::optional<MemoryBytes>> cases[] = {
      {"MemTotal: 4 kB\nMemAvailable: 2 kB\n", MemoryBytes{2048, 4096}},
      {"MemTotal: 4 kB\nMemFree: 2 kB\n", std::nullopt},
      {"MemAvailable: 2 kB\n", std::nullopt},
      {"MemTotal: 4 kB\nMemAvailable: 12.5 kB\n", std::nullopt},
      {"MemTotal: 4 kB\nMemAvailable: -5 kB\n", std::nullopt},
      {"MemTotal: 4 kB\nMemAvailable: lots\n", std::nullopt},
      {"MemTotal: 4 kB\nMemAvailable: 12.5 kB\nMemAvailable: 3 kB\n", MemoryBytes{3072, 4096}},
      {"  MemTotal  : 4 kB\nMemAvailable:2\n", MemoryBytes{2048, 4096}},
      {"MemTotal 4 kB\nMemAvailable: 2 kB\n", std::nullopt},  // no colon: does not count
      {"memtotal: 4 kB\nMemAvailable: 2 kB\n", std::nullopt},
      {"MemTotal: 4 kB\nMemTotal: 8 kB\nMemAvailable: 2 kB\n", MemoryBytes{2048, 8192}},
      {"MemTotal: 99999999999999999999 kB\nMemAvailable: 2 kB\n", std::nullopt},  // cannot be held: null
  };
  for (const auto& [content, expected] : cases) {
    FakeRoot root("proc/meminfo", content);
    EXPECT_EQ(root.platform().memory_bytes(), expected) << content;
  }
}

TEST(LinuxTemperature, FirstBelievableZoneInOrderRoundedToATenth) {
  using Zones = std::map<std::string, std::string>;
  // Readings are thousandths of a degree, believed from -40000 to 150000 with both ends included;
  // a zone outside that range is passed over for the next. Halves here land on the even tenth:
  // 45250 gives 45.2, 45750 gives 45.8 and -5250 gives -5.2. A leading plus sign, a decimal point
  // or a doubled minus makes a reading unusable.
  const std::pair<Zones, std::optional<double>> cases[] = {
      {{{"thermal_zone0", "45000\n"}, {"thermal_zone1", "38000\n"}}, 45.0},
      {{{"thermal_zone0", "200000\n"}, {"thermal_zone1", "-5000\n"}}, -5.0},
      {{{"thermal_zone0", "150001"}, {"thermal_zone1", "150000"}}, 150.0},
      {{{"thermal_zone0", "-40001"}, {"thermal_zone1", "-40000"}}, -40.0},
      {{{"thermal_zone0", "45250"}}, 45.2},
      {{{"thermal_zone0", "45750"}}, 45.8},
      {{{"thermal_zone0", "-5250"}}, -5.2},
      {{{"thermal_zone0", "45350"}}, 45.4},
      {{{"thermal_zone0", "45050"}}, 45.0},
      {{{"thermal_zone0", "54321"}}, 54.3},
      {{{"thermal_zone0", "0"}}, 0.0},
      {{{"thermal_zone0", ""},
        {"thermal_zone1", "-"},
        {"thermal_zone2", "hot"},
        {"thermal_zone3", "+45000"},
        {"thermal_zone4", "45.0"},
        {"thermal_zone5", "--45000"}},
       std::nullopt},
      {{{"cooling_device0", "45000"}, {"Thermal_zone0", "45000"}}, std::nullopt},
  };
  for (const auto& [zones, expected] : cases) {
    FakeRoot root;
    for (const auto& [zone, reading] : zones) root.put("sys/class/thermal/" + zone + "/temp", reading);
    EXPECT_EQ(root.platform().temperature_c(), expected) << zones.begin()->second;
  }

  // A zone whose temp cannot be read must be skipped like an unusable reading and not end the
  // search.
  FakeRoot unreadable_first;
  fs::create_directories(unreadable_first.path / "sys/class/thermal/thermal_zone0/temp");  // a directory
  unreadable_first.put("sys/class/thermal/thermal_zone1/temp", "48123\n");
  EXPECT_EQ(unreadable_first.platform().temperature_c(), 48.1);
}

TEST(LinuxRoute, ChoosesTheLowestMetricOfDefaultRoutesThatAreUpThroughAGateway) {
  const std::string header = ROUTE_HEADER;
  // Addresses are hex with the bytes reversed: 0101A8C0 is read from its end as C0 A8 01 01, which
  // is 192.168.1.1. Flags 0003 combine up (1) and gateway (2), and both are needed. The malformed
  // lines hold a digit that is not hex, an address of seven digits, a metric of "1x" and too few
  // words.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},  // no table
      {"", std::nullopt},
      {header, std::nullopt},
      {"eth0 00000000 0101A8C0 0003 0 0 100 00000000 0 0 0\n", std::nullopt},  // the first line is the header
      {header + "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {header + "eth0 00000000 FE01A8C0 0003 0 0 100 0 0 0 0\n" + "wlan0 00000000 0101A8C0 0003 0 0 100 0 0 0 0\n",
       "192.168.1.254"},  // equal metrics: the first listed stays
      {header + "eth0 00000000 0101A8C0 0001 0 0 1 0 0 0 0\n" + "eth1 00000000 0201A8C0 0002 0 0 1 0 0 0 0\n",
       std::nullopt},  // up without a gateway, or a gateway that is not up
      {header + "eth0 00000000 0101A8CG 0003 0 0 1 0 0 0 0\n" + "eth1 00000000 0101A8C 0003 0 0 1 0 0 0 0\n" +
           "eth2 00000000 0101A8C0 0003 0 0 1x 0 0 0 0\n" + "eth3 00000000 0101A8C0 0003 0 0\n" +
           "eth4 00000000 0201A8C0 0003 0 0 50 0 0 0 0\n",
       "192.168.1.2"},  // malformed lines are skipped and the scan goes on
      {header + "eth0 0001A8C0 0101A8C0 0003 0 0 1 00000000 0 0 0\n" +
           "eth1 00000000 0301A8C0 0003 0 0 9 FFFFFFFF 0 0 0\n",
       "192.168.1.3"},  // the destination alone marks a default route, whatever the mask
  };
  for (const auto& [content, expected] : cases) {
    FakeRoot root;
    if (content) root.put("proc/net/route", *content);
    EXPECT_EQ(root.platform().default_gateway(), expected) << content.value_or("(no table)");
    // The link is that of the default route's interface, so without such a route there is nothing
    // to describe.
    if (!expected) {
      EXPECT_EQ(root.platform().network_link(), NetworkLink{});
    }
  }
}

TEST(LinuxLink, WifiByItsMarksWithTheSignalOfTheFirstMatchingLine) {
  // Names wlan0 as the interface to examine; without this route each case would give an empty
  // link.
  const std::string route = std::string(ROUTE_HEADER) + "wlan0 00000000 0101A8C0 0003 0 0 100 0 0 0 0\n";
  struct Case {
    std::optional<std::string> wireless;  // the statistics file, headers added; null: no file
    std::string mark;                     // what marks the interface directory; "" leaves it plain
    NetworkLink expected;
  };
  // The signal is the quality word as a percentage of 70, rounded and held within 0 to 100: 56
  // gives 80, 48 gives 68.6 and so 69, 90 is cut to 100 and -5 raised to 0. Halves go to the even
  // number, so 1.75 (2.5 %) gives 2 and 3.85 (5.5 %) gives 6. Interface names must match exactly,
  // and a missing signal leaves the link wifi.
  const Case cases[] = {
      {" wlan0: 0000   70.  -44.  -256\n", "phy80211", {"wifi", 100}},
      {"  wlan0: 0000   56.  -44.  -256\n", "wireless/", {"wifi", 80}},
      {"wlan0: 0000 48. -44\n", "phy80211", {"wifi", 69}},
      {"wlan0: 0000 90. -44\n", "phy80211", {"wifi", 100}},
      {"wlan0: 0000 1.75 -44\n", "phy80211", {"wifi", 2}},
      {"wlan0: 0000 3.85 -44\n", "phy80211", {"wifi", 6}},
      {"wlan0: 0000 -5. -44\n", "phy80211", {"wifi", 0}},
      {"wlan0: 0000 abc\nwlan0: 0000 56.\n", "phy80211", {"wifi", std::nullopt}},  // the first line decides
      {"wlan0: 0000\nwlan0: 0000 56.\n", "phy80211", {"wifi", 80}},  // too few words: passed over
      {"wlan1: 0000 56.\nWLAN0: 0000 56.\n", "phy80211", {"wifi", std::nullopt}},
      {std::nullopt, "phy80211", {"wifi", std::nullopt}},
      {" wlan0: 0000   56.\n", "", {"wired", std::nullopt}},
  };
  for (const Case& c : cases) {
    FakeRoot root("proc/net/route", route);
    if (c.wireless) root.put("proc/net/wireless", WIRELESS_HEADER + *c.wireless);
    // The mark counts by its presence, whether an empty file or a directory. An unmarked interface
    // still needs its own directory, which writing operstate creates; otherwise it would be
    // unknown instead of wired.
    if (c.mark.empty()) {
      root.put("sys/class/net/wlan0/operstate", "up\n");
    } else if (c.mark.back() == '/') {
      fs::create_directories(root.path / "sys/class/net/wlan0" / c.mark);
    } else {
      root.put("sys/class/net/wlan0/" + c.mark, "");
    }
    EXPECT_EQ(root.platform().network_link(), c.expected) << c.wireless.value_or("(none)");
  }

  // The route names wlan0 but sys/class/net has no entry for it, so the link stays unknown while
  // the gateway, which needs the route table alone, is still found.
  FakeRoot unknown_interface("proc/net/route", route);
  EXPECT_EQ(unknown_interface.platform().network_link(), NetworkLink{});
  EXPECT_EQ(unknown_interface.platform().default_gateway(), "192.168.1.1");
}

}  // namespace
