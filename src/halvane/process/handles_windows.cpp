#include "halvane/process/handles_windows.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>

namespace halvane::process::detail {

using fs::Handle;

void raise_last_error(const std::wstring& path) {
  fs::raise_system_error(fs::errno_of_windows_error(::GetLastError()), path);
}

HANDLE handle_of(int descriptor) noexcept {
  if (descriptor < 0) return nullptr;
  const intptr_t handle = ::_get_osfhandle(descriptor);
  return handle == -1 ? nullptr : reinterpret_cast<HANDLE>(handle);
}

fs::Descriptor descriptor_of(Handle handle, bool for_reading) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                                   _O_BINARY | _O_NOINHERIT | (for_reading ? _O_RDONLY : _O_WRONLY));
  if (fd < 0) fs::raise_system_error(EMFILE);
  handle.release();
  return fs::Descriptor(fd);
}

Handle duplicate(HANDLE handle, bool inheritable) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, inheritable ? TRUE : FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    raise_last_error();
  }
  return Handle(copy);
}

NativePipe make_native_pipe(bool ours_reads) {
  // Anonymous pipes cannot be read or written overlapped, so each pipe is a named one with a name of its own,
  // which only its first instance may take: a name someone else made first fails instead of being joined.
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\halvane-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  // As much as a POSIX pipe holds, so that a writer is held back as it would be there.
  constexpr DWORD PIPE_BYTES = 65536;
  NativePipe pipe;
  const HANDLE ours = ::CreateNamedPipeW(name.c_str(),
                                         (ours_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                                             FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, PIPE_BYTES, PIPE_BYTES, 0, nullptr);
  if (ours == INVALID_HANDLE_VALUE) raise_last_error();
  pipe.ours = Handle(ours);
  const HANDLE theirs = ::CreateFileW(name.c_str(), ours_reads ? GENERIC_WRITE : GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                     0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (theirs == INVALID_HANDLE_VALUE) raise_last_error();
  pipe.theirs = Handle(theirs);
  return pipe;
}

}  // namespace halvane::process::detail
