// `status` as a user runs it on an enrolled hub, on a hub without a credential and beside a running service: what
// it prints, and that it reads the store and writes nothing there.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/json/json.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/hub_command.h"
#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
namespace store = halvane_agent::store;
using halvane::json::Json;

using StatusCommand = halvane::test::HubCommandTest;

// Writes one key of the hub's store as the service would, the store closed after.
void store_value(const fs::path& state, const std::string& key, const Json& value) {
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await store::Store::open(state / "agent.sqlite3");
    co_await store.set(key, value);
    co_await store.close();
  });
}

const std::string AIRPLAY_NO = "AirPlay:         no \u2014 cliairplay is not installed at /nonexistent/cliairplay\n";

TEST_F(StatusCommand, EnrolledHubPrintsItsFactsAndCreatesTheStore) {
  enrol_on_disk();
  const auto fresh = hub({"status"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  EXPECT_THAT(fresh.out, testing::StartsWith("Home:            Maple House (" + halvane::test::MAPLE_HOME +
                                             ")\nCredential:      hv_ag_012345\u2026 issued 2025-03-01\n"
                                             "Server:          http://127.0.0.1:9\nState:           never in touch\n"));
  EXPECT_THAT(fresh.out, testing::HasSubstr("Last clock sync: never\n"));
  EXPECT_THAT(fresh.out, testing::EndsWith(AIRPLAY_NO + "Cast:            yes\n"));
  struct stat file {};
  ASSERT_EQ(::stat((state() / "agent.sqlite3").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  store_value(state(), "revoked", Json("hv_ag_012345"));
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

TEST_F(StatusCommand, BrokenFactsEndTheCommandBeforeAnyLine) {
  enrol_on_disk();
  store_value(state(), "last_contact", Json("garbage"));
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
