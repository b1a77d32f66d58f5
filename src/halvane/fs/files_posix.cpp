// The POSIX forms of the file steps. The build picks this file except on Windows; the guard keeps it empty there
// all the same.
#if !defined(_WIN32)

#include "halvane/fs/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "halvane/fs/native.h"

namespace halvane::fs {
namespace {

// Interrupted opens are retried in open_retrying, so an invalid descriptor here is a real failure;
// errno is read before another call can change it. `mode` counts only with O_CREAT.
Descriptor opened(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  Descriptor descriptor(native::open_retrying(path.c_str(), flags, mode));
  if (!descriptor.valid()) raise_system_error(errno, path);
  return descriptor;
}

}  // namespace

Descriptor open_for_reading(const std::filesystem::path& path) { return opened(path, O_RDONLY | O_CLOEXEC); }

// Without O_EXCL a file already there is opened as it stands and keeps its permissions; FILE_MODE,
// less the umask, applies only to a file this call makes.
Descriptor open_or_create(const std::filesystem::path& path) {
  return opened(path, O_RDWR | O_CREAT | O_CLOEXEC, FILE_MODE);
}

std::size_t read_some(const Descriptor& descriptor, char* buffer, std::size_t size, const std::filesystem::path& path) {
  for (;;) {
    const ssize_t got = ::read(descriptor.get(), buffer, size);
    // A short count is passed on as it is, so a caller wanting more must ask again until 0; a
    // `size` of 0 also gives 0.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) raise_system_error(errno, path);
  }
}

void write_all(int descriptor, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      raise_system_error(errno, path);
    }
    // A write may take only part: if 4 of 10 bytes went, the view now holds the last 6 and the
    // loop goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_file(int descriptor, const std::filesystem::path& path) {
  while (::fsync(descriptor) != 0) {
    if (errno != EINTR) raise_system_error(errno, path);
  }
}

void rename_over(const std::filesystem::path& source, const std::filesystem::path& target) {
  // rename works within one file system only; across two it fails with EXDEV.
  if (::rename(source.c_str(), target.c_str()) != 0) raise_system_error(errno, source, target);
}

std::optional<std::uintmax_t> regular_file_size(const std::filesystem::path& path) {
  struct stat status {};
  // An empty file answers 0, not null.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(status.st_size);
}

bool spelled_as_stored(const std::filesystem::path&, std::string_view) { return true; }

PipeEnds make_pipe() {
  int ends[2];
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  if (::pipe2(ends, O_CLOEXEC) != 0) raise_system_error(errno);
  return PipeEnds{Descriptor(ends[0]), Descriptor(ends[1])};
#else
  // Two steps where the system has no pipe2: a program started by another thread in between could inherit the
  // ends, which is why the process layer's starts close everything they were not handed.
  if (::pipe(ends) != 0) raise_system_error(errno);
  // Both ends have their owners before fcntl can raise, so a failure there does not leak them; the
  // loop only borrows the numbers.
  PipeEnds pipe{Descriptor(ends[0]), Descriptor(ends[1])};
  for (const int end : ends) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) raise_system_error(errno);
  }
  return pipe;
#endif
}

std::filesystem::path make_private_directory(const std::filesystem::path& base, std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so they must come last and the string must be
  // writable; afterwards it holds the finished name, which is what is returned.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) raise_system_error(errno, base);
  return pattern;
}

void make_fifo(const std::filesystem::path& path, unsigned mode) {
  if (::mkfifo(path.c_str(), static_cast<mode_t>(mode)) != 0) raise_system_error(errno, path);
}

bool may_execute(const std::filesystem::path& path) {
  // Without AT_EACCESS the real ids would be asked. Every failure reads as false, and a directory
  // that may be searched reads as true.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool may_execute_as_real_user(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

bool may_write_as_real_user(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool may_write(const std::filesystem::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::filesystem::path temporary_directory() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

std::string read_line(int descriptor) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t got = ::read(descriptor, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // `got` is tested first because at the end or on a failure `c` still holds the previous byte.
    // An empty line and the end of input both give an empty string, and a '\r' before the line end
    // is kept.
    if (got <= 0 || c == '\n') return line;
    line += c;
  }
}

std::string read_line_from_stdin() { return read_line(STDIN_FILENO); }

// The wait is summed over the whole call and not reset when bytes go through. With a patience of
// 250 a full pipe is polled at 0, 100 and 200, then given up at 300; with 0 it is given up at
// once.
bool write_to_standard_stream(int descriptor, std::string_view bytes, int patience_ms) noexcept {
  int waited_ms = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited_ms < patience_ms) {
      // A non-blocking pipe that stays full for the whole patience has no reader worth waiting for.
      pollfd ready{descriptor, POLLOUT, 0};
      ::poll(&ready, 1, 100);
      // A round costs the full 100 however soon poll returns, which bounds the number of rounds.
      waited_ms += 100;
    } else {
      // A write that takes 0 bytes ends here too, so the loop cannot spin on it.
      return false;  // the reader is gone (EPIPE, EBADF, ...) or never drains: the rest is lost
    }
  }
  return true;
}

void write_to_stderr(std::string_view bytes) noexcept { write_to_standard_stream(STDERR_FILENO, bytes, 1000); }

bool write_to_stdout(std::string_view bytes, int patience_ms) noexcept {
  return write_to_standard_stream(STDOUT_FILENO, bytes, patience_ms);
}

namespace native {

// The open file itself is asked, so a rename over `path` meanwhile does not change the answer.
FileStatus status_of(const Descriptor& file, const std::filesystem::path& path) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) raise_system_error(errno, path);
#if defined(__APPLE__)
  const timespec& modified = status.st_mtimespec;
#else
  const timespec& modified = status.st_mtim;
#endif
  // Seconds are widened before multiplying, so a narrower time_t cannot overflow: 2 s and 5 ns
  // give 2'000'000'005.
  return FileStatus{S_ISREG(status.st_mode), static_cast<std::int64_t>(status.st_size),
                    static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
}

}  // namespace native
}  // namespace halvane::fs

#endif
