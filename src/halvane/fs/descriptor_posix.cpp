// Closing a file number on POSIX. The build picks this file except on Windows; the guard keeps it empty there all
// the same.
#if !defined(_WIN32)

#include <unistd.h>

#include <cerrno>

#include "halvane/fs/descriptor.h"
#include "halvane/fs/system_error.h"

namespace halvane::fs {

// A close interrupted by a signal has still released the descriptor on Linux: it counts as done.
void FileTraits::close_quietly(int descriptor) noexcept { ::close(descriptor); }

void FileTraits::close_checked(int descriptor, const std::filesystem::path& path) {
  if (::close(descriptor) != 0 && errno != EINTR) raise_system_error(errno, path);
}

}  // namespace halvane::fs

#endif
