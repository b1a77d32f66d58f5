#include "halvane/fs/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
using halvane::fs::SystemError;

using halvane::test::TempDir;

using halvane::test::slurp;

void put(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

int open_descriptors() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

template <class F>
int errno_of(F&& step) {
  try {
    step();
  } catch (const SystemError& error) {
    return error.error_number();
  }
  return 0;
}

TEST(DurableWrite, ReplacesTheTargetOwnerOnlyThroughTheStagingFileAndSyncsItsDirectory) {
  TempDir dir;
  const fs::path target = dir.path() / "credential";
  put(target, "old", 0644);
  std::vector<std::pair<fs::path, fs::path>> replaced;
  halvane::fs::write_durably(target, "new bytes", [&](const fs::path& source, const fs::path& to) {
    EXPECT_EQ(mode_of(source), 0600u);
    EXPECT_EQ(slurp(source), "new bytes");
    replaced.emplace_back(source, to);
    halvane::fs::replace_durably(source, to);
  });
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].first, dir.path() / ".credential.new");
  EXPECT_EQ(replaced[0].second, target);
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / ".credential.new"));
}

TEST(DurableWrite, RemovesALeftoverStagingFileOrLinkWithoutTouchingWhatALinkPointsAt) {
  TempDir dir;
  const fs::path target = dir.path() / "state";
  const fs::path elsewhere = dir.path() / "elsewhere";
  put(elsewhere, "keep me");

  put(dir.path() / ".state.new", "half a write");
  halvane::fs::write_durably(target, "first");
  EXPECT_EQ(slurp(target), "first");

  fs::create_symlink(elsewhere, dir.path() / ".state.new");
  halvane::fs::write_durably(target, "second");
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(elsewhere), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / ".state.new")));
}

