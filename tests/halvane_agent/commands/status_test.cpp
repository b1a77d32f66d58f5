/*
 * Pins down what the hub's status command reports and how it gathers it. One test compares release
 * numbers; the StatusLines fixture feeds made-up facts to status_lines with a fixed credential and
 * clock, and compares the label and value pairs that come back. The last test runs the whole
 * status command against a platform that records the scheduling of the thread that queries it.
 * Expected texts are exact, so a change of wording, order or rounding in the report has to be made
 * here too.
 */
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/time/instant.h"
#include "halvane_agent/commands.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/enrolment.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"

namespace halvane_agent::commands {
namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::parse_instant;
using halvane::time::utc_text;

using halvane::test::MAPLE_HOME;
using halvane::test::MAPLE_TOKEN;

// The issue time is 23:30 at two hours behind UTC, which is 01:30 UTC on the next day. The report
// must therefore say 2025-03-02, which shows that it converts to UTC before it takes the date.
credential::Credential maple() {
  return {MAPLE_TOKEN, *halvane::time::Uuid::parse(MAPLE_HOME), "Maple House",
          parse_instant("2025-03-01T23:30:00-02:00")};
}

// The parts compare as numbers, so 1.4.10 is newer than 1.4.9. A well-formed suffix such as -b7
// has no weight, which makes 1.4.9-b7 equal to 1.4.9 and not newer. A malformed or non-text value
// on either side gives false, not an error.
TEST(NewerRelease, ComparesMajorMinorPatchOnly) {
  struct Case {
    Json offered;
    std::string mine;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.5.0-b3", "1.4.9", true},  {"1.4.10", "1.4.9", true},     {"2.0.0", "1.99.99-b1", true},
      {"1.4.9-b7", "1.4.9", false}, {"1.4.8", "1.4.9", false},     {"1.5", "1.4.9", false},
      {"v1.5.0", "1.4.9", false},   {5, "1.4.9", false},           {nullptr, "1.4.9", false},
      {"1.5.0", "unknown", false},  {"1.5.0-b", "1.4.9", false},   {"1.5.0\n", "1.4.9", false},
      {"10.0.0", "9.0.0", true},    {"1.5.0-b3x", "1.4.9", false}, {"01.0.0", "1.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(newer_release(c.offered, c.mine), c.newer) << c.offered.dump() << " " << c.mine;
}

// Holds everything but the facts constant, so that a difference between two reports can come only
// from the StatusFacts a test passes in.
class StatusLines : public testing::Test {
 protected:
  std::vector<Line> lines(const StatusFacts& facts) const {
    config::AgentConfig config;
    config.server = "https://halvane.example";
    // The braces give a yes or no and an optional reason, first for AirPlay and then for Cast.
    // They come out as "yes" and "no — gone".
    return status_lines(config, maple(), facts, now_, "It runs as a service.", {true, std::nullopt, false, "gone"},
                        "1.4.9");
  }
  std::string value(const StatusFacts& facts, const std::string& label) const {
    for (const auto& [l, v] : lines(facts)) {
      if (l == label) return v;
    }
    // A missing label yields a marker that no expected value equals, so the comparison fails with
    // readable text.
    return "<absent>";
  }
  // Contact ages are counted from this fixed instant, which keeps the 300-second boundary exact.
  Instant now_ = parse_instant("2025-03-05T10:00:00Z");
};

// The whole vector is compared, so this also fixes the order of the lines and the absence of an
// update line when no release is offered.
TEST_F(StatusLines, NewEnrolmentShowsEveryDefault) {
  EXPECT_EQ(lines({}), (std::vector<Line>{
                           {"Home", "Maple House (" + MAPLE_HOME + ")"},
                           {"Credential", "hv_ag_012345\u2026 issued 2025-03-02"},
                           {"Server", "https://halvane.example"},
                           {"State", "never in touch"},
                           {"Last contact", "never"},
                           {"Last clock sync", "never"},
                           {"Serving since", "not yet: the server still fires every moment"},
                           {"Cached until", "nothing cached"},
                           {"Service", "It runs as a service."},
                           {"AirPlay", "yes"},
                           {"Cast", "no \u2014 gone"},
                       }));
}

// A contact 300 seconds old is still online and one of 301 is not; a contact in the future counts
// as online. Revocation overrides a fresh contact only when the recorded prefix belongs to this
// credential, so a mark left for hv_ag_999999 changes nothing.
TEST_F(StatusLines, StateFollowsContactAgeAndThisCredentialsRevocation) {
  const auto contact = [&](int seconds_ago) { return Json(utc_text(now_ - std::chrono::seconds(seconds_ago))); };
  struct Case {
    StatusFacts facts;
    std::string state;
  };
  const std::vector<Case> cases = {
      {{.last_contact = contact(300)}, "online"},
      {{.last_contact = contact(301)}, "offline"},
      {{.last_contact = contact(-60)}, "online"},
      {{.last_contact = ""}, "never in touch"},
      {{.last_contact = contact(1), .revoked = "hv_ag_012345"},
       "revoked: the server no longer knows this hub; enrol it again"},
      {{.last_contact = contact(1), .revoked = "hv_ag_999999"}, "online"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.facts, "State"), c.state) << c.facts.last_contact.dump();
  EXPECT_EQ(value({.last_contact = contact(5)}, "Last contact"), contact(5).get<std::string>());
  // Empty text means no contact yet, but text that is not a time throws instead of being shown.
  EXPECT_THROW(lines({.last_contact = "garbage"}), halvane::ValueError);
}

TEST_F(StatusLines, ClockSyncFactsAndOfferedRelease) {
  const auto sync = [](double skew) {
    return platform::LastSync{.wall = parse_instant("2025-03-01T12:34:56.789+00:00"), .boot_id = "b", .skew_s = skew};
  };
  // The fraction .789 is cut off, not rounded up, and the skew has one decimal and an explicit
  // sign: -2.04 becomes -2.0 and zero becomes +0.0.
  EXPECT_EQ(value({.last_sync = sync(-2.04)}, "Last clock sync"), "2025-03-01T12:34:56+00:00 (skew -2.0 s)");
  EXPECT_EQ(value({.last_sync = sync(0)}, "Last clock sync"), "2025-03-01T12:34:56+00:00 (skew +0.0 s)");
  EXPECT_EQ(value({.cached_until = "2025-03-19T00:00:00Z"}, "Cached until"), "2025-03-19T00:00:00Z");
  EXPECT_EQ(value({.serving_since = "2025-03-02T00:00:00Z"}, "Serving since"), "2025-03-02T00:00:00Z");
  // The update line is appended last. Without a newer release the report ends with Cast, as it
  // does for 1.4.9-b7.
  const auto offered = lines({.latest_version = "1.5.0-b3"});
  EXPECT_EQ(offered.back(), (Line{"Update available", "1.5.0-b3"}));
  EXPECT_EQ(lines({.latest_version = "1.4.9-b7"}).back().first, "Cast");
}

// ---- what the hub can play, looked at while a person waits ----

// A platform that notes the class and nice value of the thread that asks it whether it has an AirPlay sender: the
// look at what the hub can play, which status makes while a person waits.
class WeighingPlatform : public halvane::test::FakePlatform {
 public:
  bool airplay() const override {
    std::lock_guard lock(mutex_);
    // On Linux an id of 0 means the calling thread in both calls, so this records whichever thread
    // status uses for the look.
    weight_ = std::pair(::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, 0));
    return false;
  }
  std::optional<std::pair<int, int>> weight() const {
    std::lock_guard lock(mutex_);
    return weight_;
  }

 private:
  // The look may run on another thread than the one that reads the result. Both members are
  // mutable because airplay() is const.
  mutable std::mutex mutex_;
  mutable std::optional<std::pair<int, int>> weight_;
};

// A person waits at the prompt for everything status does off its loop: it is done at the process's own weight,
// never as the running hub's background work, which gives way to every other program on the machine.
TEST(StatusLook, LooksAtWhatTheHubCanPlayAtTheProcesssOwnWeight) {
  const halvane::test::TempDir dir;
  config::AgentConfig config;
  config.server = "https://halvane.example";
  config.state_dir = dir.path() / "state";
  fs::create_directories(config.state_dir);
  WeighingPlatform platform;
  EXPECT_EQ(halvane::test::run_async(status(config, platform, maple())), 0);
  // On Linux the process id is also the id of the main thread, so this reads the weight of that
  // thread for comparison.
  const std::pair<int, int> process(::sched_getscheduler(::getpid()),
                                    ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())));
  // Stops the test if the platform was never asked, since the next line dereferences the optional.
  ASSERT_TRUE(platform.weight().has_value());
  EXPECT_EQ(*platform.weight(), process) << "(class, nice value) of the thread that looked, and of the process";
}

}  // namespace
}  // namespace halvane_agent::commands
