// The reader of the small files the system keeps for itself: bounded, never waiting on what stands there.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
using halvane::fs::read_small_file;

TEST(SmallStateFile, ReadsAtMostOneByteBeyondItsLimitAndOnlyFromARegularFile) {
  halvane::test::TempDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file, std::ios::binary) << std::string("abc\0defghij", 11);
  EXPECT_EQ(read_small_file(file, 11), std::string("abc\0defghij", 11));
  EXPECT_EQ(read_small_file(file, 4), std::string("abc\0d", 5));
  EXPECT_EQ(read_small_file(file, 0), "a");
  EXPECT_EQ(read_small_file(dir.path() / "missing", 10), std::nullopt);

  try {
    read_small_file(dir.path(), 10);
    ADD_FAILURE() << "a directory was read";
  } catch (const halvane::fs::SystemError& error) {
    EXPECT_EQ(error.error_number(), EISDIR);
  }
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  for (const char* name : {"fifo", "zero"}) {
    EXPECT_THROW(read_small_file(dir.path() / name, 10), halvane::fs::NotRegularFileError) << name;
  }
}

}  // namespace