TEST(DurableWrite, AFailureAtAnyStepLeavesTheOldFileByteForByte) {
  TempDir dir;
  const fs::path target = dir.path() / "credential";
  const std::string old_bytes = "{\"token\": \"old\"}";

  // Something that is not a leftover file at the staging name: nothing is written, nothing is removed.
  put(target, old_bytes);
  fs::create_directory(dir.path() / ".credential.new");
  EXPECT_EQ(errno_of([&] { halvane::fs::write_durably(target, "new"); }), EISDIR);
  EXPECT_EQ(slurp(target), old_bytes);
  EXPECT_TRUE(fs::is_directory(dir.path() / ".credential.new"));
  fs::remove(dir.path() / ".credential.new");

  // The rename step fails.
  EXPECT_EQ(errno_of([&] {
              halvane::fs::write_durably(target, "new", [](const fs::path& source, const fs::path&) {
                halvane::fs::raise_system_error(EIO, source);
              });
            }),
            EIO);
  EXPECT_EQ(slurp(target), old_bytes);
  EXPECT_FALSE(fs::exists(dir.path() / ".credential.new"));

  // The disk fills while writing: a file size limit makes the kernel refuse the write (root included).
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  int failure = errno_of([&] { halvane::fs::write_durably(target, std::string(64, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(failure, EFBIG);
  EXPECT_EQ(slurp(target), old_bytes);
  EXPECT_FALSE(fs::exists(dir.path() / ".credential.new"));
}

TEST(DurableWrite, StagingIsCreatedExclusivelyAndNeverThroughALink) {
  TempDir dir;
  const fs::path staging = dir.path() / ".x.new";
  const fs::path pointed_at = dir.path() / "pointed-at";

  fs::create_symlink(pointed_at, staging);  // dangling
  EXPECT_EQ(errno_of([&] { halvane::fs::create_exclusive(staging); }), EEXIST);
  EXPECT_FALSE(fs::exists(pointed_at));

  fs::remove(staging);
  put(staging, "someone else's");
  EXPECT_EQ(errno_of([&] { halvane::fs::create_exclusive(staging); }), EEXIST);
  EXPECT_EQ(slurp(staging), "someone else's");

  fs::remove(staging);
  mode_t saved = ::umask(0);
  const halvane::fs::Descriptor created = halvane::fs::create_exclusive(staging);
  ::umask(saved);
  EXPECT_EQ(mode_of(staging), 0600u);
  EXPECT_EQ(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(DurableReplace, MissingSourceRaisesAndLeavesTheTarget) {
  TempDir dir;
  put(dir.path() / "target", "target bytes");
  put(dir.path() / "source", "source bytes");
  halvane::fs::replace_durably(dir.path() / "source", dir.path() / "target");
  EXPECT_EQ(slurp(dir.path() / "target"), "source bytes");
  EXPECT_FALSE(fs::exists(dir.path() / "source"));

  try {
    halvane::fs::replace_durably(dir.path() / "source", dir.path() / "target");
    FAIL() << "a missing source must raise";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(error.kind(), "FileNotFoundError");
    EXPECT_EQ(std::string(error.what()), "[Errno 2] No such file or directory: '" + (dir.path() / "source").string() +
                                             "' -> '" + (dir.path() / "target").string() + "'");
  }
  EXPECT_EQ(slurp(dir.path() / "target"), "source bytes");
}

TEST(DirectorySync, RaisesForWhatIsNotADirectoryAndLeavesNoDescriptorOpen) {
  TempDir dir;
  put(dir.path() / "file", "x");
  const int before = open_descriptors();
  halvane::fs::sync_directory(dir.path());
  EXPECT_EQ(errno_of([&] { halvane::fs::sync_directory(dir.path() / "file"); }), ENOTDIR);
  EXPECT_EQ(errno_of([&] { halvane::fs::sync_directory(dir.path() / "missing"); }), ENOENT);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(MakeDirectories, MakesTheLeafOwnerOnlyAndKeepsWhatAlreadyStands) {
  TempDir dir;
  mode_t saved = ::umask(022);
  halvane::fs::make_directories(dir.path() / "a" / "b" / "state/", 0700);
  ::umask(saved);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "state"), 0700u);

  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  halvane::fs::make_directories(dir.path() / "open", 0700);
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);

  fs::create_directory_symlink(dir.path() / "open", dir.path() / "link");
  halvane::fs::make_directories(dir.path() / "link", 0700);

  put(dir.path() / "plain", "x");
  EXPECT_EQ(errno_of([&] { halvane::fs::make_directories(dir.path() / "plain", 0700); }), EEXIST);
  EXPECT_EQ(errno_of([&] { halvane::fs::make_directories(dir.path() / "plain" / "below", 0700); }), ENOTDIR);
}

TEST(SmallFiles, ReadAndRemoveTellAbsenceFromFailure) {
  TempDir dir;
  EXPECT_EQ(halvane::fs::read_file_if_exists(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(errno_of([&] { halvane::fs::read_file_if_exists(dir.path()); }), EISDIR);
  put(dir.path() / "f", std::string("a\0b", 3));
  EXPECT_EQ(halvane::fs::read_file_if_exists(dir.path() / "f"), std::string("a\0b", 3));

  EXPECT_TRUE(halvane::fs::remove_if_exists(dir.path() / "f"));
  EXPECT_FALSE(halvane::fs::remove_if_exists(dir.path() / "f"));
  fs::create_directory(dir.path() / "d");
  EXPECT_EQ(errno_of([&] { halvane::fs::remove_if_exists(dir.path() / "d"); }), EISDIR);
}

TEST(SystemErrorKinds, FollowThePythonNamesForTheErrno) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "FileNotFoundError"}, {EEXIST, "FileExistsError"},   {EWOULDBLOCK, "BlockingIOError"},
      {EACCES, "PermissionError"},   {EISDIR, "IsADirectoryError"}, {EIO, "OSError"},
  };
  for (const auto& [number, kind] : cases) {
    EXPECT_EQ(SystemError(number, "x").kind(), kind) << number;
  }
}

// A library's error code is named by the same mapping when it carries the system's number, and is no system
// error by name when it does not.
TEST(SystemErrorKinds, ALibrarysErrorCodeIsNamedAndWordedOnlyForTheSystemsNumbers) {
  const std::error_code system(ECONNREFUSED, std::system_category());
  EXPECT_EQ(halvane::fs::error_kind(system), "ConnectionRefusedError");
  EXPECT_EQ(halvane::fs::error_text(system),
            "[Errno " + std::to_string(ECONNREFUSED) + "] " + std::strerror(ECONNREFUSED));
  EXPECT_EQ(halvane::fs::error_kind(std::error_code(ENOENT, std::generic_category())), "FileNotFoundError");
  const std::error_code other = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(halvane::fs::error_kind(other), "OSError");
  EXPECT_EQ(halvane::fs::error_text(other), other.message());
  EXPECT_EQ(errno_of([&] { halvane::fs::raise_error_code(other); }), EIO);
  EXPECT_EQ(errno_of([&] { halvane::fs::raise_error_code(system); }), ECONNREFUSED);
}

TEST(DirectoryLock, ASecondWriterWaitsUntilTheFirstIsDone) {
  TempDir dir;
  std::atomic<bool> second_holds{false};
  std::optional<halvane::fs::DirectoryLock> first(std::in_place, dir.path());
  std::thread second([&] {
    halvane::fs::DirectoryLock lock(dir.path());
    second_holds = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(second_holds.load());
  first.reset();
  second.join();
  EXPECT_TRUE(second_holds.load());
}

}  // namespace
