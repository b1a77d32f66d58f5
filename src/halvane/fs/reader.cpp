#include "halvane/fs/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvane::fs {

namespace {

int open_reader_descriptor(const std::filesystem::path& path) {
  for (;;) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) return descriptor;
    if (errno != EINTR) raise_system_error(errno, path);
  }
}

}  // namespace

FileReader::FileReader(const std::filesystem::path& path) : path_(path), descriptor_(open_reader_descriptor(path)) {
  struct stat status {};
  if (::fstat(descriptor_.get(), &status) != 0) raise_system_error(errno, path_);
  regular_ = S_ISREG(status.st_mode);
  size_ = static_cast<std::int64_t>(status.st_size);
#if defined(__APPLE__)
  const timespec& modified = status.st_mtimespec;
#else
  const timespec& modified = status.st_mtim;
#endif
  mtime_ns_ = static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
}

std::size_t FileReader::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(descriptor_.get(), data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) raise_system_error(errno, path_);
  }
}

}  // namespace halvane::fs
