// Following the acknowledged plans, and keeping what a running bridge shows current as plans and the clock move.
#include "halvane_agent/homekit/bridge_impl.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace halvane_agent::homekit {

// ---- following the plans
// ----------------------------------------------------------------------------------------------
async::Awaitable<void> AgentBridge::Core::run() {
  remember_agent_loop(co_await boost::asio::this_coro::executor);
  std::string done_key(RESET_DONE_KEY);
  Json done = co_await store.get(std::move(done_key));
  reset_done_ = done.is_string() ? std::optional<std::string>(done.get<std::string>()) : std::nullopt;
  plans_changed_ = true;
  for (;;) {
    if (plans_changed_) {
      plans_changed_ = false;
      co_await follow();
      // Following read every held plan whole and kept only a small block of the newest: the rest goes back.
      if (options.memory_return != nullptr) options.memory_return->ask();
    }
    watch();
    if (plans_changed_) continue;
    auto wake = std::make_shared<async::Event>();
    wake_ = wake;
    co_await wake->wait_for(until_next_change(), options.sleep);
    wake_.reset();
  }
}

async::Awaitable<void> AgentBridge::Core::follow() {
  remember_agent_loop(co_await boost::asio::this_coro::executor);
  // The bridge reads only the plans' small members: their lists of items are never built.
  std::vector<store::HeldPlan> plans = co_await store.acknowledged_heads();
  // A refused plan whose withdrawal waits in memory shows no more. An acknowledgement held in memory is newer than
  // the store's; one held without its plan's head (sent but not answered) shows nothing new.
  const AcknowledgedInMemory in_memory = in_memory_;
  const AcknowledgedInMemory::PlanOf head_of =
      [](const store::HeldPlan& held) -> async::Awaitable<std::optional<store::HeldPlan>> {
    if (held.plan.is_object()) co_return held;
    co_return std::nullopt;
  };
  co_await in_memory.lay_over(plans, head_of);
  std::optional<BridgeBlock> block;
  if (!plans.empty()) {
    const store::HeldPlan& newest = plans.back();
    try {
      block = BridgeBlock::of(newest.plan);
    } catch (const halvane::Error& error) {
      std::string_view kind = error.kind();
      if (kind != "KeyError" && kind != "TypeError" && kind != "ValueError") throw;
      log().error("homekit.plan_unreadable", {{"revision", newest.revision},
                                              {"error", std::string(kind)},
                                              {"next", "the bridge keeps what it showed until a later plan"}});
      co_return;
    }
  }
  if (!block) {
    if (read(attempt_)) {
      log().info("homekit.bridge_absent", {{"next", "the plan carries no bridge; stopping"}});
      co_await stop();
    }
    {
      std::lock_guard lock(mutex);
      state_ = BridgeState::ABSENT;
    }
    block_.reset();
    co_return;
  }
  std::optional<BridgeBlock> previous = block_;
  if (!previous || previous->dnd_until != block->dnd_until) dnd_until_ = block->dnd_until;
  std::shared_ptr<Attempt> attempt = read(attempt_);
  if (!attempt || !attempt->alive()) {
    co_await start(*block);
  } else {
    co_await update(previous, *block);
  }
  block_ = block;
  co_await reset_if_asked(*block);
}

void AgentBridge::Core::watch() {
  if (!block_) return;
  std::shared_ptr<AccessorySet> set = read(accessories_);
  if (!set) return;
  Instant now = clock.now();
  bool prayer = block_->prayer_time(now);
  bool quiet = quiet_at(dnd_until_, now);
  std::optional<bool> shown_prayer;
  std::optional<bool> shown_quiet;
  {
    std::lock_guard lock(mutex);
    shown_prayer = shown_prayer_;
    shown_quiet = shown_quiet_;
    shown_prayer_ = prayer;
    shown_quiet_ = quiet;
  }
  if (shown_prayer != prayer) to_bridge<StopRule::DROP>([set, prayer] { set->show_prayer_time(prayer); });
  if (shown_quiet != quiet) to_bridge<StopRule::DROP>([set, quiet] { set->show_quiet(quiet); });
}

double AgentBridge::Core::until_next_change() const {
  const double longest = options.timings.watch_s;
  if (!block_) return longest;
  const Instant now = clock.now();
  std::optional<Instant> next;
  const auto consider = [&now, &next](Instant at) {
    if (at > now && (!next || at < *next)) next = at;
  };
  for (const auto& [start, end] : block_->prayer_windows) {
    consider(start);
    consider(end);
  }
  if (dnd_until_) consider(*dnd_until_);
  if (!next) return longest;
  return std::min(longest, std::chrono::duration<double>(*next - now).count());
}

async::Awaitable<void> AgentBridge::Core::update(std::optional<BridgeBlock> previous, BridgeBlock block) {
  if (!previous || previous->accessories != block.accessories) {
    to_bridge<StopRule::DROP>(
        [self = shared_from_this(), records = block.accessories] { self->apply_accessories(records); });
  }
  if (!previous || previous->pairing_code != block.pairing_code) {
    to_bridge<StopRule::DROP>([self = shared_from_this(), code = block.pairing_code] { self->take_code(code); });
    std::string key(LOCKED_KEY);
    co_await store.set(std::move(key), Json(nullptr));
  }
}

// ---- keeping HomeKit current, on the bridge's loop
// -----------------------------------------------------------------------
void AgentBridge::Core::apply_accessories(std::vector<HomekitAccessory> records) {
  const auto [state, loop, set, driver, guard] = snapshot();
  if (!set || !driver) return;
  if (!set->apply(records)) return;
  driver->set_stored_accessories_hash(driver->accessories_hash());
  BridgeLoop::in_worker([driver] { driver->config_changed(); });
  log().info("homekit.accessories_changed",
             {{"accessories", records.size()},
              {"next", "the Home app fetches the new set when it sees the configuration number move"}});
}

}  // namespace halvane_agent::homekit
