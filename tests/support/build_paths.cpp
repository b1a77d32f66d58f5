#include "support/build_paths.h"

namespace halvane::test {

const std::string& hub_binary() {
  static const std::string path = HALVANE_HUB_BINARY;
  return path;
}

const std::string& test_tools_dir() {
  static const std::string path = HALVANE_TEST_TOOLS_DIR;
  return path;
}

}  // namespace halvane::test
