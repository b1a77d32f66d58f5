#include "halvane/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "halvane/error_types.h"

namespace halvane {

void random_bytes(std::span<unsigned char> bytes) {
  // RAND_bytes takes an int count: draw a huge request in pieces.
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), INT_MAX);
    if (RAND_bytes(bytes.data(), static_cast<int>(piece)) != 1) {
      throw RuntimeError("the system's random source failed");
    }
    bytes = bytes.subspan(piece);
  }
}

}  // namespace halvane
