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
#include "support/fake_platform.h"
#include "support/hub_process.h"

namespace halvane_agent::commands {
namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::parse_instant;
using halvane::time::utc_text;

const std::string STATUS_TOKEN = "hv_ag_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string STATUS_HOME = "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

credential::Credential maple() {
  return {STATUS_TOKEN, *halvane::time::Uuid::parse(STATUS_HOME), "Maple House",
          parse_instant("2025-03-01T23:30:00-02:00")};
}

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

class StatusLines : public testing::Test {
 protected:
  std::vector<Line> lines(const StatusFacts& facts) const {
    config::AgentConfig config;
    config.server = "https://halvane.example";
    return status_lines(config, maple(), facts, now_, "It runs as a service.", {true, std::nullopt, false, "gone"},
                        "1.4.9");
  }
  std::string value(const StatusFacts& facts, const std::string& label) const {
    for (const auto& [l, v] : lines(facts)) {
      if (l == label) return v;
    }
    return "<absent>";
  }
  Instant now_ = parse_instant("2025-03-05T10:00:00Z");
};

TEST_F(StatusLines, NewEnrolmentShowsEveryDefault) {
  EXPECT_EQ(lines({}), (std::vector<Line>{
                           {"Home", "Maple House (" + STATUS_HOME + ")"},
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
  EXPECT_THROW(lines({.last_contact = "garbage"}), halvane::ValueError);
}

TEST_F(StatusLines, ClockSyncFactsAndOfferedRelease) {
  const auto sync = [](double skew) {
    return platform::LastSync{.wall = parse_instant("2025-03-01T12:34:56.789+00:00"), .boot_id = "b", .skew_s = skew};
  };
  EXPECT_EQ(value({.last_sync = sync(-2.04)}, "Last clock sync"), "2025-03-01T12:34:56+00:00 (skew -2.0 s)");
  EXPECT_EQ(value({.last_sync = sync(0)}, "Last clock sync"), "2025-03-01T12:34:56+00:00 (skew +0.0 s)");
  EXPECT_EQ(value({.cached_until = "2025-03-19T00:00:00Z"}, "Cached until"), "2025-03-19T00:00:00Z");
  EXPECT_EQ(value({.serving_since = "2025-03-02T00:00:00Z"}, "Serving since"), "2025-03-02T00:00:00Z");
  const auto offered = lines({.latest_version = "1.5.0-b3"});
  EXPECT_EQ(offered.back(), (Line{"Update available", "1.5.0-b3"}));
  EXPECT_EQ(lines({.latest_version = "1.4.9-b7"}).back().first, "Cast");
}

// ---- the command as a user runs it ----

const std::string CREDENTIAL_FILE_TEXT = R"({"token": ")" + STATUS_TOKEN + R"(", "home_id": ")" + STATUS_HOME +
                                         R"(", "home_name": "Maple House", "issued_at": "2025-03-01T12:00:00+00:00"})";

class StatusCommand : public testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }
  halvane::test::Environment env() const {
    return {{"HALVANE_AGENT_SERVER", "http://127.0.0.1:9"},
            {"HALVANE_AGENT_STATE_DIR", state().string()},
            {"HALVANE_AGENT_CLIAIRPLAY_PATH", "/nonexistent/cliairplay"},
            {"HALVANE_AGENT_LOG_LEVEL", "error"}};
  }
  halvane::test::HubResult hub(std::vector<std::string> args) const {
    return halvane::test::run_hub({.args = std::move(args), .env = env(), .cwd = dir_.path()});
  }
  void enrol_on_disk() const {
    fs::create_directories(state());
    std::ofstream(state() / "credential") << CREDENTIAL_FILE_TEXT;
  }
  halvane::test::TempDir dir_;
};

const std::string AIRPLAY_NO = "AirPlay:         no \u2014 cliairplay is not installed at /nonexistent/cliairplay\n";

