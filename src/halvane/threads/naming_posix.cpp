// A thread's name on POSIX systems: pthread_setname_np, whose form and length differ between Linux and macOS. The
// form the system declares chooses the call, so that one file serves both.
#include "halvane/threads/naming.h"

#include <pthread.h>

#include <array>
#include <cstddef>

namespace halvane::threads {

namespace {

// `name`, cut to what N bytes hold with the end of the text.
template <std::size_t N>
std::array<char, N> cut(const char* name) noexcept {
  std::array<char, N> kept{};
  for (std::size_t at = 0; at + 1 < N && name[at] != '\0'; ++at) kept[at] = name[at];
  return kept;
}

// Linux's form names any thread, and holds 15 bytes.
[[maybe_unused]] void set_name(int (*call)(pthread_t, const char*), const char* name) noexcept {
  (void)call(::pthread_self(), cut<16>(name).data());
}

// macOS's names only the calling thread, and holds 63 bytes.
[[maybe_unused]] void set_name(int (*call)(const char*), const char* name) noexcept { (void)call(cut<64>(name).data()); }

}  // namespace

void name_this_thread(const char* name) noexcept { set_name(&::pthread_setname_np, name); }

}  // namespace halvane::threads
