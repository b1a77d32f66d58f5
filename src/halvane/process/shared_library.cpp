#include "halvane/process/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace halvane::process {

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

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : name_(std::move(other.name_)),
      failure_(std::move(other.failure_)),
      handle_(std::exchange(other.handle_, nullptr)),
      kept_(other.kept_) {}

void* SharedLibrary::symbol(const char* symbol) const {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  return ::dlsym(handle_, symbol);
}

void SharedLibrary::keep() noexcept { kept_ = true; }

}  // namespace halvane::process
