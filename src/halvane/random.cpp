/*
 * Fills the caller's bytes from the kernel through getrandom, looping until none are left.
 */
#include "halvane/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "halvane/error_types.h"

namespace halvane {

void random_bytes(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OSError("the system's random source failed: " + std::string(std::strerror(errno)));
    }
    // getrandom may give fewer bytes than asked, so only those are passed over.
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
}

}  // namespace halvane