TEST_F(StatusCommand, EnrolledHubPrintsItsFactsAndCreatesTheStore) {
  enrol_on_disk();
  const auto fresh = hub({"status"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  EXPECT_THAT(fresh.out, testing::StartsWith("Home:            Maple House (" + STATUS_HOME +
                                             ")\nCredential:      hv_ag_012345\u2026 issued 2025-03-01\n"
                                             "Server:          http://127.0.0.1:9\nState:           never in touch\n"));
  EXPECT_THAT(fresh.out, testing::HasSubstr("Last clock sync: never\n"));
  EXPECT_THAT(fresh.out, testing::EndsWith(AIRPLAY_NO + "Cast:            yes\n"));
  struct stat file {};
  ASSERT_EQ(::stat((state() / "agent.sqlite3").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await store::Store::open(state() / "agent.sqlite3");
    co_await store.set("revoked", Json("hv_ag_012345"));
    co_await store.close();
  });
  const auto revoked = hub({"status"});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_THAT(revoked.out,
              testing::HasSubstr("\nState:           revoked: the server no longer knows this hub; enrol it again\n"));
}

// Each file of a directory by name: its bytes and the time it was last written, to the nanosecond.
struct FileState {
  std::string bytes;
  long long written_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
std::map<std::string, FileState> files_of(const fs::path& directory) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat file {};
    if (::stat(entry.path().c_str(), &file) != 0) continue;
    files[entry.path().filename().string()] = {halvane::test::slurp(entry.path()),
                                               file.st_mtim.tv_sec * 1000000000LL + file.st_mtim.tv_nsec};
  }
  return files;
}

// A look at the hub reads its store and writes nothing there: neither at rest, where no journal file is left
// behind, nor beside a running service, whose journal it leaves as it is (the engine's shared index beside it is
// memory both share, and is not compared).
TEST_F(StatusCommand, ReadsTheStoreAndWritesNothingThere) {
  for (const bool beside_a_service : {false, true}) {
    SCOPED_TRACE(beside_a_service ? "beside a running service" : "at rest");
    fs::remove_all(state());
    enrol_on_disk();
    store::Store service = halvane::test::run_async(store::Store::open(state() / "agent.sqlite3"));
    halvane::test::run_async(service.set("last_contact", Json("2025-03-05T09:59:00Z")));
    if (!beside_a_service) halvane::test::run_async(service.close());
    auto before = files_of(state());
    before.erase("agent.sqlite3-shm");

    const auto looked = hub({"status"});

    auto after = files_of(state());
    after.erase("agent.sqlite3-shm");
    if (beside_a_service) halvane::test::run_async(service.close());
    EXPECT_EQ(looked.status, 0) << looked.err;
    EXPECT_THAT(looked.out, testing::HasSubstr("\nLast contact:    2025-03-05T09:59:00Z\n"));
    EXPECT_TRUE(before == after) << "the state directory held " << before.size() << " files and holds " << after.size();
    for (const auto& [name, file] : before) {
      EXPECT_TRUE(after.contains(name) && after[name] == file) << name << " was written";
    }
  }
}

// A platform that notes the class and nice value of the thread that asks it whether it has an AirPlay sender: the
// look at what the hub can play, which status makes while a person waits.
class WeighingPlatform : public halvane::test::FakePlatform {
 public:
  bool airplay() const override {
    std::lock_guard lock(mutex_);
    weight_ = std::pair(::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, 0));
    return false;
  }
  std::optional<std::pair<int, int>> weight() const {
    std::lock_guard lock(mutex_);
    return weight_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::pair<int, int>> weight_;
};

// A person waits at the prompt for everything status does off its loop: it is done at the process's own weight,
// never as the running hub's background work, which gives way to every other program on the machine.
TEST_F(StatusCommand, LooksAtWhatTheHubCanPlayAtTheProcesssOwnWeight) {
  fs::create_directories(state());
  config::AgentConfig config;
  config.server = "https://halvane.example";
  config.state_dir = state();
  WeighingPlatform platform;
  EXPECT_EQ(halvane::test::run_async(status(config, platform, maple())), 0);
  const std::pair<int, int> process(::sched_getscheduler(::getpid()),
                                    ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())));
  ASSERT_TRUE(platform.weight().has_value());
  EXPECT_EQ(*platform.weight(), process) << "(class, nice value) of the thread that looked, and of the process";
}

TEST_F(StatusCommand, BrokenFactsEndTheCommandBeforeAnyLine) {
  enrol_on_disk();
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await store::Store::open(state() / "agent.sqlite3");
    co_await store.set("last_contact", Json("garbage"));
    co_await store.close();
  });
  const auto result = hub({"status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, testing::StartsWith("halvane-hub: "));
}

TEST_F(StatusCommand, WithoutCredentialShowsTheClaimCodeBeingShown) {
  fs::create_directories(state());
  std::ofstream(state() / "claim") << R"({"code": "K7Q2-9XJD", "expires_at": "2099-01-01T10:15:00Z"})";
  const auto result = hub({"status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, testing::StartsWith("This hub's claim code: K7Q2-9XJD"));
  EXPECT_THAT(result.out, testing::HasSubstr("\nCode valid until:2099-01-01T10:15:00+00:00\n"
                                             "Server:          http://127.0.0.1:9\n" +
                                             AIRPLAY_NO));
}

TEST_F(StatusCommand, WithoutCredentialSaysHowToEnrolThenWhatPlays) {
  const auto result = hub({"status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "This hub is not enrolled. Make a code on This home's hub in the app, then run `halvane-hub enrol`.\n");
  EXPECT_EQ(result.out, AIRPLAY_NO + "Cast:            yes\n");
}

}  // namespace
}  // namespace halvane_agent::commands
