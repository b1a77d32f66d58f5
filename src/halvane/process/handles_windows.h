// Windows handles as the process layer holds them: an owner that closes, a descriptor of the C runtime around a
// handle and back, the pipe whose end we keep is opened for overlapped I/O, and the system's error put as an errno
// so that it raises the same fs::SystemError kinds as on POSIX. Private to process/; built for Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "halvane/fs/durable.h"
#include "halvane/process/process.h"

namespace halvane::process::detail {

using process::narrow;
using process::wide;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != nullptr; }
  HANDLE release() noexcept {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() noexcept {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The errno that stands for a Windows error in fs::SystemError (a file missing, access refused, not a program...;
// EIO for the rest).
int errno_of(DWORD windows_error) noexcept;
// Raises fs::SystemError for the calling thread's last Windows error, naming `path` when given.
[[noreturn]] void raise_last_error(const std::wstring& path = {});

// The handle a descriptor stands for (null for an invalid one); the descriptor keeps it.
HANDLE handle_of(int descriptor) noexcept;
// A descriptor that owns `handle` from now on (closed on failure too). Raises fs::SystemError.
fs::Descriptor descriptor_of(Handle handle, bool for_reading);
// A second handle to what `handle` is, inheritable or not. Raises fs::SystemError.
Handle duplicate(HANDLE handle, bool inheritable);

// A pipe whose end we keep is opened for overlapped I/O (for the event loop) and whose other end is a plain one
// for a child. `ours_reads`: we read and the child writes; else the other way round. Neither end is inheritable.
struct NativePipe {
  Handle ours;
  Handle theirs;
};
NativePipe make_native_pipe(bool ours_reads);

}  // namespace halvane::process::detail
