// The few ordinary error types every module raises. Each carries a stable kind() (the Python-style name that
// log lines and result texts show) and the place it was raised. Cancellation is deliberately not one of these:
// see halvane/async/async.h.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  // The kind name shown in texts such as "ValueError: ...".
  virtual std::string_view kind() const noexcept { return "Error"; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

#define HALVANE_ERROR_KIND(Name, Base)                                                                      \
  class Name : public Base {                                                                                \
   public:                                                                                                  \
    explicit Name(const std::string& message, std::source_location where = std::source_location::current()) \
        : Base(message, where) {}                                                                           \
    std::string_view kind() const noexcept override { return #Name; }                                       \
  }

HALVANE_ERROR_KIND(ValueError, Error);
HALVANE_ERROR_KIND(TypeError, Error);
HALVANE_ERROR_KIND(KeyError, Error);
HALVANE_ERROR_KIND(RuntimeError, Error);
HALVANE_ERROR_KIND(TimeoutError, Error);
HALVANE_ERROR_KIND(OSError, Error);

// "<kind>: <what>" for any exception: our kind() where there is one, else the demangled type name.
std::string describe(const std::exception& error);
// The kind alone (as above), e.g. "ValueError" or "std::bad_alloc".
std::string kind_of(const std::exception& error);

}  // namespace halvane
