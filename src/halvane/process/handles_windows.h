// Windows handles as the process layer holds them (each owned by an fs::Handle): a descriptor of the C runtime
// around a handle and back, the pipe whose end we keep is opened for overlapped I/O, and the system's error put as
// an errno so that it raises the same fs::SystemError kinds as on POSIX. Private to process/; built for Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "halvane/fs/durable.h"
#include "halvane/process/process.h"
#include "halvane/process/windows_text.h"

namespace halvane::process::detail {

using process::narrow;
using process::wide;

// Raises fs::SystemError for the calling thread's last Windows error, as the errno it corresponds to, naming
// `path` when given.
[[noreturn]] void raise_last_error(const std::wstring& path = {});

// The handle a descriptor stands for (null for an invalid one); the descriptor keeps it.
HANDLE handle_of(int descriptor) noexcept;
// A descriptor that owns `handle` from now on (closed on failure too). Raises fs::SystemError.
fs::Descriptor descriptor_of(fs::Handle handle, bool for_reading);
// A second handle to what `handle` is, inheritable or not. Raises fs::SystemError.
fs::Handle duplicate(HANDLE handle, bool inheritable);

// A pipe whose end we keep is opened for overlapped I/O (for the event loop) and whose other end is a plain one
// for a child. `ours_reads`: we read and the child writes; else the other way round. Neither end is inheritable.
struct NativePipe {
  fs::Handle ours;
  fs::Handle theirs;
};
NativePipe make_native_pipe(bool ours_reads);

}  // namespace halvane::process::detail
