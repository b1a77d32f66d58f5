/*
 * Runs a callable on a std::thread, ignoring the size passed in. `started_` is non-null only while
 * a thread is still to be joined, and destroying or assigning over the object in that state ends
 * the process.
 */
#include "halvane_agent/platform/sized_thread.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace halvane_agent::platform {

struct SizedThread::Started {
  std::thread thread;
};

SizedThread::SizedThread() noexcept = default;

SizedThread::SizedThread(std::size_t, std::function<void()> run)
    : started_(std::make_unique<Started>(Started{std::thread(std::move(run))})) {}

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

void SizedThread::join() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  started_->thread.join();
  // Cleared only after the join returns, so a second join throws invalid_argument.
  started_.reset();
}

}  // namespace halvane_agent::platform
