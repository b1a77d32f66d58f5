// The hub's start raises its soft limit on open files to the hard limit, so that concurrent sweeps for speakers
// do not run out of sockets.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "halvane_agent/platform/this_process.h"

namespace {

TEST(OpenFilesLimit, RaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 64u);
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  halvane_agent::platform::raise_open_files_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

}  // namespace
