/*
 * Looks up the version in small record files and caches both it and the User-Agent built from it.
 * A missing record passes the search on to the next name, while one that is present but unreadable
 * ends it with an OSError. Either cached text can therefore throw on first use.
 */
#include "halvane_agent/version.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane_agent/platform/this_process.h"

namespace halvane_agent {

namespace {

// A version text is a few characters; a record far larger is not one.
constexpr std::size_t MAX_RECORD_BYTES = 4096;

std::string os_failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The record's bytes, or nothing when the installation holds no record of that name.
std::optional<std::string> read_record(const std::filesystem::path& file) {
  const std::string failure = "cannot read the version record " + file.string();
  std::optional<std::string> text;
  try {
    text = halvane::fs::read_small_file(file, MAX_RECORD_BYTES);
  } catch (const halvane::fs::NotRegularFileError&) {
    throw halvane::OSError(failure + ": not a regular file");
  } catch (const halvane::fs::SystemError& error) {
    // A parent in the path is not a directory, for example when lib is a plain file, so this
    // counts as no record.
    if (error.error_number() == ENOTDIR) return std::nullopt;
    throw halvane::OSError(os_failure(failure, error.error_number()));
  }
  // A record of 4096 bytes passes; 4097 is refused.
  if (text && text->size() > MAX_RECORD_BYTES) {
    throw halvane::OSError(failure + ": larger than " + std::to_string(MAX_RECORD_BYTES) + " bytes");
  }
  return text;
}

std::filesystem::path executable_dir() {
  std::error_code error;
  const std::filesystem::path exe = platform::executable_path(error);
  if (error) throw halvane::OSError("cannot find this program's own file: " + error.message());
  return exe.parent_path();
}

}  // namespace

std::string installed_version(const std::filesystem::path& lib_dir) {
  for (std::string_view name : {"halvane-agent", "halvane"}) {
    // Tests presence, not content: an empty text would still be returned.
    if (auto recorded = read_record(lib_dir / (std::string(name) + ".version"))) return *recorded;
  }
  return "unknown";
}

const std::string& version() {
  // If this throws, the static stays uninitialised and the next call tries again.
  static const std::string value = installed_version(executable_dir() / "lib");
  return value;
}

const std::string& user_agent() {
  static const std::string value = "halvane-agent/" + version();
  return value;
}

}  // namespace halvane_agent
