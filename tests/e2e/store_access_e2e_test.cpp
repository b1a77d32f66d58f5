// The built hub on a store file its user may only read (restored from a backup, copied by root with its mode): the
// engine would open it read-only without a word and every record would wait in memory for ever, so the hub refuses
// to start, naming the file and the way out, and leaves the file as it is. So it does when what it may not write
// is one of the two journal files beside the store, or the directory that holds them. `status` reads such a store
// and writes nothing beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <ostream>
#include <sstream>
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

class StoreAccess : public halvane::test::ServingHub {
 protected:
  fs::path store_file() const { return state() / "agent.sqlite3"; }
  // Sets the fact `key` in the store and copies the store's files named by `suffixes` ("" for the store itself)
  // while it is open, as a backup of a running hub holds them, nothing copied from the log into the file since it
  // was opened; answers the backup's folder. Closing the store copies the log into the file and takes it away.
  fs::path set_and_back_up(const std::string& key, const Json& value,
                           std::initializer_list<const char*> suffixes) const {
    const fs::path file = store_file();
    const fs::path backup = dir_.path() / "backup";
    fs::create_directory(backup);
    halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
      auto store = co_await halvane_agent::store::Store::open(file);
      co_await store.set(key, value);
      for (const char* suffix : suffixes) {
        fs::copy_file(file.string() + suffix, backup / (file.filename().string() + suffix));
      }
      co_await store.close();
    });
    return backup;
  }
};

// An unprivileged user, as the service's own is.
constexpr uid_t HUB_USER = 65534;

// The built hub's `command` as HUB_USER, to its end.
halvane::test::HubResult run_as_hub_user(const halvane::test::Environment& env, const fs::path& cwd,
                                         const std::string& command = "run") {
  halvane::test::Hub hub({.args = {"--reuid=" + std::to_string(HUB_USER), "--regid=" + std::to_string(HUB_USER),
                                   "--clear-groups", "--", halvane::test::hub_program().string(), command},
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
  const fs::path file = store_file();
  // The journal files are put back beside the store once it is closed: they hold what the store holds.
  const fs::path backup = set_and_back_up("kept", Json("yes"), {"-wal", "-shm"});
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

// The state directory as `status` finds it: the store with or without its log (the last contact in the log newer
// than the one in the file, as a backup taken while the hub ran holds it), never the log's shared index, which the
// engine would make for its reading; what the hub's user may not write; and what `status` names where it cannot
// read, "" where it answers.
struct Looked {
  const char* name;
  bool log;
  unsigned store_mode;  // the log's too
  bool directory_read_only;
  bool log_of_another_user;  // root's, owner-only: the hub's user cannot even read it
  const char* refused;
};

void PrintTo(const Looked& looked, std::ostream* out) { *out << looked.name; }

const Looked LOOKED[] = {
    {"ReadOnlyStore", false, 0444, false, false, ""},
    {"LogWithoutIndex", true, 0600, false, false, ""},
    {"ReadOnlyStoreAndLog", true, 0444, false, false, ""},
    {"ReadOnlyDirectory", false, 0600, true, false, ""},
    {"ReadOnlyDirectoryWithLog", true, 0600, true, false, ""},
    {"LogOfAnotherUser", true, 0600, false, true, "agent.sqlite3-wal"},
};

// Each entry of a directory by name: its mode, owner, size and the time it was last written, to the nanosecond.
std::map<std::string, std::string> listing(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat file {};
    if (::lstat(entry.path().c_str(), &file) != 0) continue;
    std::ostringstream seen;
    seen << std::oct << (file.st_mode & 07777) << std::dec << " uid " << file.st_uid << " " << file.st_size
         << " bytes written " << file.st_mtim.tv_sec << "." << file.st_mtim.tv_nsec;
    entries[entry.path().filename().string()] = seen.str();
  }
  return entries;
}

std::string shown(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, seen] : entries) text += "\n  " + name + ": " + seen;
  return text;
}

class StatusAccess : public StoreAccess, public testing::WithParamInterface<Looked> {};

// Run by root, `status` runs as the hub's user, whom the modes bind; run by another user, as that user.
TEST_P(StatusAccess, StatusWritesNothingBesideTheStoreAndAnswersOrNamesWhatToPutRight) {
  if (halvane::test::windows_hub()) GTEST_SKIP() << "the modes and owners of POSIX files";
  const Looked& looked = GetParam();
  const bool root = ::geteuid() == 0;
  if (looked.log_of_another_user && !root) GTEST_SKIP() << "a file of another user needs root to make";
  enrol_on_disk();
  const fs::path file = store_file();
  set_and_back_up("last_contact", Json("2025-03-05T09:58:00Z"), {});
  const fs::path backup = set_and_back_up("last_contact", Json("2025-03-05T09:59:00Z"), {"", "-wal"});
  if (looked.log) {
    for (const char* suffix : {"", "-wal"}) {
      fs::copy_file(backup / (file.filename().string() + suffix), file.string() + suffix,
                    fs::copy_options::overwrite_existing);
    }
  }
  ASSERT_FALSE(fs::exists(file.string() + "-shm"));
  const fs::path log = file.string() + "-wal";
  if (root) {
    for (const fs::path& path : {dir_.path(), state(), state() / "credential", file}) give_to_hub_user(path);
    if (looked.log && !looked.log_of_another_user) give_to_hub_user(log);
  }
  chmod_to(file, static_cast<fs::perms>(looked.store_mode));
  if (looked.log && !looked.log_of_another_user) chmod_to(log, static_cast<fs::perms>(looked.store_mode));
  if (looked.directory_read_only) chmod_to(state(), static_cast<fs::perms>(0555));
  ASSERT_FALSE(HasFailure());
  const auto before = listing(state());

  const halvane::test::HubResult result =
      root ? run_as_hub_user(env(), dir_.path(), "status")
           : halvane::test::run_hub({.args = {"status"}, .env = env(), .cwd = dir_.path()});

  const auto after = listing(state());
  chmod_to(state(), fs::perms::owner_all);  // for the directory's removal
  EXPECT_EQ(before, after) << "before:" << shown(before) << "\nafter:" << shown(after);
  if (*looked.refused == '\0') {
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_THAT(result.out, HasSubstr("\nLast contact:    2025-03-05T09:59:00Z\n"));
  } else {
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_THAT(result.err, HasSubstr((state() / looked.refused).string() +
                                      " cannot be written by the hub's user; make that user its owner, with read "
                                      "and write (mode 0600), then start the hub again"));
  }
}

INSTANTIATE_TEST_SUITE_P(Status, StatusAccess, testing::ValuesIn(LOOKED),
                         [](const testing::TestParamInfo<Looked>& info) { return std::string(info.param.name); });

}  // namespace
