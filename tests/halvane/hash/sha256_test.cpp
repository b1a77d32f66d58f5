// The file digest and the constant-time comparison.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "halvane/fs/reader.h"
#include "halvane/hash/compare.h"
#include "halvane/hash/sha256.h"
#include "support/hub_process.h"

namespace {

namespace hash = halvane::hash;

// Files across the read block's edges, read from wherever the descriptor stands.
TEST(FileDigest, HashesWhatIsLeftToReadInBlocks) {
  halvane::test::TempDir dir;
  std::string content;
  for (std::size_t i = 0; i < 2 * 65536 + 7; ++i) content += static_cast<char>(i * 31 % 251);
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, content.size()}) {
    SCOPED_TRACE(size);
    const auto path = dir.path() / "sound";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content.substr(0, size);
    halvane::fs::FileReader file(path);
    std::error_code error = std::make_error_code(std::errc::io_error);  // cleared on success
    EXPECT_EQ(hash::sha256_hex_of(file, error), hash::sha256_hex(content.substr(0, size)));
    EXPECT_FALSE(error);
  }
  halvane::fs::FileReader file(dir.path() / "sound");
  char skipped[10];
  ASSERT_EQ(file.read(skipped, sizeof skipped), sizeof skipped);
  std::error_code error;
  EXPECT_EQ(hash::sha256_hex_of(file, error), hash::sha256_hex(content.substr(10)));
}

TEST(FileDigest, AFailedReadIsReportedWithItsErrno) {
  halvane::test::TempDir dir;
  halvane::fs::FileReader directory(dir.path());
  std::error_code error;
  EXPECT_EQ(hash::sha256_hex_of(directory, error), "");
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
