// What a sized thread is on every system; starting and joining one are each system's (sized_thread_posix.cpp,
// sized_thread_windows.cpp).
#include "halvane/threads/sized_thread.h"

#include <exception>
#include <utility>

namespace halvane::threads {

SizedThread::SizedThread() noexcept = default;

SizedThread::SizedThread(SizedThread&&) noexcept = default;

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (joinable()) std::terminate();
  started_ = std::move(other.started_);
  return *this;
}

SizedThread::~SizedThread() {
  if (joinable()) std::terminate();
}

bool SizedThread::joinable() const noexcept { return started_ != nullptr; }

}  // namespace halvane::threads
