// The wrong-code lock-out and the pairing reset.
#include "halvane_agent/homekit/bridge_impl.h"

#include <algorithm>
#include <system_error>

namespace halvane_agent::homekit {

using halvane::time::utc_text;

void AgentBridge::Core::take_code(const std::string& pairing_code) {
  std::shared_ptr<BridgeDriver> driver = read(driver_);
  std::shared_ptr<PairingGuard> guard = read(guard_);
  if (!driver) return;
  driver->set_setup_code(ascii_bytes(pairing_code));
  if (guard) guard->unlock_pairing();
  log().info("homekit.code_changed", {{"next", "pair with the code on the Apple Home screen"}});
}

void AgentBridge::Core::pairing_locked(int wrong_codes) {
  log().error("homekit.pairing_locked",
              {{"wrong_codes", wrong_codes},
               {"next",
                "no Home app can pair until the owner resets pairing on the Apple Home screen, which also "
                "makes a new code"}});
  Json marker = Json::object();
  marker["locked_at"] = utc_text(clock.now());
  marker["wrong_codes"] = wrong_codes;
  // Nobody waits for the write: the pair-setup handler never waits for the agent's loop.
  to_agent<StopRule::FINISH>("homekit-locked", [self = shared_from_this(), marker]() -> async::Awaitable<void> {
    std::string key(LOCKED_KEY);
    co_await self->store.set(std::move(key), marker);
  });
}

void AgentBridge::Core::forget_pairings() {
  std::shared_ptr<BridgeDriver> driver = read(driver_);
  std::shared_ptr<PairingGuard> guard = read(guard_);
  if (!driver) throw halvane::RuntimeError(std::string(LOOP_NOT_RUNNING));
  if (guard) guard->unlock_pairing();
  for (const std::string& id : driver->paired_controllers()) {
    // A removal may take others with it (the last admin takes every pairing): each is removed once at most.
    std::vector<std::string> now_paired = driver->paired_controllers();
    if (std::find(now_paired.begin(), now_paired.end(), id) != now_paired.end()) driver->remove_paired_controller(id);
  }
  driver->close_connections();
}

// ---- the pairing reset
// ------------------------------------------------------------------------------------------------------
async::Awaitable<void> AgentBridge::Core::reset_if_asked(BridgeBlock block) {
  if (!block.reset_token || block.reset_token == reset_done_) co_return;
  BridgeState state = read(state_);
  if (state == BridgeState::RUNNING || state == BridgeState::MDNS_FAILED) {
    std::weak_ptr<Core> weak = weak_from_this();
    std::function<bool()> forget = [weak] {
      if (auto self = weak.lock()) self->forget_pairings();
      return true;
    };
    co_await to_bridge<StopRule::ANSWER>(std::move(forget));
    std::shared_ptr<BridgeDriver> driver = read(driver_);
    auto persist = [driver] { driver->persist(); };
    co_await async::offload(std::move(persist));
    auto advertise = [driver] { driver->update_advertisement(); };
    co_await async::offload(std::move(advertise));
  } else {
    // A live driver would write the pairings back over a deleted file: the reset waits until no thread lives.
    std::shared_ptr<Attempt> earlier = read(last_attempt_);
    if (earlier && state == BridgeState::FAILED && earlier->alive()) {
      // A bridge that could not listen settles before its thread has finished ending: that end is moments away,
      // so it is waited for here rather than failing the duty for a retry.
      co_await earlier->ended.wait_for(options.timings.stop_wait_s);
    }
    if (earlier && earlier->alive()) {
      throw halvane::RuntimeError("a HomeKit bridge thread is still alive; the pairing reset waits for it to end");
    }
    std::filesystem::path path = config.state_dir / STATE_FILE;
    auto remove = [path] {
      std::error_code failed;
      std::filesystem::remove(path, failed);
      if (failed && failed != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("the HomeKit state file cannot be deleted", path, failed);
      }
    };
    co_await async::offload(std::move(remove));
  }
  std::string locked_key(LOCKED_KEY);
  co_await store.set(std::move(locked_key), Json(nullptr));
  std::string done_key(RESET_DONE_KEY);
  Json token = *block.reset_token;
  co_await store.set(std::move(done_key), std::move(token));
  reset_done_ = block.reset_token;
  log().info("homekit.reset_done", {{"next", "the server makes a new code with the next plan"}});
}

}  // namespace halvane_agent::homekit
