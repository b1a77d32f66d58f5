// The small file and descriptor steps the rest of the system takes, so that only this folder speaks to the
// operating system's file calls: opening for reading, reading and writing whole, syncing, renaming, asking what
// stands at a path and whether it may be run, and the standard streams. Every failure that is not an answer
// raises SystemError with the errno. On Windows a descriptor is a C runtime file number, opened not inherited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/fs/durable.h"

namespace halvane::fs {

// Opens `path` read-only, close-on-exec. Raises on any failure, a missing file included.
Descriptor open_for_reading(const std::filesystem::path& path);

// Opens `path` read-write, close-on-exec, creating it with FILE_MODE when missing and never truncating it.
Descriptor open_or_create(const std::filesystem::path& path);

// Up to `size` bytes from `descriptor` into `buffer`, retried when a signal interrupts; 0 at the end. `path`
// names the file in the error.
std::size_t read_some(const Descriptor& descriptor, char* buffer, std::size_t size,
                      const std::filesystem::path& path = {});

// Writes every byte of `bytes`, retried when a signal interrupts. `path` names the file in the error.
void write_all(int descriptor, std::string_view bytes, const std::filesystem::path& path = {});

// Flushes what was written to `descriptor` to the disk, retried when a signal interrupts.
void sync_file(int descriptor, const std::filesystem::path& path = {});

// Renames `source` over `target` in one step (no sync). A failure names both paths.
void rename_over(const std::filesystem::path& source, const std::filesystem::path& target);

// A new pipe whose two ends both close on exec. Raises SystemError.
struct PipeEnds {
  Descriptor read;
  Descriptor write;
};
PipeEnds make_pipe();

// A new directory `base`/`prefix`XXXXXX with a random suffix, readable by this user only (0700).
std::filesystem::path make_private_directory(const std::filesystem::path& base, std::string_view prefix);
// A new fifo at `path` with `mode` (before the umask). Raises the system's error (ENOSYS on Windows, which has
// none).
void make_fifo(const std::filesystem::path& path, unsigned mode);

// The size of the regular file at `path` (a link followed), or null when there is none or it cannot be seen.
std::optional<std::uintmax_t> regular_file_size(const std::filesystem::path& path);

// Whether `relative` (plain names joined by "/") stands below `base` spelled exactly as the folders spell their
// entries, letter case included. Linux finds a name only as it is spelled, so there the lookup that found the
// file has already answered and this is true without asking the system again; Windows finds a name whatever the
// case of its letters, and each name is compared with the one its folder holds. False when a name is not there.
bool spelled_as_stored(const std::filesystem::path& base, std::string_view relative);

// Whether this process may run the file at `path`, judged by its effective user and groups, as starting it is
// (on Windows, which has no such bit: whether a file, not a folder, stands there).
bool may_execute(const std::filesystem::path& path);
// The same judged by the real user and groups, as a search of the program path does.
bool may_execute_as_real_user(const std::filesystem::path& path);
// Whether the real user and groups may write at `path`.
bool may_write_as_real_user(const std::filesystem::path& path);
// Whether this process may write the file or directory at `path`, judged by its effective user and groups, as
// opening it for writing is (on Windows: whether it is not marked read-only). False when nothing stands there.
bool may_write(const std::filesystem::path& path);

// The system's place for temporary files: TMPDIR, TEMP or TMP, the first one set and not empty, else /tmp (on
// Windows, the system's own answer, which reads TMP and TEMP). Nothing is made or checked there.
std::filesystem::path temporary_directory();

// One line read a byte at a time from `descriptor` (so nothing after it is taken), without its line end; at the
// end of input or a failed read, what came before it.
std::string read_line(int descriptor);
// The same from standard input.
std::string read_line_from_stdin();

// Writes `bytes` whole to standard error before returning. A pipe that stays full for a second, or a reader that
// is gone, loses the rest; nothing is raised.
void write_to_stderr(std::string_view bytes) noexcept;
// Writes `bytes` whole to standard output; false when the reader is gone or the pipe stayed full for
// `patience_ms` in all (on Windows a write waits for its reader), and the rest was lost. Nothing is raised.
bool write_to_stdout(std::string_view bytes, int patience_ms) noexcept;

}  // namespace halvane::fs
