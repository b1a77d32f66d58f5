// The built hub on a store file its user may only read (restored from a backup, copied by root with its mode): the
// engine would open it read-only without a word and every record would wait in memory for ever, so the hub refuses
// to start, naming the file and the way out, and leaves the file as it is. So it does when what it may not write
// is one of the two journal files beside the store, or the directory that holds them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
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

// An unprivileged user, as the service's own is.
constexpr uid_t HUB_USER = 65534;

// The built hub's run as HUB_USER, to its end.
halvane::test::HubResult run_as_hub_user(const halvane::test::Environment& env, const fs::path& cwd) {
  halvane::test::Hub hub({.args = {"--reuid=" + std::to_string(HUB_USER), "--regid=" + std::to_string(HUB_USER),
                                   "--clear-groups", "--", halvane::test::hub_program().string(), "run"},
                          .env = env,
                          .program = "/usr/bin/setpriv",
                          .cwd = cwd});
  return hub.wait(std::chrono::seconds(20));
}

TEST_F(StoreAccess, AStoreTheHubsUserMayNotWriteIsRefusedAtStartAndLeftAsItIs) {
  if (halvane::test::windows_hub()) GTEST_SKIP() << "the modes of a POSIX file";
  // Root writes any file: the hub runs as an unprivileged user, as the service does.
  if (::geteuid() != 0) GTEST_SKIP() << "running the hub as another user needs root";
  enrol_on_disk();
  const fs::path file = state() / "agent.sqlite3";
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(file);
    co_await store.set("kept", Json("yes"));
    co_await store.close();
  });
  for (const fs::path& path : {dir_.path(), state(), state() / "credential", file}) {
    ASSERT_EQ(::chown(path.c_str(), HUB_USER, HUB_USER), 0) << path;
  }
  fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);

  const halvane::test::HubResult result = run_as_hub_user(env(), dir_.path());

  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_THAT(result.err, HasSubstr(file.string() +
                                    " cannot be written by the hub's user; make that user its owner, with read and "
                                    "write (mode 0600), then start the hub again"));
  EXPECT_TRUE(server_.requests().empty()) << "a hub that cannot keep what it does served";
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read);
  EXPECT_EQ(halvane::test::stored_fact(state(), "kept"), "yes");
}

// Files restored by root (the store with its two journal files, as a backup of a running hub holds them) with only
// the store given back to the hub's user; or a store whose directory root took back. `arrange` leaves the one
// thing named `refused` (a file of the state directory, or the directory itself when empty) unwritable to the
// hub's user.
struct Unwritable {
  const char* name;
  const char* refused;
  void (*arrange)(const fs::path& state);
};

// Named by its case in a failure's message.
void PrintTo(const Unwritable& unwritable, std::ostream* out) { *out << unwritable.name; }

void chmod_to(const fs::path& path, fs::perms mode) { fs::permissions(path, mode, fs::perm_options::replace); }
void give_to_hub_user(const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), HUB_USER, HUB_USER), 0) << path; }

constexpr auto READABLE_BY_ALL = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;

const Unwritable UNWRITABLE[] = {
    // Readable, so that the engine would open it read-only without a word.
    {"JournalReadOnly", "agent.sqlite3-wal",
     [](const fs::path& state) {
       chmod_to(state / "agent.sqlite3-wal", READABLE_BY_ALL);
       give_to_hub_user(state / "agent.sqlite3-shm");
     }},
    {"SharedMemoryReadOnly", "agent.sqlite3-shm",
     [](const fs::path& state) {
       chmod_to(state / "agent.sqlite3-shm", READABLE_BY_ALL);
       give_to_hub_user(state / "agent.sqlite3-wal");
     }},
    // Owner-only, as restored: the engine cannot even read it.
    {"JournalOfAnotherUser", "agent.sqlite3-wal",
     [](const fs::path& state) { give_to_hub_user(state / "agent.sqlite3-shm"); }},
    {"SharedMemoryOfAnotherUser", "agent.sqlite3-shm",
     [](const fs::path& state) { give_to_hub_user(state / "agent.sqlite3-wal"); }},
    // The journal files are made as the store opens, and the directory cannot take them; the lock file the hub
    // takes first is there already.
    {"DirectoryReadOnly", "",
     [](const fs::path& state) {
       fs::remove(state / "agent.sqlite3-wal");
       fs::remove(state / "agent.sqlite3-shm");
       std::ofstream(state / "hub.lock").close();
       give_to_hub_user(state / "hub.lock");
       ASSERT_EQ(::chown(state.c_str(), 0, 0), 0);
       chmod_to(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
     }},
};

class StoreFilesAccess : public StoreAccess, public testing::WithParamInterface<Unwritable> {};

TEST_P(StoreFilesAccess, WhatTheHubsUserMayNotWriteIsNamedAtStartAndLeftAsItIs) {
  if (halvane::test::windows_hub()) GTEST_SKIP() << "the modes and owners of POSIX files";
  if (::geteuid() != 0) GTEST_SKIP() << "running the hub as another user needs root";
  const Unwritable& unwritable = GetParam();
  enrol_on_disk();
  const fs::path file = state() / "agent.sqlite3";
  const fs::path backup = dir_.path() / "backup";
  fs::create_directory(backup);
  // The journal files are copied while the store is open, as a backup of a running hub holds them, and put back
  // beside the store once it is closed: they hold what the store holds.
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(file);
    co_await store.set("kept", Json("yes"));
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::copy_file(file.string() + suffix, backup / (file.filename().string() + suffix));
    }
    co_await store.close();
  });
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::copy_file(backup / (file.filename().string() + suffix), file.string() + suffix);
  }
  for (const fs::path& path : {dir_.path(), state(), state() / "credential", file}) give_to_hub_user(path);
  unwritable.arrange(state());
  ASSERT_FALSE(HasFailure());
  const fs::path refused = *unwritable.refused == '\0' ? state() : state() / unwritable.refused;
  struct stat before {};
  ASSERT_EQ(::stat(refused.c_str(), &before), 0);

  const halvane::test::HubResult result = run_as_hub_user(env(), dir_.path());

  EXPECT_EQ(result.status, 1) << describe(result);
  const std::string way_out = *unwritable.refused == '\0' ? "read, write and search (mode 0700)"
                                                           : "read and write (mode 0600)";
  EXPECT_THAT(result.err, HasSubstr(refused.string() +
                                    " cannot be written by the hub's user; make that user its owner, with " +
                                    way_out + ", then start the hub again"));
  EXPECT_TRUE(server_.requests().empty()) << "a hub that cannot keep what it does served";
  struct stat after {};
  ASSERT_EQ(::stat(refused.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(halvane::test::stored_fact(state(), "kept"), "yes");
}

INSTANTIATE_TEST_SUITE_P(StoreFiles, StoreFilesAccess, testing::ValuesIn(UNWRITABLE),
                         [](const testing::TestParamInfo<Unwritable>& info) { return std::string(info.param.name); });

}  // namespace
