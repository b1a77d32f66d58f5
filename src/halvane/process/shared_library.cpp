#include "halvane/process/shared_library.h"

#include <utility>

namespace halvane::process {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : name_(std::move(other.name_)),
      failure_(std::move(other.failure_)),
      handle_(std::exchange(other.handle_, nullptr)),
      kept_(other.kept_) {}

void SharedLibrary::keep() noexcept { kept_ = true; }

}  // namespace halvane::process
