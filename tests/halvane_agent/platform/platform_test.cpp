/*
 * Checks the behaviour POSIX platforms share: when an earlier time sync still vouches for the
 * clock, which facts are empty by default, how a file is replaced durably and how a lock is
 * refused. The trust rule is tested as a plain function, with both clock readings passed in, so no
 * case waits for time to pass. The rest runs through a minimal subclass that records directory
 * syncs instead of doing them, against real files in a temporary folder. The last test asks for
 * the current platform and expects a separate Linux one on each call.
 */
#include "halvane_agent/platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "halvane_agent/platform/linux.h"
#include "halvane_agent/platform/posix.h"

#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
using halvane_agent::platform::agreed_this_boot;
using halvane_agent::platform::LastSync;

using halvane::test::TempDir;

using halvane::test::slurp;

// The least a POSIX system's platform must supply; everything else is the shared behaviour under test.
class MinimalPlatform : public halvane_agent::platform::PosixPlatform {
 public:
  std::string name() const override { return "minimal"; }
  bool airplay() const override { return false; }
  fs::path state_dir() const override { return "/state"; }
  fs::path cache_dir(const fs::path& state_dir) const override { return state_dir / "audio"; }
  std::unique_ptr<halvane_agent::platform::KeepAwake> keep_awake() override { return nullptr; }
  bool clock_trusted(const std::optional<LastSync>&) const override { return false; }
  std::string boot_id() const override { return "boot"; }
  std::string service_hint() const override { return ""; }
  void sync_directory(const fs::path& path) const override { synced.push_back(path); }

  // Mutable because sync_directory() is const, yet the order and number of its calls must be kept
  // for the tests.
  mutable std::vector<fs::path> synced;
};

// The wall time is left at the epoch, so a test can build the wall clock's present reading by
// adding to the epoch alone.
LastSync sync_of(std::string boot_id, double skew_s, double monotonic_s) {
  return LastSync{.wall = {}, .boot_id = std::move(boot_id), .skew_s = skew_s, .monotonic_s = monotonic_s};
}

TEST(LastSync, AgreesWithinFiveSecondsEitherWayBoundIncluded) {
  // NaN fails every comparison, so it is refused only if the rule asks whether the skew is within
  // the bound. Asking whether it is beyond the bound would let it pass.
  const std::pair<double, bool> cases[] = {{5.0, true},     {-5.0, true},     {0.0, true},
                                           {5.0001, false}, {-5.0001, false}, {std::nan(""), false}};
  for (const auto& [skew, agreed] : cases) EXPECT_EQ(sync_of("b", skew, 0).agreed(), agreed) << skew;
}

TEST(AgreedThisBoot, TrustsOnlyAnAgreedSyncOfThisBootWithinTheSpanWhileTheWallClockWasNotSet) {
  const auto minute = std::chrono::seconds(60);
  struct Case {
    std::optional<LastSync> last_sync;
    std::string boot_id;
    halvane::time::Span trust_for;
    double now_s;
    double wall_step_s;  // how far the wall clock was set since the sync, beside the monotonic time passed
    bool trusted;
  };
  const Case cases[] = {
      {sync_of("abc", 0.0, 100.0), "abc", minute, 100.0, 0.0, true},   // a time since of zero counts
      {sync_of("abc", 0.0, 100.0), "abc", minute, 159.9, 0.0, true},
      {sync_of("abc", 0.0, 100.0), "abc", minute, 160.0, 0.0, false},  // the span itself does not
      {sync_of("abc", 0.0, 100.0), "abc", minute, 99.5, 0.0, false},   // a reading from the future
      {sync_of("abc", 6.0, 100.0), "abc", minute, 101.0, 0.0, false},  // never agreed
      {sync_of("ABC", 0.0, 100.0), "abc", minute, 101.0, 0.0, false},  // another boot, by letter case alone
      {sync_of("abc", 0.0, 100.0), "abc", std::chrono::seconds(0), 100.0, 0.0, false},
      {std::nullopt, "abc", minute, 100.0, 0.0, false},
      // A wall clock set since the agreement is as far off as it was set, however recent the agreement.
      {sync_of("abc", 0.0, 100.0), "abc", minute, 130.0, 5.0, true},  // the agreement's own bound, either way
      {sync_of("abc", 0.0, 100.0), "abc", minute, 130.0, -5.0, true},
      {sync_of("abc", 0.0, 100.0), "abc", minute, 130.0, 5.5, false},
      {sync_of("abc", 0.0, 100.0), "abc", minute, 130.0, -6.0, false},
      {sync_of("abc", 0.0, 100.0), "abc", minute, 130.0, 600.0, false},      // stepped ten minutes ahead
      {sync_of("abc", 0.0, 100.0), "abc", minute, 100.0, 3 * 86400.0, false},  // started three days ahead
  };
  for (const Case& c : cases) {
    // Relies on the syncs above being taken at monotonic 100.0 and wall time zero. For now 130 and
    // a step of 5 the wall clock reads 35 s: 35 s passed on it against 30 s of monotonic time, a
    // difference of 5, which is just allowed.
    const auto wall_now = halvane::time::Instant{} + std::chrono::duration_cast<std::chrono::microseconds>(
                                                         std::chrono::duration<double>(c.now_s - 100.0 + c.wall_step_s));
    EXPECT_EQ(agreed_this_boot(c.last_sync, c.boot_id, c.trust_for, c.now_s, wall_now), c.trusted)
        << c.boot_id << " " << c.now_s << " stepped " << c.wall_step_s;
  }
}

