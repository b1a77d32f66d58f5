// The home's HomeKit bridge as the hub runs it: it follows the acknowledged plans (the newest plan's HomeKit block
// and do-not-disturb end), serves the HAP driver on a thread of its own ("homekit-bridge") with its own event loop,
// keeps what HomeKit shows current as plans and the clock move, presses a rule's event accessory when the firer
// asks, sends scene and Quiet Mode writes to the server, locks pairing after ten wrong codes, does a pairing reset
// the household asked for, and reports its state in the beat.
//
// Every public operation runs on the agent's event loop. The driver, its accessories and the AccessorySet are
// touched only on the bridge's own loop; the two loops meet only through hand-offs (a call queued on the other
// loop, awaited with a time limit where an answer is needed). Each start of the bridge is an attempt of its own:
// a thread that outlives its stop never writes the fields of a later attempt, and no new thread starts while an
// earlier one is alive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/async/async.h"
#include "halvane/enum_names.h"
#include "halvane/homekit/accessory_set.h"
#include "halvane/homekit/driver.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/client.h"
#include "halvane_agent/config.h"
#include "halvane_agent/firing/results.h"
#include "halvane_agent/homekit/block.h"
#include "halvane_agent/memory_return.h"
#include "halvane_agent/store.h"
#include "halvane_agent/supervisor.h"
#include "halvane_agent/unwritten_records.h"

namespace halvane_agent::homekit {

using halvane::homekit::AccessorySet;
using halvane::homekit::DriverFactory;

inline constexpr std::string_view STATE_FILE = "homekit.state";          // the driver's pairing state
inline constexpr std::string_view LOCKED_KEY = "homekit_pairing_locked";  // the wrong-code lock-out marker
inline constexpr std::string_view RESET_DONE_KEY = "homekit_reset_done";  // the last pairing reset finished
// The longest wait between two looks at the clock, so that Prayer Time and the end of Quiet Mode show within 5 s of
// their instant however the wall clock moved. The follower wakes sooner when it sees such a change coming.
inline constexpr double WATCH_S = 5.0;

// clang-format off
HALVANE_NAMED_ENUM(BRIDGE_STATE_NAMES,
enum class BridgeState { ABSENT, STARTING, RUNNING, MDNS_FAILED, FAILED, STOPPED };
)
// clang-format on
// "absent", "starting", "running", "mdns_failed", "failed", "stopped".
std::string_view to_text(BridgeState state);

// The address the HAP server listens on: the publish address when set and not empty, else every interface.
std::string listen_address(const std::optional<std::string>& publish_ip);

// The longest waits of the bridge; tests shorten them.
struct BridgeTimings {
  double watch_s = WATCH_S;  // at most, between two looks at the clock
  double start_wait_s = 10.0;  // for a start attempt to settle
  double stop_wait_s = 10.0;   // for the bridge thread to end
  double press_wait_s = 5.0;   // for work handed to the bridge's loop
  double server_wait_s = 20.0;  // for the server's answer to a scene or Quiet Mode write
};

struct BridgeOptions {
  DriverFactory driver_factory;              // builds the HAP driver at each start: our server's make_driver
  std::shared_ptr<halvane::homekit::Advertiser> advertiser;  // an mDNS responder handed to the driver, or none
  const halvane::async::Clock* clock = nullptr;  // outlives the bridge; null: the system's
  halvane::async::Sleep sleep;               // measures the wait between watches; empty: real time
  BridgeTimings timings;
  MemoryReturn* memory_return = nullptr;  // asked after each following of the plans; null: nothing is
  // Runs in each stop between its first two steps (the start under way marked cancelled, the bridge's loop read);
  // empty: nothing does. A test lets the start take its next steps there.
  std::function<void()> inside_stop;
};

class AgentBridge final : public supervisor::FollowingBridge {
 public:
  // Keeps its arguments (config copied; store and client must outlive the bridge) and starts nothing.
  AgentBridge(const config::AgentConfig& config, store::Store& store, client::Client& client, BridgeOptions options);
  ~AgentBridge() override;
  AgentBridge(const AgentBridge&) = delete;
  AgentBridge& operator=(const AgentBridge&) = delete;

  // The duty: follows the plans at its start and after each plans_changed(), watches the clock when what the bridge
  // shows is due to change and at least every WATCH_S. Runs until cancelled; fails when the store or a step of
  // following fails.
  halvane::async::Awaitable<void> run() override;
  void plans_changed() override;
  void acknowledged_in_memory(AcknowledgedInMemory held) override;
  // The beat's "bridge" document, or none while no bridge listens here.
  std::optional<halvane::json::Json> status() override;
  // Stops the bridge thread (waiting at most the stop wait); keeps the pairing state file. Any number of times.
  halvane::async::Awaitable<void> stop() override;

  // The firer's press of a rule's event accessory, and the bridge's answer. Fails with RuntimeError when the
  // bridge's loop went away under the press, TimeoutError when it does not answer within the press wait, or the
  // error of the press itself.
  halvane::async::Awaitable<firing::PressAnswer> press(halvane::time::Uuid rule_id);
  // Judges Prayer Time and Quiet Mode now and hands each change to the bridge's loop. Never waits.
  void watch();

  BridgeState state() const;
  // The running bridge's accessories (read them on the bridge's loop only), or none.
  std::shared_ptr<AccessorySet> accessories() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace halvane_agent::homekit
