// Closing a C runtime file number and a Windows object's handle. On its own, so that code which holds handles needs
// nothing else of this folder but the error it raises. The build picks this file for Windows; the guard keeps it
// empty elsewhere.
#if defined(_WIN32)

#include <windows.h>

#include <io.h>

#include <cerrno>

#include "halvane/fs/descriptor.h"
#include "halvane/fs/system_error.h"

namespace halvane::fs {

void FileTraits::close_quietly(int descriptor) noexcept { ::_close(descriptor); }

void FileTraits::close_checked(int descriptor, const std::filesystem::path& path) {
  if (::_close(descriptor) != 0) raise_system_error(errno, path);
}

void HandleTraits::close_quietly(void* handle) noexcept {
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

}  // namespace halvane::fs

#endif
