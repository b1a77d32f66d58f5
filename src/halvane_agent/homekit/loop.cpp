#include "halvane_agent/homekit/loop.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "halvane/logging.h"

namespace halvane_agent::homekit {

namespace {

const halvane::logging::Logger& loop_log() {
  static const halvane::logging::Logger logger = halvane::logging::get_logger("halvane_agent.homekit");
  return logger;
}

// One handed call, run unless the loop was closed meanwhile; its failure ends that call only.
void run_call(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {  // a handed call's failure must not end the loop
    loop_log().exception("homekit.loop_call_failed", {{"next", "the bridge goes on with its next call"}});
  }
}

}  // namespace

BridgeLoop::BridgeLoop() : work_(boost::asio::make_work_guard(context_)) {}

void BridgeLoop::post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_) throw LoopClosed();
  boost::asio::post(context_, [self = shared_from_this(), call = std::move(call)] {
    if (!self->closed()) run_call(call);
  });
}

void BridgeLoop::later(double delay_s, std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(context_);
  double delay = std::isfinite(delay_s) && delay_s > 0 ? delay_s : 0.0;
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(delay)));
  std::erase_if(timers_, [](const auto& held) { return held.expired(); });
  timers_.push_back(timer);
  // The handler holds the timer, not the loop: a loop dropped with a timer pending leaves no cycle behind.
  timer->async_wait([this, timer, call = std::move(call)](const boost::system::error_code& failed) {
    if (!failed && !closed()) run_call(call);
  });
}

void BridgeLoop::in_worker(std::function<void()> job) {
  std::thread([job = std::move(job)] { run_call(job); }).detach();
}

void BridgeLoop::run() { context_.run(); }

void BridgeLoop::stop() {
  work_.reset();
  context_.stop();
}

void BridgeLoop::close() {
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    timers.swap(timers_);
  }
  for (auto& held : timers) {
    if (auto timer = held.lock()) timer->cancel();
  }
  // What is still queued is run once more, to be dropped: its captures are released here rather than kept by
  // a loop nobody runs.
  work_.reset();
  context_.restart();
  context_.poll();
}

bool BridgeLoop::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace halvane_agent::homekit
