#pragma once
// Where this build put the programs the tests start: the hub itself and the small test tools (tests/tools).
// Only build_paths.cpp is compiled with these folders, so that no other test object depends on which build
// folder made it: the portable stage's build then takes the sanitized build's test support from the compiler
// cache instead of compiling it again. Plain constants, read from any thread.
#include <string>

namespace halvane::test {

// The path of this build's halvane-hub.
const std::string& hub_binary();

// The folder holding this build's test tools, without a trailing slash.
const std::string& test_tools_dir();

}  // namespace halvane::test
