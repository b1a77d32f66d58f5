/*
 * Fills the caller's bytes from Windows' preferred generator piece by piece, and throws at the
 * first piece that fails.
 */
#include "halvane/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "halvane/error_types.h"

namespace halvane {

void random_bytes(std::span<unsigned char> bytes) {
  // The system's preferred generator, the source the rest of Windows draws from.
  constexpr std::size_t MOST_PER_CALL = 1 << 20;
  while (!bytes.empty()) {
    // The cap keeps the cast to ULONG exact however long the span is: 2.5 MiB takes three calls.
    const std::size_t size = std::min(bytes.size(), MOST_PER_CALL);
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      throw OSError("the system's random source failed: NTSTATUS " +
                    std::to_string(static_cast<unsigned long>(status)));
    }
    bytes = bytes.subspan(size);
  }
}

}  // namespace halvane
