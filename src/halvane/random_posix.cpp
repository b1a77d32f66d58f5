#include "halvane/random.h"

#include <sys/random.h>  // getentropy, on Linux and macOS alike

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "halvane/error_types.h"

namespace halvane {

void random_bytes(std::span<unsigned char> bytes) {
  // getentropy is the call every POSIX system has (glibc's reads the same source getrandom does), and it gives at
  // most 256 bytes a call.
  constexpr std::size_t MOST_PER_CALL = 256;
  while (!bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), MOST_PER_CALL);
    if (::getentropy(bytes.data(), size) != 0) {
      if (errno == EINTR) continue;
      throw OSError("the system's random source failed: " + std::string(std::strerror(errno)));
    }
    bytes = bytes.subspan(size);
  }
}

}  // namespace halvane
