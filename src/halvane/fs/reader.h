// A file opened for reading whose size, modification time and kind are taken from the open descriptor itself,
// so that what is described and what is read are one file even when the path is replaced in between. It keeps
// the system's file calls out of the code that serves or checks files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "halvane/fs/durable.h"

namespace halvane::fs {

class FileReader {
 public:
  // Opens `path` read-only and close-on-exec and reads its status; raises SystemError (with the path) when the
  // system refuses either.
  explicit FileReader(const std::filesystem::path& path);

  bool is_regular() const noexcept { return regular_; }
  std::int64_t size() const noexcept { return size_; }
  std::int64_t mtime_ns() const noexcept { return mtime_ns_; }  // nanoseconds since the epoch

  // Up to `size` bytes into `data`; 0 at the end of the file. Raises SystemError when the read fails.
  std::size_t read(char* data, std::size_t size);
  // The open file, for a system call that reads it itself (sending it down a socket); the reader keeps it.
  const Descriptor& descriptor() const noexcept { return descriptor_; }

 private:
  std::filesystem::path path_;
  Descriptor descriptor_;
  bool regular_ = false;
  std::int64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
};

}  // namespace halvane::fs
