#include "halvane/process/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace halvane::process {

std::string shared_library_file(std::string_view base, int major) {
#if defined(__APPLE__)
  return "lib" + std::string(base) + "." + std::to_string(major) + ".dylib";
#else
  return "lib" + std::string(base) + ".so." + std::to_string(major);
#endif
}

SharedLibrary::SharedLibrary(std::string name) : name_(std::move(name)) {
  handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    failure_ = reason != nullptr ? reason : name_ + " could not be opened";
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr && !kept_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* symbol) const {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  return ::dlsym(handle_, symbol);
}

}  // namespace halvane::process
