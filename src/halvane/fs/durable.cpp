#include "halvane/fs/durable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstring>
#include <exception>

#include "halvane/fs/files.h"

namespace halvane::fs {
namespace {

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A close interrupted by a signal has still released the descriptor on Linux: it counts as done.
void close_quietly(int descriptor) noexcept { ::close(descriptor); }

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int descriptor = ::open(path, flags, mode);
    if (descriptor >= 0 || errno != EINTR) return descriptor;
  }
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool names_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

SystemError::SystemError(int error_number, const std::string& message, std::source_location where)
    : OSError(message, where), error_number_(error_number) {}

std::string_view SystemError::kind() const noexcept { return error_kind(error_number_); }

std::string_view error_kind(int error_number) noexcept {
  switch (error_number) {
    case EAGAIN:
    case EALREADY:
    case EINPROGRESS:
      return "BlockingIOError";
    case ECHILD:
      return "ChildProcessError";
    case EPIPE:
    case ESHUTDOWN:
      return "BrokenPipeError";
    case ECONNABORTED:
      return "ConnectionAbortedError";
    case ECONNREFUSED:
      return "ConnectionRefusedError";
    case ECONNRESET:
      return "ConnectionResetError";
    case EEXIST:
      return "FileExistsError";
    case ENOENT:
      return "FileNotFoundError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EINTR:
      return "InterruptedError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case ESRCH:
      return "ProcessLookupError";
    case ETIMEDOUT:
      return "TimeoutError";
    default:
      return "OSError";
  }
}

void raise_system_error(int error_number, const std::filesystem::path& path, const std::filesystem::path& other,
                        std::source_location where) {
  std::string message = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
  if (!path.empty()) message += ": " + quoted(path);
  if (!other.empty()) message += " -> " + quoted(other);
  throw SystemError(error_number, message, where);
}

std::filesystem::path staging_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".new");
}

void sync_directory(const std::filesystem::path& directory) {
  int descriptor = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) raise_system_error(errno, directory);
  int failure = 0;
  while (::fsync(descriptor) != 0) {
    if (errno != EINTR) {
      failure = errno;
      break;
    }
  }
  close_quietly(descriptor);
  if (failure != 0) raise_system_error(failure, directory);
}

void replace_durably(const std::filesystem::path& source, const std::filesystem::path& target,
                     const SyncDirectory& sync) {
  rename_over(source, target);
  if (sync) {
    sync(directory_of(target));
  } else {
    sync_directory(directory_of(target));
  }
}

int create_exclusive(const std::filesystem::path& path) {
  int descriptor = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
  if (descriptor < 0) raise_system_error(errno, path);
  return descriptor;
}

void write_durably(const std::filesystem::path& target, std::string_view bytes, const Replace& replace) {
  const std::filesystem::path staging = staging_path(target);
  remove_if_exists(staging);
  int descriptor = create_exclusive(staging);
  try {
    write_all(descriptor, bytes, staging);
    sync_file(descriptor, staging);
    int closing = descriptor;
    descriptor = -1;
    if (::close(closing) != 0 && errno != EINTR) raise_system_error(errno, staging);
    if (replace) {
      replace(staging, target);
    } else {
      replace_durably(staging, target);
    }
  } catch (...) {
    // Whatever stopped the write (a failure or a cancellation), the half-made staging file must not stay.
    if (descriptor >= 0) close_quietly(descriptor);
    ::unlink(staging.c_str());
    throw;
  }
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  int descriptor = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT) return std::nullopt;
    raise_system_error(errno, path);
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int failure = errno;
      close_quietly(descriptor);
      raise_system_error(failure, path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  close_quietly(descriptor);
  return content;
}

NotRegularFileError::NotRegularFileError(const std::filesystem::path& path, std::source_location where)
    : OSError(quoted(path) + " is not a regular file", where) {}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK opening a FIFO waits for a writer; the type is looked at before anything is read.
  const Descriptor opened(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) {
    if (errno == ENOENT) return std::nullopt;
    raise_system_error(errno, path);
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) raise_system_error(errno, path);
  if (S_ISDIR(status.st_mode)) raise_system_error(EISDIR, path);
  if (!S_ISREG(status.st_mode)) throw NotRegularFileError(path);
  const std::size_t most = limit + 1;
  std::string content;
  char buffer[8192];
  while (content.size() < most) {
    const ssize_t got = ::read(opened.get(), buffer, std::min(sizeof buffer, most - content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_system_error(errno, path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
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
    : descriptor_(open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (descriptor_ < 0) raise_system_error(errno, directory);
  while (::flock(descriptor_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int failure = errno;
    close_quietly(descriptor_);
    raise_system_error(failure, directory);
  }
}

DirectoryLock::~DirectoryLock() { close_quietly(descriptor_); }

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Descriptor::close(const std::filesystem::path& path) {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) raise_system_error(errno, path);
}

ReservedWrite::ReservedWrite(std::filesystem::path target, std::size_t size)
    : target_(std::move(target)), staging_(staging_path(target_)) {
  remove_if_exists(staging_);
  descriptor_ = create_exclusive(staging_);
  try {
    write_all(descriptor_, std::string(size, ' '), staging_);
    sync_file(descriptor_, staging_);
  } catch (...) {
    release();
    throw;
  }
}

ReservedWrite::~ReservedWrite() { release(); }

bool ReservedWrite::still_ours() const noexcept {
  struct stat held {};
  struct stat named {};
  return ::fstat(descriptor_, &held) == 0 && ::lstat(staging_.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void ReservedWrite::release() noexcept {
  if (descriptor_ < 0) return;
  if (still_ours()) ::unlink(staging_.c_str());
  close_quietly(std::exchange(descriptor_, -1));
}

void ReservedWrite::commit(std::string_view bytes, const Replace& replace) {
  if (descriptor_ < 0 || !still_ours()) {
    release();
    write_durably(target_, bytes, replace);
    return;
  }
  try {
    if (::lseek(descriptor_, 0, SEEK_SET) != 0) raise_system_error(errno, staging_);
    write_all(descriptor_, bytes, staging_);
    while (::ftruncate(descriptor_, static_cast<off_t>(bytes.size())) != 0) {
      if (errno != EINTR) raise_system_error(errno, staging_);
    }
    sync_file(descriptor_, staging_);
    if (::close(std::exchange(descriptor_, -1)) != 0 && errno != EINTR) raise_system_error(errno, staging_);
    if (replace) {
      replace(staging_, target_);
    } else {
      replace_durably(staging_, target_);
    }
  } catch (...) {
    // As in write_durably: whatever stopped the write, the half-made staging file must not stay.
    if (descriptor_ >= 0) close_quietly(std::exchange(descriptor_, -1));
    ::unlink(staging_.c_str());
    throw;
  }
}

}  // namespace halvane::fs
