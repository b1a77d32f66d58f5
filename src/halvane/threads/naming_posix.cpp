// A thread's name on POSIX systems: pthread_setname_np, whose form and length differ between Linux and macOS.
#include "halvane/threads/naming.h"

#include <pthread.h>

#include <cstddef>

namespace halvane::threads {

void name_this_thread(const char* name) noexcept {
#if defined(__APPLE__)
  char cut[64] = {};  // macOS names only the calling thread, and holds 63 bytes
#else
  char cut[16] = {};  // Linux holds 15
#endif
  for (std::size_t at = 0; at + 1 < sizeof cut && name[at] != '\0'; ++at) cut[at] = name[at];
#if defined(__APPLE__)
  ::pthread_setname_np(cut);
#else
  ::pthread_setname_np(::pthread_self(), cut);
#endif
}

}  // namespace halvane::threads
