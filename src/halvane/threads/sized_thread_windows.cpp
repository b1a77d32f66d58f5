#include "halvane/threads/sized_thread.h"

#include <system_error>
#include <thread>
#include <utility>

namespace halvane::threads {

struct SizedThread::Started {
  std::thread thread;
};

void SizedThread::Forget::operator()(Started* started) const noexcept { delete started; }

SizedThread::SizedThread(std::size_t, std::function<void()> run) : started_(new Started{std::thread(std::move(run))}) {}

void SizedThread::join() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  started_->thread.join();
  started_.reset();
}

void SizedThread::detach() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "detach");
  started_->thread.detach();
  started_.reset();
}

}  // namespace halvane::threads
