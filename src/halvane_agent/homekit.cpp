// AgentBridge: its public operations, the press of a rule's event accessory and the beat's document. The steps
// behind them live in homekit/ (bridge_impl.h names the files).
#include "halvane_agent/homekit.h"

#include "halvane_agent/homekit/bridge_impl.h"

namespace halvane_agent::homekit {

using halvane::time::utc_text;

Bytes ascii_bytes(const std::string& code) {
  for (unsigned char c : code) {
    // The message never carries the code itself.
    if (c >= 0x80) throw halvane::ValueError("the pairing code is not ASCII text");
  }
  return Bytes(code.begin(), code.end());
}

std::string_view to_text(BridgeState state) {
  return halvane::enum_names::text_of(halvane::enum_names::LOWER<BRIDGE_STATE_NAMES>, state);
}

std::string listen_address(const std::optional<std::string>& publish_ip) {
  if (publish_ip && !publish_ip->empty()) return *publish_ip;
  return std::string(EVERY_INTERFACE);
}

// ---- AgentBridge
// ------------------------------------------------------------------------------------------------------------
AgentBridge::AgentBridge(const config::AgentConfig& config, store::Store& store, client::Client& client,
                         BridgeOptions options)
    : core_(std::make_shared<Core>(config, store, client, std::move(options))) {}

AgentBridge::~AgentBridge() {
  // A bridge thread that outlives the bridge hands nothing to the agent's loop any more. What it handed over that
  // the agent's loop never took goes with the bridge: it holds the core.
  std::vector<Core::HandedWork> untaken;
  std::lock_guard lock(core_->mutex);
  core_->agent_.reset();
  untaken.swap(core_->to_finish_);
}

async::Awaitable<void> AgentBridge::run() { return core_->run(); }

void AgentBridge::plans_changed() {
  core_->plans_changed_ = true;
  if (core_->wake_) core_->wake_->set();
}

void AgentBridge::acknowledged_in_memory(AcknowledgedInMemory held) {
  core_->in_memory_ = std::move(held);
  plans_changed();
}

async::Awaitable<void> AgentBridge::stop() { return core_->stop(); }

void AgentBridge::watch() { core_->watch(); }

BridgeState AgentBridge::state() const { return core_->read(core_->state_); }

std::shared_ptr<AccessorySet> AgentBridge::accessories() const { return core_->read(core_->accessories_); }

async::Awaitable<firing::PressAnswer> AgentBridge::press(halvane::time::Uuid rule_id) {
  using firing::PressAnswer;
  using firing::PressStatus;
  std::shared_ptr<Core> core = core_;
  const auto [state, loop, set, driver, guard] = core->snapshot();
  if (state == BridgeState::MDNS_FAILED) {
    co_return PressAnswer{.status = PressStatus::BRIDGE_UNANNOUNCED,
                          .code = halvane::ErrorCode::HOMEKIT_MDNS_FAILED,
                          .error = "the HomeKit bridge is running but could not announce itself on the network, so "
                                   "no home hub can find it"};
  }
  if (state != BridgeState::RUNNING || !loop || !set || !driver) {
    co_return firing::bridge_down();
  }
  if (!driver->paired()) {
    co_return PressAnswer{.status = PressStatus::BRIDGE_UNPAIRED,
                          .code = halvane::ErrorCode::HOMEKIT_UNPAIRED,
                          .error = "the HomeKit bridge is not paired with a Home app yet"};
  }
  std::function<bool()> work = [set, rule_id] { return set->press(rule_id); };
  bool pressed = co_await core->to_bridge<StopRule::ANSWER>(std::move(work));
  if (!pressed) {
    log().warning("homekit.event_unmapped",
                  {{"rule_id", rule_id.text()},
                   {"next", "the rule has no HomeKit event accessory in the plan; nothing was sent"}});
    co_return PressAnswer{.status = PressStatus::UNMAPPED, .error = "the rule has no HomeKit event accessory"};
  }
  core->last_event_at_ = core->clock.now();
  log().info("homekit.event_published", {{"rule_id", rule_id.text()}});
  co_return PressAnswer{.status = PressStatus::DELIVERED};
}

std::optional<Json> AgentBridge::status() {
  const auto [state, loop, set, driver, guard] = core_->snapshot();
  const std::optional<BridgeBlock>& block = core_->block_;
  if (!driver || !block || (state != BridgeState::RUNNING && state != BridgeState::MDNS_FAILED)) return std::nullopt;
  Json document = Json::object();
  document["paired"] = driver->paired();
  document["advertising"] = state == BridgeState::RUNNING;
  document["pairing_locked"] = guard ? guard->pairing_locked() : false;
  document["wrong_codes"] = guard ? guard->wrong_codes() : 0;
  document["last_event_at"] = core_->last_event_at_ ? Json(utc_text(*core_->last_event_at_)) : Json(nullptr);
  if (block->reset_token && block->reset_token == core_->reset_done_) document["reset_done"] = *block->reset_token;
  return document;
}

}  // namespace halvane_agent::homekit
