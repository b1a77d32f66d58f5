// The built hub on a store file its user may only read (restored from a backup, copied by root with its mode): the
// engine would open it read-only without a word and every record would wait in memory for ever, so the hub refuses
// to start, naming the file and the way out, and leaves the file as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using testing::HasSubstr;

class StoreAccess : public halvane::test::ServingHub {};

TEST_F(StoreAccess, AStoreTheHubsUserMayNotWriteIsRefusedAtStartAndLeftAsItIs) {
  if (halvane::test::windows_hub()) GTEST_SKIP() << "the modes of a POSIX file";
  // Root writes any file: the hub runs as an unprivileged user, as the service does.
  if (::geteuid() != 0) GTEST_SKIP() << "running the hub as another user needs root";
  const uid_t user = 65534;
  enrol_on_disk();
  const fs::path file = state() / "agent.sqlite3";
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(file);
    co_await store.set("kept", Json("yes"));
    co_await store.close();
  });
  for (const fs::path& path : {dir_.path(), state(), state() / "credential", file}) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
  }
  fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);

  halvane::test::Hub hub({.args = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                   "--clear-groups", "--", halvane::test::hub_program().string(), "run"},
                          .env = env(),
                          .program = "/usr/bin/setpriv",
                          .cwd = dir_.path()});
  const halvane::test::HubResult result = hub.wait(std::chrono::seconds(20));

  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_THAT(result.err, HasSubstr(file.string() +
                                    " cannot be written by the hub's user; make that user its owner, with read and "
                                    "write (mode 0600), then start the hub again"));
  EXPECT_TRUE(server_.requests().empty()) << "a hub that cannot keep what it does served";
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read);
  EXPECT_EQ(halvane::test::stored_fact(state(), "kept"), "yes");
}

}  // namespace