TEST(PosixPlatform, SupportFactsAreNullAndSystemFactsComeFromTheSystem) {
  MinimalPlatform platform;
  EXPECT_EQ(platform.uptime_s(), std::nullopt);
  EXPECT_EQ(platform.memory_bytes(), std::nullopt);
  EXPECT_EQ(platform.temperature_c(), std::nullopt);
  EXPECT_EQ(platform.default_gateway(), std::nullopt);
  EXPECT_EQ(platform.network_link(), halvane_agent::platform::NetworkLink{});
  EXPECT_EQ(platform.no_airplay_reason(), std::nullopt);
  EXPECT_FALSE(platform.loopback_sender());
  EXPECT_EQ(platform.default_cliairplay_path(), std::nullopt);
  // A link given only its kind leaves the signal strength unknown, not zero.
  EXPECT_EQ(halvane_agent::platform::NetworkLink{"wifi"}.signal_percent, std::nullopt);
  auto facts = platform.system_facts();
  EXPECT_EQ(facts.system, "Linux");
  EXPECT_TRUE(facts.machine.has_value());
}

TEST(PosixPlatform, ReplaceDurablySyncsTheTargetsDirectoryOnlyAfterARename) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "sub" / "target") << "old";
  std::ofstream(dir.path() / "sub" / "source") << "new";
  MinimalPlatform platform;
  platform.replace_durably(dir.path() / "sub" / "source", dir.path() / "sub" / "target");
  EXPECT_EQ(slurp(dir.path() / "sub" / "target"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "source"));
  // The synced folder is the one that holds the target, since that is where the rename changed an
  // entry.
  EXPECT_EQ(platform.synced, std::vector<fs::path>{dir.path() / "sub"});

  // The first call moved the source away, so the same call now fails in the rename.
  try {
    platform.replace_durably(dir.path() / "sub" / "source", dir.path() / "sub" / "target");
    FAIL() << "a missing source must raise";
  } catch (const halvane::fs::SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  EXPECT_EQ(slurp(dir.path() / "sub" / "target"), "new");
  // Still the one sync from before: a failed rename changed nothing that would need one.
  EXPECT_EQ(platform.synced.size(), 1u);
}

TEST(PosixPlatform, LockExclusiveFailsAtOnceWhileAnotherOpenFileHoldsIt) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "hub.lock";
  MinimalPlatform platform;
  int first = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A second open of the same path, not a `dup`: a duplicate would share the first one's lock. The
  // refusal below therefore has to work between two opens within one process, which a lock owned
  // by the process would not give.
  int second = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  platform.lock_exclusive(first);
  try {
    platform.lock_exclusive(second);
    FAIL() << "the second lock must not be granted";
  } catch (const halvane::fs::SystemError& error) {
    // The error shows that the call gives up at once; a waiting lock would hang here, as the first
    // holder is in this same thread.
    EXPECT_EQ(error.error_number(), EWOULDBLOCK);
    EXPECT_EQ(error.kind(), "BlockingIOError");
  }
  ::close(first);
  // Closing the first descriptor gave up its lock, so the refused one can now take it without
  // being opened again.
  platform.lock_exclusive(second);
  ::close(second);
}

TEST(Current, BuildsANewLinuxPlatformEachTime) {
  auto one = halvane_agent::platform::current();
  auto two = halvane_agent::platform::current();
  // Both objects are alive here, so different addresses prove that there are two of them.
  EXPECT_NE(one.get(), two.get());
  EXPECT_EQ(one->name(), "linux");
  EXPECT_NE(dynamic_cast<halvane_agent::platform::LinuxPlatform*>(two.get()), nullptr);
}

}  // namespace
