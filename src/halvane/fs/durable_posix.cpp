// The POSIX forms of the durable write's system steps. The build picks this file except on Windows; the guard
// keeps it empty there all the same.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "halvane/fs/durable.h"
#include "halvane/fs/native.h"

namespace halvane::fs {

using native::open_retrying;

namespace {

bool names_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void sync_directory(const std::filesystem::path& directory) {
  const Descriptor opened(open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) raise_system_error(errno, directory);
#if defined(F_FULLFSYNC)
  // On macOS a plain fsync leaves what the rename wrote in the drive's cache: F_FULLFSYNC writes the cache out,
  // and only a file system that refuses it gets the plain one.
  if (::fcntl(opened.get(), F_FULLFSYNC) != -1) return;
#endif
  while (::fsync(opened.get()) != 0) {
    if (errno != EINTR) raise_system_error(errno, directory);
  }
}

Descriptor create_exclusive(const std::filesystem::path& path) {
  Descriptor created(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
  if (!created.valid()) raise_system_error(errno, path);
  return created;
}

bool remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  raise_system_error(errno, path);
}

void make_directories(const std::filesystem::path& directory, mode_t mode) {
  std::string text = directory.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path path(text);
  if (::mkdir(path.c_str(), mode) == 0) return;
  int failure = errno;
  if (failure == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      make_directories(parent, 0777);
      if (::mkdir(path.c_str(), mode) == 0) return;
      failure = errno;
    }
  }
  if (names_directory(path)) return;
  raise_system_error(failure, path);
}

DirectoryLock::DirectoryLock(const std::filesystem::path& directory)
    : directory_(open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!directory_.valid()) raise_system_error(errno, directory);
  while (::flock(directory_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) raise_system_error(errno, directory);
  }
}

DirectoryLock::~DirectoryLock() = default;

namespace native {

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int descriptor = ::open(path, flags, mode);
    if (descriptor >= 0 || errno != EINTR) return descriptor;
  }
}

Descriptor open_reading_if_exists(const std::filesystem::path& path) {
  Descriptor opened(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened.valid() && errno != ENOENT) raise_system_error(errno, path);
  return opened;
}

Descriptor open_small_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK opening a FIFO waits for a writer; the type is looked at before anything is read.
  Descriptor opened(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) {
    if (errno == ENOENT) return opened;
    raise_system_error(errno, path);
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) raise_system_error(errno, path);
  if (S_ISDIR(status.st_mode)) raise_system_error(EISDIR, path);
  if (!S_ISREG(status.st_mode)) throw NotRegularFileError(path);
  return opened;
}

void settle_rename(const std::filesystem::path&) {}

void rewind(const Descriptor& file, const std::filesystem::path& path) {
  if (::lseek(file.get(), 0, SEEK_SET) != 0) raise_system_error(errno, path);
}

void resize(const Descriptor& file, std::size_t size, const std::filesystem::path& path) {
  while (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) raise_system_error(errno, path);
  }
}

bool names_file(const Descriptor& file, const std::filesystem::path& path) noexcept {
  struct stat held {};
  struct stat named {};
  return ::fstat(file.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void remove_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

// A removed name is free at once here, whoever still holds the file.
bool remove_freeing_name(const std::filesystem::path& path) { return remove_if_exists(path); }

}  // namespace native
}  // namespace halvane::fs

#endif
