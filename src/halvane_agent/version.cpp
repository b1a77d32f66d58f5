#include "halvane_agent/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "halvane/error_types.h"

namespace halvane_agent {

namespace {

std::string os_failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The record's bytes, or nothing when the installation holds no record of that name.
std::optional<std::string> read_record(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw halvane::OSError(os_failure("cannot read the version record " + file.string(), errno));
  }
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw halvane::OSError(os_failure("cannot read the version record " + file.string(), error));
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::filesystem::path executable_dir() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw halvane::OSError("cannot find this program's own file: " + error.message());
  return exe.parent_path();
}

}  // namespace

std::string installed_version(const std::filesystem::path& lib_dir) {
  for (std::string_view name : {"halvane-agent", "halvane"}) {
    if (auto recorded = read_record(lib_dir / (std::string(name) + ".version"))) return *recorded;
  }
  return "unknown";
}

const std::string& version() {
  static const std::string value = installed_version(executable_dir() / "lib");
  return value;
}

const std::string& user_agent() {
  static const std::string value = "halvane-agent/" + version();
  return value;
}

}  // namespace halvane_agent
