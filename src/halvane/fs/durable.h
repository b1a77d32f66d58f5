// The one way this system writes a file that must survive a power cut whole or not at all: a staging file
// beside the target, created exclusively and owner-only, written and synced, then renamed over the target,
// and the directory synced (on Windows, where a folder cannot be synced, the rename writes through and the
// renamed file is flushed instead). It also owns the few file steps around it (reading a small file, removing
// one, making a directory chain, locking a directory). Every step blocks the calling thread: call from a
// worker. Failures raise SystemError (system_error.h); its owners of open files are in descriptor.h.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/fs/descriptor.h"
#include "halvane/fs/system_error.h"

namespace halvane::fs {

// Every file this system makes is owner-only.
inline constexpr mode_t FILE_MODE = 0600;

// The staging name of a target: "." + its file name + ".new", in the target's own directory, so that the
// rename never crosses a file system.
std::filesystem::path staging_path(const std::filesystem::path& target);

// Makes what last changed in `directory` (a rename, a file made or removed) survive a power cut: opens it
// read-only as a directory, close-on-exec, fsyncs it (on macOS with F_FULLFSYNC, which writes the drive's cache
// out, or a plain fsync where the file system refuses that), and closes it on every path. Nothing on Windows.
void sync_directory(const std::filesystem::path& directory);

using SyncDirectory = std::function<void(const std::filesystem::path& directory)>;

// Renames `source` over `target` in one step, then syncs the target's directory (the current one when the
// target names none) with `sync`, sync_directory by default. On Windows the rename writes through and the
// renamed file is flushed before the sync. A failed rename leaves the target as it was and syncs nothing.
void replace_durably(const std::filesystem::path& source, const std::filesystem::path& target,
                     const SyncDirectory& sync = {});

// Creates `path` write-only, exclusively (anything at all standing there, a dangling link included, fails
// with EEXIST and is left alone; a link is never followed), close-on-exec, with FILE_MODE (on Windows: not
// inherited, its writes going through to the disk, and open to removal while held).
Descriptor create_exclusive(const std::filesystem::path& path);

using Replace = std::function<void(const std::filesystem::path& source, const std::filesystem::path& target)>;

// The last steps of a write into a staging file made with create_exclusive (under whatever name the caller
// chose): writes every byte of `bytes`, fsyncs (unless `synced` is false, for a file that serves display alone
// and is rewritten often), closes the descriptor, then calls `replace(staging, target)`, by default
// replace_durably. Whatever stops it, a failure or a cancellation, the descriptor is closed, the staging file is
// removed and the failure passes on unchanged, so the old target stays as it was.
void finish_staged(Descriptor& file, const std::filesystem::path& staging, const std::filesystem::path& target,
                   std::string_view bytes, const Replace& replace = {}, bool synced = true);

// The durable write of `bytes` to `target`:
// 1. removes a leftover staging file (a write that a crash cut short); its absence is fine, any other
//    failure passes on and nothing is written;
// 2. creates the staging file with create_exclusive; a failure passes on and nothing is removed;
// 3. finishes it with finish_staged: writes every byte, fsyncs and closes, then calls `replace(staging, target)`,
//    by default replace_durably.
// From step 2 on, any failure closes the descriptor, removes the staging file and passes on unchanged, so the
// old target stays byte for byte as it was. Two writers of one target must be serialised by the caller
// (DirectoryLock): they share the staging name.
void write_durably(const std::filesystem::path& target, std::string_view bytes, const Replace& replace = {});

// The whole content of a file, or nullopt when it does not exist (ENOENT). Every other failure raises.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// What stands at a small state file's path is neither a regular file nor a directory: a FIFO, a device or a
// socket, which a reader could wait on for ever or read without end. Nothing of it was read.
class NotRegularFileError : public OSError {
 public:
  explicit NotRegularFileError(const std::filesystem::path& path,
                               std::source_location where = std::source_location::current());
};

// One of the small files the system keeps for itself, read so that nothing standing there can stall or swamp
// the reader: opened without blocking, refused with NotRegularFileError unless it is a regular file (a
// directory fails with EISDIR, as reading one does; on Windows a pipe or a device is refused as well), and read
// to at most `limit` + 1 bytes, so that a caller sees a file over its limit by the size of the answer without
// taking in the rest. nullopt when nothing is
// there (ENOENT); every other failure raises SystemError.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// Removes a file (never a directory); false when nothing stood there. Every other failure raises.
bool remove_if_exists(const std::filesystem::path& path);

// Makes `directory` with `mode`, first making its missing parents with the default mode (0777 less the
// umask; on Windows the mode is not used: a folder inherits its parent's access list). A directory, or a link
// to one, already standing there is kept as it is, permissions and owner included. Anything else standing
// there, or a failure to create, raises.
void make_directories(const std::filesystem::path& directory, mode_t mode);

// An exclusive lock on a directory, waited for and held until destruction. Serialises writers that share
// a staging file in that directory, in this process and in others, without adding a file of its own: an flock
// on the directory; on Windows, where a folder takes no lock, a system-wide mutex named after the folder's
// identity (volume and file index), so every spelling of its path meets the same one, open to the accounts the
// state folder is open to. On Windows it must be released on the thread that took it.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
#if defined(_WIN32)
  Handle mutex_;
#else
  Descriptor directory_;
#endif
};

// Room on the disk for a durable write whose bytes are not known yet (say, a token a server is about to issue),
// taken first so that a full disk is met before anything is asked for. The constructor makes the staging file
// as write_durably does (a leftover removed first, created exclusively) and fills it with `size` bytes, synced;
// any failure removes what it made and passes on. Writers that share the staging name are serialised by the
// caller (DirectoryLock) around each of the three steps, not in between: another writer may take the staging
// name over meanwhile, and then commit() writes as write_durably does and release() leaves the name alone.
class ReservedWrite {
 public:
  ReservedWrite(std::filesystem::path target, std::size_t size);
  ReservedWrite(const ReservedWrite&) = delete;
  ReservedWrite& operator=(const ReservedWrite&) = delete;
  ~ReservedWrite();  // release()

  // Writes `bytes` over the reserved file from its start (no new room up to `size`), trims it to them, syncs
  // and closes it, then calls `replace(staging, target)`, by default replace_durably. On any failure the
  // staging file goes and the target stays as it was, as with write_durably. Once only.
  void commit(std::string_view bytes, const Replace& replace = {});
  // Gives the room back unless committed: removes the staging file while it is still this reservation's.
  // Quiet and idempotent.
  void release() noexcept;

 private:
  bool still_ours() const noexcept;

  std::filesystem::path target_;
  std::filesystem::path staging_;
  Descriptor file_;  // the reserved file, held open so that its identity cannot pass to another file
};

}  // namespace halvane::fs
