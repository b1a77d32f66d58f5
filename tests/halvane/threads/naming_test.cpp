#include "halvane/threads/naming.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace halvane::threads {
namespace {

TEST(NameThisThread, NamesTheCallingThreadCutToWhatTheSystemHolds) {
  for (const std::string name : {"worker", "a-name-longer-than-the-system-holds"}) {
    char shown[64] = {};
    std::thread([&] {
      name_this_thread(name.c_str());
      ::pthread_getname_np(::pthread_self(), shown, sizeof shown);
    }).join();
    EXPECT_EQ(std::string(shown), name.substr(0, 15));
  }
}

}  // namespace
}  // namespace halvane::threads
