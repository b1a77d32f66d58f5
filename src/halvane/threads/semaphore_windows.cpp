// The semaphore on Windows: the system's own, whose wait takes a permit as it wakes.
#include <windows.h>

#include <chrono>
#include <climits>

#include "halvane/fs/system_error.h"
#include "halvane/threads/semaphore.h"

namespace halvane::threads {

struct Semaphore::State {
  HANDLE handle = nullptr;
  ~State() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

Semaphore::Semaphore(int permits) : state_(std::make_unique<State>()) {
  state_->handle = ::CreateSemaphoreW(nullptr, permits, LONG_MAX, nullptr);
  if (state_->handle == nullptr) fs::raise_windows_error(::GetLastError());
}

Semaphore::~Semaphore() = default;

void Semaphore::release(int permits) noexcept { ::ReleaseSemaphore(state_->handle, permits, nullptr); }

void Semaphore::acquire() noexcept { ::WaitForSingleObject(state_->handle, INFINITE); }

bool Semaphore::try_acquire_for(std::chrono::nanoseconds limit) noexcept {
  // Rounded up, so that a wait never ends before its limit; kept below INFINITE, which would never end.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  const DWORD wait =
      milliseconds <= 0 ? 0 : milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
  return ::WaitForSingleObject(state_->handle, wait) == WAIT_OBJECT_0;
}

}  // namespace halvane::threads
