/*
 * Names an exception for log lines: an Error gives its own kind(), any other type its demangled
 * name, or the mangled one when demangling fails.
 */
#include "halvane/error_types.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace halvane {

std::string kind_of(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return std::string(ours->kind());
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so the result must go to free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string describe(const std::exception& error) { return kind_of(error) + ": " + error.what(); }

}  // namespace halvane
