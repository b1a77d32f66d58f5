// SystemError, the error every part raises when the operating system refuses a step, and the one mapping from an
// error number to its Python-style name, so that log lines and result texts name a failure alike on every system.
// Nothing here blocks; raising is its only way to fail.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include "halvane/error_types.h"

namespace boost::system {
class error_code;
}

namespace halvane::fs {

// An error the operating system reported. error_number() is an errno value on every system (a Windows error is
// carried as the errno it corresponds to, as Python carries it); kind() is Python's name for it
// (FileNotFoundError, PermissionError, BlockingIOError, ...; OSError for the rest).
class SystemError : public OSError {
 public:
  SystemError(int error_number, const std::string& message,
              std::source_location where = std::source_location::current());
  int error_number() const noexcept { return error_number_; }
  std::error_code code() const noexcept { return {error_number_, std::generic_category()}; }
  std::string_view kind() const noexcept override;

 private:
  int error_number_;
};

// A SystemError raised for a Windows error (only Windows raises one): it keeps that error's own number beside
// the errno it corresponds to.
class WindowsError : public SystemError {
 public:
  WindowsError(int error_number, unsigned long windows_error, const std::string& message,
               std::source_location where = std::source_location::current());
  unsigned long windows_error() const noexcept { return windows_error_; }

 private:
  unsigned long windows_error_;
};

// Python's name for an errno, as SystemError::kind() gives it: the one mapping every part that reports a system
// failure by name uses.
std::string_view error_kind(int error_number) noexcept;

// The same for an error code a library reports (Boost.Asio's, say): the system's own numbers (errno values, or
// Windows and Winsock errors on Windows) are named as the errno they correspond to; any other category is OSError.
std::string_view error_kind(const std::error_code& code) noexcept;

// "[Errno N] <the system's words>" for an errno value; on Windows, a Windows or Winsock error reads
// "[WinError N] <the system's words>", as Python writes it.
std::string error_text(const std::error_code& code);

// The same two for Boost's error codes (Boost.Asio's), whose system category holds the system's own numbers too,
// as raise_error_code takes them.
std::string_view error_kind(const boost::system::error_code& code) noexcept;
std::string error_text(const boost::system::error_code& code);

// Raises SystemError "[Errno N] <strerror>" with ": '<path>'" (and " -> '<other>'") after it when given.
[[noreturn]] void raise_system_error(int error_number, const std::filesystem::path& path = {},
                                     const std::filesystem::path& other = {},
                                     std::source_location where = std::source_location::current());

// Raises SystemError for an error code a library reported (Boost.Asio's convert): the system's own numbers worded
// as error_text words them, any other category as EIO.
[[noreturn]] void raise_error_code(const std::error_code& code,
                                   std::source_location where = std::source_location::current());
// The same for Boost's (Boost.Asio's), whose system category holds the system's own numbers too: a converted code
// would not say so on MinGW, where Boost keeps its system category apart from the C++ library's.
[[noreturn]] void raise_error_code(const boost::system::error_code& code,
                                   std::source_location where = std::source_location::current());

// Raises SystemError "[Errno N] <words>" for an error code a library reported (Boost.Asio's) where the caller words
// the failure itself: N is the code's own number (on Windows a Winsock one, as Python numbers a failed connect
// there), error_number() the errno it corresponds to; any other category than the system's is EIO.
[[noreturn]] void raise_error_code(const boost::system::error_code& code, const std::string& words,
                                   std::source_location where = std::source_location::current());

// Raises the error a library reported (Boost.Asio's) for the step `step` (the system call's name): the standard
// library's std::system_error "<step>: <its words>", whose words are the system's own where that library words
// the system's errors itself; on Windows, whose Winsock errors it cannot word, one of the system's numbers is a
// WindowsError "<step>: [WinError N] <the system's words>".
[[noreturn]] void raise_step_error(const boost::system::error_code& code, const char* step,
                                   std::source_location where = std::source_location::current());

#if defined(_WIN32)
// The errno a Windows (or Winsock) error number corresponds to; EINVAL for one with no counterpart, as Python
// has it.
int errno_of_windows_error(unsigned long windows_error) noexcept;

// The system's words for a Windows (or Winsock) error number, without the line end Windows puts after them.
std::string windows_error_words(unsigned long windows_error);

// Raises WindowsError "[WinError N] <the system's words>" with the paths as raise_system_error adds them; its
// error_number() is the corresponding errno.
[[noreturn]] void raise_windows_error(unsigned long windows_error, const std::filesystem::path& path = {},
                                      const std::filesystem::path& other = {},
                                      std::source_location where = std::source_location::current());
#endif

}  // namespace halvane::fs
