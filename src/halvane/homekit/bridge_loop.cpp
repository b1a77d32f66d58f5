#include "halvane/homekit/bridge_loop.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "halvane/async/async.h"
#include "halvane/logging.h"
#include "halvane/time/span.h"

namespace halvane::homekit {
namespace {

using log = logging::ModuleLogger<"halvane.homekit.hap">;

// One handed call, run unless the loop was closed meanwhile; its failure ends that call only.
void run_call(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {  // a handed call's failure must not end the loop
    log().exception("homekit.loop_call_failed", {{"next", "the bridge goes on with its next call"}});
  }
}

// The queues of BridgeLoop::in_worker and BridgeLoop::in_waiting_worker, made at their first use. Never closed nor
// destroyed: their jobs own what they use, and one still queued at exit is simply never run.
async::JobQueue& short_jobs() {
  static auto* queue = new async::JobQueue(async::WorkerPool::shared, 1);
  return *queue;
}

async::JobQueue& waiting_jobs() {
  static auto* queue = new async::JobQueue(async::WorkerPool::abandonable, BridgeLoop::WAITING_JOBS);
  return *queue;
}

}  // namespace

BridgeLoop::BridgeLoop() : work_(boost::asio::make_work_guard(context_)) {}

BridgeLoop::~BridgeLoop() { closed_->store(true); }

void BridgeLoop::post(std::function<void()> call) {
  if (closed_->load()) throw LoopClosed();
  // Through the loop's door, holding no lock the loop takes: a call handed over as the loop closes is dropped
  // unrun, when it comes to run or with the loop.
  context_.door().post([closed = closed_, call = std::move(call)] {
    if (!closed->load()) run_call(call);
  });
}

void BridgeLoop::later(double delay_s, std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_->load()) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(context_);
  timer->expires_after(time::seconds_span(delay_s));
  std::erase_if(timers_, [](const auto& held) { return held.expired(); });
  timers_.push_back(timer);
  // The handler holds the timer, not the loop: a loop dropped with a timer pending leaves no cycle behind.
  timer->async_wait([closed = closed_, timer, call = std::move(call)](const boost::system::error_code& failed) {
    if (!failed && !closed->load()) run_call(call);
  });
}

void BridgeLoop::in_worker(std::function<void()> job) {
  short_jobs().post([job = std::move(job)] { run_call(job); });
}

void BridgeLoop::in_waiting_worker(std::function<void()> job) {
  waiting_jobs().post([job = std::move(job)] { run_call(job); });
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
    if (closed_->load()) return;
    closed_->store(true);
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

}  // namespace halvane::homekit
