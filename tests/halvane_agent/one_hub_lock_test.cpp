/*
 * Checks the lock that keeps a state directory to one hub at a time, using real files in temporary
 * directories. The tests call lock_state_dir and hold the lock for as long as the returned guard
 * lives. Two helpers look at the outcome from outside, one through stat and one through
 * /proc/self/fd, so the tests need Linux. Refusals are told apart by type: AlreadyRunningError
 * when the lock cannot be taken, OSError when the directory cannot be made.
 */
#include "halvane_agent/one_hub_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
using halvane_agent::one_hub_lock::AlreadyRunningError;
using halvane_agent::one_hub_lock::lock_state_dir;

// Masks with 07777 to drop the file type, so that files and directories compare with plain modes.
unsigned hub_lock_mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The descriptors this process has open on `file`, each with whether it is close-on-exec.
std::vector<bool> open_on(const fs::path& file) {
  std::vector<bool> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The error_code form gives an empty path for an entry that has gone meanwhile, so it is
    // skipped instead of throwing.
    if (fs::read_symlink(entry.path(), error) != file) continue;
    const int fd = std::stoi(entry.path().filename().string());
    found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

TEST(OneHubLock, MakesTheStateAndHoldsTheLockUntilLeft) {
  halvane::test::TempDir dir;
  const fs::path state = dir.path() / "a" / "state";
  {
    const auto held = lock_state_dir(state);
    EXPECT_EQ(hub_lock_mode_of(state), 0700u);
    EXPECT_EQ(hub_lock_mode_of(state / "hub.lock"), 0600u);
    EXPECT_EQ(open_on(state / "hub.lock"), std::vector<bool>{true}) << "one descriptor, close-on-exec";

    try {
      // Tried from the same process, so a lock that shuts out only other processes would not do.
      const auto second = lock_state_dir(state);
      ADD_FAILURE() << "a second guard took the lock";
    } catch (const AlreadyRunningError& error) {
      EXPECT_EQ(error.state_dir(), state);
      EXPECT_NE(std::string(error.what()).find("(" + state.string() + ")"), std::string::npos) << error.what();
      EXPECT_NE(error.cause(), nullptr);
    }
    EXPECT_EQ(open_on(state / "hub.lock").size(), 1u) << "the refused guard closed its descriptor";
  }
  EXPECT_TRUE(open_on(state / "hub.lock").empty());
  const auto again = lock_state_dir(state);
}

TEST(OneHubLock, KeepsAnExistingLockFileAsItIs) {
  halvane::test::TempDir dir;
  const fs::path lock = dir.path() / "hub.lock";
  // Four bytes here and mode 0640 below make a truncation or a chmod show.
  std::ofstream(lock) << "left";
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  { const auto held = lock_state_dir(dir.path()); }
  EXPECT_EQ(hub_lock_mode_of(lock), 0640u);
  EXPECT_EQ(fs::file_size(lock), 4u);
}

TEST(OneHubLock, AnyFailureOfTheLockCallCountsAsAnotherHub) {
  struct NoLocks : halvane::test::FakePlatform {
    // ENOLCK means the system has no lock to give, not that another hub holds this one.
    void lock_exclusive(int) const override { halvane::fs::raise_system_error(ENOLCK); }
  };
  halvane::test::TempDir dir;
  const NoLocks platform;
  EXPECT_THROW((void)lock_state_dir(dir.path(), &platform), AlreadyRunningError);
  EXPECT_TRUE(open_on(dir.path() / "hub.lock").empty());
}

TEST(OneHubLock, AStateThatCannotBeMadeIsNotAnotherHub) {
  halvane::test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  try {
    (void)lock_state_dir(dir.path() / "file");
    ADD_FAILURE() << "a regular file served as the state directory";
  } catch (const AlreadyRunningError&) {
    ADD_FAILURE() << "reported as another hub";
  } catch (const halvane::OSError&) {
  }
}

}  // namespace
