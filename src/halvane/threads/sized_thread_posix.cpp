#include "halvane/threads/sized_thread.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace halvane::threads {
namespace {

void* run_started(void* argument) {
  const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
  try {
    (*run)();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

}  // namespace

struct SizedThread::Started {
  pthread_t id{};
};

void SizedThread::Forget::operator()(Started* started) const noexcept { delete started; }

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> run) {
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_attr_init");
  }
  struct Destroy {
    pthread_attr_t& attributes;
    ~Destroy() { ::pthread_attr_destroy(&attributes); }
  } destroy{attributes};
  const std::size_t stack = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  if (const int error = ::pthread_attr_setstacksize(&attributes, stack); error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_attr_setstacksize");
  }
  std::unique_ptr<Started, Forget> started(new Started);
  auto owned = std::make_unique<std::function<void()>>(std::move(run));
  if (const int error = ::pthread_create(&started->id, &attributes, run_started, owned.get()); error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_create");
  }
  owned.release();  // the thread's now
  started_ = std::move(started);
}

void SizedThread::join() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  if (const int error = ::pthread_join(started_->id, nullptr); error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_join");
  }
  started_.reset();
}

void SizedThread::detach() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "detach");
  if (const int error = ::pthread_detach(started_->id); error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_detach");
  }
  started_.reset();
}

}  // namespace halvane::threads
