// Private to fs/: the few system steps that the system-independent parts of this folder are written over, each
// given once per system (the *_posix.cpp and *_windows.cpp files). All block; failures raise SystemError unless
// said otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "halvane/fs/descriptor.h"

namespace halvane::fs::native {

// What an open file is, read from the open file itself.
struct FileStatus {
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
};
FileStatus status_of(const Descriptor& file, const std::filesystem::path& path);

// Opens `path` read-only and close-on-exec, as open_for_reading does, but gives nothing (an invalid Descriptor)
// when nothing stands at `path`.
Descriptor open_reading_if_exists(const std::filesystem::path& path);
// Opens a small state file for reading without waiting on what stands there, and refuses what is not a regular
// file (EISDIR for a directory, NotRegularFileError for the rest); nothing when nothing stands at `path`.
Descriptor open_small_file(const std::filesystem::path& path);

// After a rename over `target`: whatever more the system needs for the rename to survive a power cut before
// its directory is synced (the renamed file flushed on Windows; nothing elsewhere).
void settle_rename(const std::filesystem::path& target);

// Moves the file position back to the start.
void rewind(const Descriptor& file, const std::filesystem::path& path);
// Cuts the file (or lengthens it with zeros) to `size` bytes.
void resize(const Descriptor& file, std::size_t size, const std::filesystem::path& path);
// Whether `path` names the very file `file` has open (not a link to it, not a file since put in its place).
bool names_file(const Descriptor& file, const std::filesystem::path& path) noexcept;
// Removes the file at `path`, a failure unreported.
void remove_quietly(const std::filesystem::path& path) noexcept;
// Removes a file that another writer may hold open (a staging file it reserved), so that its name is free at once
// for a new file: as remove_if_exists does, except that on Windows, where some file systems keep the name of a
// removed file taken until the last holder closes it, the file is first renamed aside to a name of its own.
bool remove_freeing_name(const std::filesystem::path& path);

#if defined(_WIN32)
// Makes a file number of a file handle just opened, which it then owns; the handle is closed if that fails.
Descriptor adopted(void* handle, int flags, const std::filesystem::path& path);
#else
// open(2), tried again when a signal interrupts it: the descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0);
#endif

}  // namespace halvane::fs::native
