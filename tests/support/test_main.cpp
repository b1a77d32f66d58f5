// The test programs' entry point: as in the hub itself, a write to a closed pipe is an error, not a signal.
// Death tests re-run the program for their child, because worker pools may already have threads running.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
