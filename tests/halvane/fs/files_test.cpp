#include "halvane/fs/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(MakePipe, BothEndsCloseOnExecAndCarryBytes) {
  halvane::fs::PipeEnds pipe = halvane::fs::make_pipe();
  for (const int end : {pipe.read.get(), pipe.write.get()}) {
    EXPECT_NE(::fcntl(end, F_GETFD) & FD_CLOEXEC, 0) << end;
    EXPECT_EQ(::fcntl(end, F_GETFL) & O_NONBLOCK, 0) << end;
  }
  halvane::fs::write_all(pipe.write.get(), "bytes");
  pipe.write = halvane::fs::Descriptor();
  char got[8] = {};
  EXPECT_EQ(halvane::fs::read_some(pipe.read, got, sizeof got), 5U);
  EXPECT_EQ(std::string(got), "bytes");
  EXPECT_EQ(halvane::fs::read_some(pipe.read, got, sizeof got), 0U);
}

// The first of the three variables that is set and not empty names the place; none leaves /tmp.
TEST(TemporaryDirectory, TheFirstVariableSetAndNotEmptyNamesIt) {
  const char* const NAMES[] = {"TMPDIR", "TEMP", "TMP"};
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i) {
    if (const char* value = std::getenv(NAMES[i])) saved[i] = value;
  }
  struct Case {
    const char* values[3];  // TMPDIR, TEMP, TMP; null for unset
    const char* expected;
  } cases[] = {
      {{nullptr, nullptr, nullptr}, "/tmp"},
      {{"/run/a", "/run/b", "/run/c"}, "/run/a"},
      {{"", "/run/b", "/run/c"}, "/run/b"},
      {{nullptr, "", "/run/c"}, "/run/c"},
      {{"", "", ""}, "/tmp"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) {
      if (c.values[i] != nullptr) {
        ::setenv(NAMES[i], c.values[i], 1);
      } else {
        ::unsetenv(NAMES[i]);
      }
    }
    EXPECT_EQ(halvane::fs::temporary_directory(), c.expected) << c.expected;
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      ::setenv(NAMES[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(NAMES[i]);
    }
  }
}

}  // namespace
