// How many sockets this process holds open, read from the system's list of its descriptors: counted before and
// after the code under test, it tells whether that code left a connection or an attempt open.
#pragma once

#include <filesystem>
#include <system_error>

namespace halvane::test {

inline int open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
  }
  return count;
}

}  // namespace halvane::test
