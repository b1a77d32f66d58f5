#include "halvane/fs/reader.h"

#include "halvane/fs/files.h"
#include "halvane/fs/native.h"

namespace halvane::fs {

FileReader::FileReader(const std::filesystem::path& path) : path_(path), descriptor_(open_for_reading(path)) {
  const native::FileStatus status = native::status_of(descriptor_, path_);
  regular_ = status.regular;
  size_ = status.size;
  mtime_ns_ = status.mtime_ns;
}

std::size_t FileReader::read(char* data, std::size_t size) { return read_some(descriptor_, data, size, path_); }

}  // namespace halvane::fs
