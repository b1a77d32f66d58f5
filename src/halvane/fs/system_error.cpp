#include "halvane/fs/system_error.h"

#include <cerrno>
#include <cstring>

#include <boost/system/error_code.hpp>

namespace halvane::fs {

SystemError::SystemError(int error_number, const std::string& message, std::source_location where)
    : OSError(message, where), error_number_(error_number) {}

WindowsError::WindowsError(int error_number, unsigned long windows_error, const std::string& message,
                           std::source_location where)
    : SystemError(error_number, message, where), windows_error_(windows_error) {}

std::string_view SystemError::kind() const noexcept { return error_kind(error_number_); }

std::string_view error_kind(int error_number) noexcept {
  switch (error_number) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EALREADY:
    case EINPROGRESS:
      return "BlockingIOError";
    case ECHILD:
      return "ChildProcessError";
    case EPIPE:
#if defined(ESHUTDOWN)
    case ESHUTDOWN:
#endif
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

namespace {

std::string with_paths(std::string message, const std::filesystem::path& path, const std::filesystem::path& other) {
  if (!path.empty()) message += ": '" + path.string() + "'";
  if (!other.empty()) message += " -> '" + other.string() + "'";
  return message;
}

// Boost's code as the C++ library's, the system's own numbers in its system category: converted, they would not
// be on MinGW, where Boost keeps its system category apart from the C++ library's.
std::error_code standard_code(const boost::system::error_code& code) noexcept {
  if (code.category() == boost::system::system_category()) return {code.value(), std::system_category()};
  if (code.category() == boost::system::generic_category()) return {code.value(), std::generic_category()};
  return static_cast<std::error_code>(code);
}

}  // namespace

void raise_system_error(int error_number, const std::filesystem::path& path, const std::filesystem::path& other,
                        std::source_location where) {
  throw SystemError(error_number, with_paths(error_text({error_number, std::generic_category()}), path, other), where);
}

void raise_error_code(const std::error_code& code, std::source_location where) {
#if defined(_WIN32)
  if (code.category() == std::system_category()) raise_windows_error(code.value(), {}, {}, where);
#else
  if (code.category() == std::system_category()) raise_system_error(code.value(), {}, {}, where);
#endif
  if (code.category() == std::generic_category()) raise_system_error(code.value(), {}, {}, where);
  raise_system_error(EIO, {}, {}, where);
}

void raise_error_code(const boost::system::error_code& code, std::source_location where) {
  raise_error_code(standard_code(code), where);
}

void raise_error_code(const boost::system::error_code& code, const std::string& words, std::source_location where) {
  const bool systems = code.category() == boost::system::system_category();
  const int number = systems ? code.value() : EIO;
  const std::string message = "[Errno " + std::to_string(number) + "] " + words;
#if defined(_WIN32)
  if (systems) {
    const auto windows_error = static_cast<unsigned long>(number);
    throw WindowsError(errno_of_windows_error(windows_error), windows_error, message, where);
  }
#endif
  throw SystemError(number, message, where);
}

void raise_step_error(const boost::system::error_code& code, const char* step, std::source_location where) {
#if defined(_WIN32)
  if (code.category() == boost::system::system_category()) {
    const auto windows_error = static_cast<unsigned long>(code.value());
    throw WindowsError(errno_of_windows_error(windows_error), windows_error,
                       std::string(step) + ": " + error_text({code.value(), std::system_category()}), where);
  }
#endif
  (void)where;
  throw std::system_error(std::error_code(code.value(), std::system_category()), step);
}

#if defined(_WIN32)
void raise_windows_error(unsigned long windows_error, const std::filesystem::path& path,
                         const std::filesystem::path& other, std::source_location where) {
  const std::error_code code(static_cast<int>(windows_error), std::system_category());
  throw WindowsError(errno_of_windows_error(windows_error), windows_error, with_paths(error_text(code), path, other),
                     where);
}
#endif

std::string_view error_kind(const std::error_code& code) noexcept {
  if (code.category() == std::generic_category()) return error_kind(code.value());
#if defined(_WIN32)
  if (code.category() == std::system_category()) return error_kind(errno_of_windows_error(code.value()));
#else
  if (code.category() == std::system_category()) return error_kind(code.value());
#endif
  return "OSError";
}

std::string error_text(const std::error_code& code) {
#if defined(_WIN32)
  if (code.category() == std::system_category()) {
    return "[WinError " + std::to_string(code.value()) + "] " + windows_error_words(code.value());
  }
#else
  if (code.category() == std::system_category()) return error_text({code.value(), std::generic_category()});
#endif
  if (code.category() == std::generic_category()) {
    return "[Errno " + std::to_string(code.value()) + "] " + std::strerror(code.value());
  }
  return code.message();
}

std::string_view error_kind(const boost::system::error_code& code) noexcept { return error_kind(standard_code(code)); }

std::string error_text(const boost::system::error_code& code) { return error_text(standard_code(code)); }

}  // namespace halvane::fs
