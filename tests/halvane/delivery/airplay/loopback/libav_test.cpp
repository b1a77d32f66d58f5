#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include "halvane/delivery/airplay/loopback.h"
#include "halvane/delivery/airplay/loopback/libav.h"
#include "http_fixture.h"

namespace halvane::delivery::airplay::loopback {
namespace {

using testing::message_of;

// Whether the process has the decoding library mapped, without loading it.
bool avcodec_resident() {
  void* handle = ::dlopen(libav::soname("avcodec").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(LoopbackLibavTest, AMissingLibraryOrFunctionIsNamed) {
  struct Case {
    std::string name;
    std::function<void()> load;
    std::string expected_start;
  };
  for (const Case& c : std::vector<Case>{
           {"library", [] { libav::Library missing("libhalvane-absent.so.1"); },
            "the sound decoder could not be loaded: libhalvane-absent.so.1: cannot open shared object file"},
           {"function", [] { libav::Library(libav::soname("avutil")).function("halvane_absent"); },
            "the sound decoder could not be loaded: " + libav::soname("avutil") + " has no function halvane_absent"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.load).rfind(c.expected_start, 0), 0u) << message_of(c.load);
  }
}

// The check runs in a process of its own here, so that no earlier test has loaded the library already: it must
// answer yes and leave the library out of the process, until a sound is decoded, after which it answers from the
// library in place.
TEST(LoopbackLibavDeathTest, TheDecoderCheckLeavesTheLibrariesUnloaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool fresh = !avcodec_resident();
        const bool available = decoder_available();
        const bool left_out = !avcodec_resident() && !libav::loaded();
        libav::functions();
        const bool in_place = decoder_available() && avcodec_resident();
        ::_exit(fresh && available && left_out && in_place ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvane::delivery::airplay::loopback
