#include "halvane/fs/files.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
