// The file digest and the constant-time comparison.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "halvane/fs/durable.h"
#include "halvane/hash/compare.h"
#include "halvane/hash/sha256.h"
#include "support/hub_process.h"

namespace {

namespace hash = halvane::hash;

// Files across the read block's edges, read from wherever the descriptor stands.
TEST(FileDigest, HashesWhatIsLeftToReadInBlocks) {
  halvane_test::TempDir dir;
  std::string content;
  for (std::size_t i = 0; i < 2 * 65536 + 7; ++i) content += static_cast<char>(i * 31 % 251);
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, content.size()}) {
    SCOPED_TRACE(size);
    const auto path = dir.path() / "sound";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content.substr(0, size);
    const halvane::fs::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    std::error_code error = std::make_error_code(std::errc::io_error);  // cleared on success
    EXPECT_EQ(hash::sha256_hex_of(file.get(), error), hash::sha256_hex(content.substr(0, size)));
    EXPECT_FALSE(error);
  }
  const halvane::fs::Descriptor file(::open((dir.path() / "sound").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(file.get(), 10, SEEK_SET), 10);
  std::error_code error;
  EXPECT_EQ(hash::sha256_hex_of(file.get(), error), hash::sha256_hex(content.substr(10)));
}

TEST(FileDigest, AFailedReadIsReportedWithItsErrno) {
  halvane_test::TempDir dir;
  const halvane::fs::Descriptor directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::error_code error;
  EXPECT_EQ(hash::sha256_hex_of(directory.get(), error), "");
  EXPECT_EQ(error, std::errc::is_a_directory);
}

TEST(ConstantTimeEqual, SameBytesOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {std::string("a\0c", 3), std::string("a\0c", 3), true},
      {std::string("a\0c", 3), std::string("a\0d", 3), false},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
