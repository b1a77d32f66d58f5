// The Windows forms of the file steps, run under wine (or on Windows) by the Windows checks' program: the parts
// that only the system itself can answer. Built for Windows only.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "halvane/fs/files.h"
#include "halvane/fs/reader.h"

namespace {

namespace fs = std::filesystem;
using halvane::fs::SystemError;

struct Folder {
  Folder() {
    path = fs::temp_directory_path() /
           ("halvane-fs-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++made));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
  static inline int made = 0;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

template <class Step>
std::optional<SystemError> failure_of(Step&& step) {
  try {
    step();
  } catch (const SystemError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(WindowsDurableWrite, ReplacesAnExistingTargetAndLeavesNoStagingFile) {
  Folder folder;
  const fs::path target = folder.path / "credential";
  put(target, "old bytes, longer than the new");
  halvane::fs::write_durably(target, std::string("new\0\r\n", 6));
  EXPECT_EQ(slurp(target), std::string("new\0\r\n", 6));
  EXPECT_FALSE(fs::exists(halvane::fs::staging_path(target)));

  // A leftover staging file of a write cut short goes first.
  put(halvane::fs::staging_path(target), "leftover");
  halvane::fs::write_durably(target, "again");
  EXPECT_EQ(slurp(target), "again");

  // A refused rename leaves the target as it was and the staging file gone, and names the error as elsewhere.
  const auto refused = failure_of([&] {
    halvane::fs::write_durably(target, "never", [](const fs::path& source, const fs::path&) {
      halvane::fs::rename_over(source, fs::path("Z:\\no\\such\\folder\\x"));
    });
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), "FileNotFoundError") << refused->what();
  EXPECT_NE(std::string(refused->what()).find("[WinError "), std::string::npos) << refused->what();
  EXPECT_EQ(slurp(target), "again");
  EXPECT_FALSE(fs::exists(halvane::fs::staging_path(target)));
}

TEST(WindowsDurableWrite, CreatingExclusivelyRefusesWhatStandsThere) {
  Folder folder;
  const fs::path staging = folder.path / ".x.new";
  put(staging, "someone else's");
  const auto refused = failure_of([&] { halvane::fs::create_exclusive(staging); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_number(), EEXIST);
  EXPECT_EQ(refused->kind(), "FileExistsError");
  EXPECT_EQ(slurp(staging), "someone else's");
}

TEST(WindowsReservedWrite, CommitsOverTheRoomAndReleaseGivesItBack) {
  Folder folder;
  const fs::path target = folder.path / "credential";
  {
    halvane::fs::ReservedWrite room(target, 64);
    EXPECT_EQ(fs::file_size(halvane::fs::staging_path(target)), 64U);
    room.commit("token");
  }
  EXPECT_EQ(slurp(target), "token");
  EXPECT_FALSE(fs::exists(halvane::fs::staging_path(target)));
  { halvane::fs::ReservedWrite room(target, 64); }
  EXPECT_FALSE(fs::exists(halvane::fs::staging_path(target)));
  EXPECT_EQ(slurp(target), "token");
}

// A claiming service holds its reserved staging file open while `enrol` writes beside it: `enrol` removes that
// file and makes its own at the same name at once. File systems that keep a removed file's name taken while it is
// open (FAT, exFAT, shares, older Windows, wine) must not make that fail; the holder then writes whole all the same.
TEST(WindowsReservedWrite, AWriterBesideAHeldRoomTakesItsNameAtOnce) {
  Folder folder;
  const fs::path target = folder.path / "credential";
  halvane::fs::ReservedWrite held(target, 64);
  halvane::fs::write_durably(target, "written beside");
  EXPECT_EQ(slurp(target), "written beside");
  EXPECT_FALSE(fs::exists(halvane::fs::staging_path(target)));
  held.commit("the holder's");
  EXPECT_EQ(slurp(target), "the holder's");
  held.release();
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(folder.path)) left += entry.path() != target;
  EXPECT_EQ(left, 0U) << "the file renamed aside went once its holder closed it";
}

TEST(WindowsSmallFiles, ReadOnlyRegularFilesAndNameFailuresAsElsewhere) {
  Folder folder;
  put(folder.path / "f", "abcdef");
  EXPECT_EQ(halvane::fs::read_small_file(folder.path / "f", 3), "abcd");
  EXPECT_EQ(halvane::fs::read_small_file(folder.path / "missing", 3), std::nullopt);
  EXPECT_EQ(halvane::fs::read_file_if_exists(folder.path / "missing"), std::nullopt);

  const auto directory = failure_of([&] { halvane::fs::read_small_file(folder.path, 3); });
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->error_number(), EISDIR);
  EXPECT_EQ(directory->kind(), "IsADirectoryError");
  EXPECT_THROW(halvane::fs::read_small_file("NUL", 3), halvane::fs::NotRegularFileError);

  EXPECT_TRUE(halvane::fs::remove_if_exists(folder.path / "f"));
  EXPECT_FALSE(halvane::fs::remove_if_exists(folder.path / "f"));
  fs::create_directory(folder.path / "d");
  const auto removed = failure_of([&] { halvane::fs::remove_if_exists(folder.path / "d"); });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->error_number(), EISDIR);
}

// The system finds "europe/london", "Europe/London." and a short name all as the same file; only the folder's
// own spelling counts as that name.
TEST(WindowsSmallFiles, ANameIsSpelledAsItsFolderSpellsIt) {
  Folder folder;
  fs::create_directory(folder.path / "Europe");
  put(folder.path / "Europe" / "London", "TZif");
  put(folder.path / "LongerThanEightLetters", "TZif");
  const std::pair<const char*, bool> cases[] = {
      {"Europe/London", true},   {"europe/London", false}, {"Europe/LONDON", false},
      {"Europe/London.", false}, {"Europe/Lond?n", false}, {"Europe/Paris", false},
      {"Europe", true},          {"LONGER~1", false},      {"LongerThanEightLetters", true},
  };
  for (const auto& [name, spelled] : cases) {
    EXPECT_EQ(halvane::fs::spelled_as_stored(folder.path, name), spelled) << name;
  }
}

TEST(WindowsMakeDirectories, MakesTheChainAndKeepsWhatStands) {
  Folder folder;
  const fs::path leaf = folder.path / "a" / "b" / "c";
  halvane::fs::make_directories(leaf.string() + "\\", 0700);
  EXPECT_TRUE(fs::is_directory(leaf));
  halvane::fs::make_directories(leaf, 0700);
  put(folder.path / "plain", "x");
  const auto refused = failure_of([&] { halvane::fs::make_directories(folder.path / "plain", 0700); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_number(), EEXIST);
}

TEST(WindowsDirectoryLock, ASecondHolderWaitsWhateverSpellingOfThePathItUses) {
  Folder folder;
  std::atomic<bool> second_holds{false};
  std::optional<halvane::fs::DirectoryLock> first(std::in_place, folder.path);
  std::thread second([&] {
    // The same folder by another spelling: a trailing separator and forward slashes.
    halvane::fs::DirectoryLock lock(fs::path(folder.path.generic_string() + "/"));
    second_holds = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_holds.load());
  first.reset();
  second.join();
  EXPECT_TRUE(second_holds.load());

  // Another folder has a lock of its own.
  Folder other;
  const halvane::fs::DirectoryLock held(folder.path);
  std::thread elsewhere([&] { const halvane::fs::DirectoryLock lock(other.path); });
  elsewhere.join();
}

TEST(WindowsFiles, PipesReadersAndRenamesWork) {
  halvane::fs::PipeEnds pipe = halvane::fs::make_pipe();
  halvane::fs::write_all(pipe.write.get(), "bytes\n");
  pipe.write.reset();
  EXPECT_EQ(halvane::fs::read_line(pipe.read.get()), "bytes");

  Folder folder;
  put(folder.path / "sound", "0123456789");
  {
    halvane::fs::FileReader reader(folder.path / "sound");
    EXPECT_TRUE(reader.is_regular());
    EXPECT_EQ(reader.size(), 10);
    const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(reader.mtime_ns());
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
    char got[4] = {};
    EXPECT_EQ(reader.read(got, sizeof got), 4U);
    EXPECT_EQ(std::string(got, 4), "0123");
  }
  EXPECT_EQ(halvane::fs::regular_file_size(folder.path / "sound"), 10U);
  EXPECT_EQ(halvane::fs::regular_file_size(folder.path), std::nullopt);

  put(folder.path / "other", "other");
  halvane::fs::rename_over(folder.path / "other", folder.path / "sound");
  EXPECT_EQ(slurp(folder.path / "sound"), "other");

  // As on POSIX, a file being read may be removed meanwhile; the reader keeps what it opened.
  halvane::fs::FileReader reading(folder.path / "sound");
  EXPECT_TRUE(halvane::fs::remove_if_exists(folder.path / "sound"));
  char got[5] = {};
  EXPECT_EQ(reading.read(got, sizeof got), 5U);
}

TEST(WindowsErrorKinds, WindowsAndWinsockNumbersAreNamedAsTheirErrno) {
  const std::pair<int, std::string_view> cases[] = {
      {ERROR_FILE_NOT_FOUND, "FileNotFoundError"}, {ERROR_ACCESS_DENIED, "PermissionError"},
      {ERROR_ALREADY_EXISTS, "FileExistsError"},   {WSAECONNREFUSED, "ConnectionRefusedError"},
      {WSAECONNRESET, "ConnectionResetError"},     {WSAETIMEDOUT, "TimeoutError"},
      {WSAEWOULDBLOCK, "BlockingIOError"},         {WSAESHUTDOWN, "BrokenPipeError"},
      {ERROR_INVALID_FUNCTION, "OSError"},
  };
  for (const auto& [number, kind] : cases) {
    const std::error_code code(number, std::system_category());
    EXPECT_EQ(halvane::fs::error_kind(code), kind) << number;
    EXPECT_EQ(halvane::fs::error_text(code).rfind("[WinError " + std::to_string(number) + "] ", 0), 0U)
        << halvane::fs::error_text(code);
    // Boost keeps a system category of its own here; a number an Asio step reports there reads alike.
    const boost::system::error_code reported(number, boost::system::system_category());
    EXPECT_EQ(halvane::fs::error_kind(reported), kind) << number;
    EXPECT_EQ(halvane::fs::error_text(reported), halvane::fs::error_text(code));
  }
  EXPECT_EQ(halvane::fs::error_kind(std::error_code(ENOENT, std::generic_category())), "FileNotFoundError");
}

// One table serves the files, the sockets and the children: a program the system cannot load is ENOEXEC whoever
// asks, and a number with no counterpart is EINVAL, as Python has it.
TEST(WindowsErrorKinds, WindowsNumbersBecomeTheErrnoThatStandsForThem) {
  const std::pair<unsigned long, int> cases[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},       {ERROR_FILENAME_EXCED_RANGE, ENOENT},
      {ERROR_SHARING_VIOLATION, EACCES},    {ERROR_BAD_EXE_FORMAT, ENOEXEC},
      {ERROR_BAD_FORMAT, ENOEXEC},          {ERROR_EXE_MACHINE_TYPE_MISMATCH, ENOEXEC},
      {ERROR_BROKEN_PIPE, EPIPE},           {ERROR_INVALID_FUNCTION, EINVAL},
      {ERROR_INVALID_PARAMETER, EINVAL},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(halvane::fs::errno_of_windows_error(number), expected) << number;
  }
}

}  // namespace
