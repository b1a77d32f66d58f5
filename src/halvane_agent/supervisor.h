// The supervisor runs one enrolled hub while it serves: it follows the server with a long-poll, takes each new
// plan only once it is trusted, keeps it, has it prepared and acknowledges it, compares clocks, pauses while
// the server has hubs switched off, and runs the hub's duties, restarting any that fails. It owns the tasks
// it starts and ends every one of them before `run` returns, whichever way it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/config.h"
#include "halvane_agent/memory_return.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/prepared.h"
#include "halvane_agent/store.h"
#include "halvane_agent/supervisor/serving_client.h"
#include "halvane_agent/trust.h"
#include "halvane_agent/unwritten_records.h"

namespace halvane_agent::supervisor {

using halvane::async::Awaitable;
using halvane::json::Json;
using halvane::time::Instant;

// ---- Pacing ------------------------------------------------------------------------------------------------
inline constexpr double DUTY_RESTART_S = 5.0;         // before a failed duty or loop is run again
inline constexpr double REFUSED_PAUSE_S = 300.0;      // after the server refused a call of the long-poll
inline constexpr double ORDERS_IDLE_S = 25.0;         // orders wait but no one here takes them
inline constexpr double AGENTS_OFF_FIRST_S = 5.0;     // hubs switched off: first pause, doubling ...
inline constexpr double AGENTS_OFF_LONGEST_S = 60.0;  // ... up to this
inline constexpr double PREPARE_RETRY_S = 60.0;       // a plan whose near sounds are not held yet
inline constexpr double RECORD_AGAIN_S = 5.0;         // an acknowledgement the store could not take yet
inline constexpr double BEAT_EVERY_S = 30.0;
inline constexpr double CREDENTIAL_SETTLE_S = 5.0;      // how long a refused credential is looked past
inline constexpr double CREDENTIAL_LOOK_EVERY_S = 0.5;  // for one stored beside the service, this often
// The age of a credential at which the serving hub replaces its token.
inline constexpr std::chrono::hours ROTATE_EVERY{24 * 30};
// An acknowledgement held without the server's answer governs from this long after it was sent (except for
// the home's first plan, which governs from the sending).
inline constexpr std::chrono::seconds HANDOVER_DELAY{60};
// The newest plan format this hub reads.
inline constexpr std::int64_t PLAN_FORMAT = 2;

// ---- Facts kept in the store ---------------------------------------------------------------------------------
inline constexpr std::string_view LAST_CONTACT = "last_contact";    // UTC text: a wait was last answered
inline constexpr std::string_view SERVING_SINCE = "serving_since";  // UTC text, from the last answered ack
inline constexpr std::string_view CACHED_UNTIL = "cached_until";    // UTC text: how far the audio cache reaches
inline constexpr std::string_view REVOKED = "revoked";              // prefix of the token the server refused
inline constexpr std::string_view ACK_PENDING = "ack_pending";      // {"revision", "sent_at"} or null
inline constexpr std::string_view AGENTS_OFF = "agents_off";        // true while hubs are switched off
inline constexpr std::string_view LATEST_VERSION_KEY = "latest_version";  // the release the last beat answer offered
// The facts of one enrolment, which a new enrolment removes.
inline constexpr const auto& ENROLMENT_FACTS = store::ENROLMENT_FACTS;

// Whether a refused wait says the server has hubs switched off (404 with the code NOT_FOUND).
bool agents_switched_off(const client::RefusedError& error);

// ---- Slots ---------------------------------------------------------------------------------------------------
// A HomeKit bridge as the supervisor meets it: its state for the beat, and stopping it when serving ends.
// stop() must be safe to call again, also after a stop that was cancelled half-way.
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual std::optional<Json> status() = 0;
  virtual Awaitable<void> stop() = 0;
};

// A bridge that follows the acknowledged plans with a duty of its own.
class FollowingBridge : public Bridge {
 public:
  virtual void plans_changed() = 0;
  // What of the acknowledgements waits in memory for the store: the withdrawals leave their revisions out of the
  // store's acknowledged plans, and the acknowledgements count as acknowledged after the store's own, until a
  // later call leaves them out.
  virtual void acknowledged_in_memory(AcknowledgedInMemory held) { (void)held; }
  virtual Awaitable<void> run() = 0;
};

// A duty runs until cancelled; one that fails is run again after DUTY_RESTART_S, one that returns is done.
using Duty = std::function<Awaitable<void>()>;

// The supervisor's optional parts; each empty slot has a meaning of its own.
struct Slots {
  // Fetches what the plan's near moments need and answers how far the cache reaches, or none while a sound
  // is missing. Empty: plans are kept but never acknowledged, so the server goes on firing.
  std::function<Awaitable<std::optional<Prepared>>(std::shared_ptr<const store::HeldPlan>)> prepare_plan;
  // Told of every acknowledgement recorded or withdrawn (synchronous; must not block). Empty: nobody is.
  std::function<void()> plan_acknowledged;
  // Told, whenever they change, of the acknowledgements and their withdrawals held in memory only because the
  // store could not take them yet (a full disk): each acknowledgement governs after every plan the store holds
  // acknowledged, and each withdrawn revision governs no more though the store still holds it acknowledged, until
  // its record lands and a later call leaves it out (synchronous; must not block). Empty: nobody is, and such an
  // acknowledgement governs, and a refused one stops governing, once written.
  std::function<void(AcknowledgedInMemory)> acknowledged_in_memory;
  // Told of each last sync the store took from a clock comparison, once it holds it: the agreement just kept, or
  // none when a comparison disagreed and the kept one was cleared (synchronous; must not block). The hub is the
  // one writer of the fact, so what it is told is what the store holds. Empty: nobody is.
  std::function<void(std::optional<platform::LastSync>)> last_sync_kept;
  // Carries out every waiting order with the serving client and returns when none waits. Empty: orders are
  // left to the server.
  std::function<Awaitable<void>()> run_orders;
  std::vector<Duty> duties;
  // Owned by the caller and outliving the supervisor's run. Empty: no bridge state, nothing to stop.
  Bridge* bridge = nullptr;
};

// ---- The supervisor -------------------------------------------------------------------------------------------
struct SupervisorOptions {
  capabilities::CapabilityWatch* capabilities = nullptr;  // runs as the task "capabilities" when given
  const halvane::async::Clock* clock = nullptr;            // outlives the supervisor; null: the system's clocks
  halvane::async::Sleep sleep;                             // empty: the event loop's sleep
  // The key text plans must be signed under: the one this build carries, unless a test build names another.
  std::string_view server_key = trust::SERVER_PUBLIC_KEY;
  // Asked to hand memory back after each plan taken (outlives the supervisor); null: nothing is handed back.
  MemoryReturn* memory_return = nullptr;
};

class Supervisor {
 public:
  using Options = SupervisorOptions;

  // Keeps its arguments (which must outlive it) and starts nothing.
  Supervisor(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
             ServingClient& client, Slots slots = {}, Options options = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Serves until stop(). Starts the tasks "follow", "beat", "records", "capabilities" (with a watch) and
  // "duty-N" per duty, and on every way out cancels and joins each of them, then stops the bridge. After a
  // revocation it idles, calling the server no more, until stop(). Awaited once.
  Awaitable<void> run();
  // The process is to end: serving ends and run() returns. Never blocks; any number of times, also before run.
  void stop();
  // Whether serving ended because the credential was revoked.
  bool revoked() const;

  // What the beat reports: the last measured clock skew (this machine minus the server, seconds), and the
  // latest refused schedule as (revision, reason) until a fetched one is trusted again.
  std::optional<double> skew_s() const;
  std::optional<std::pair<std::int64_t, std::string>> plan_refused() const;
  // The beat's `error` while the latest fetched schedule stays refused: {"code": "AGENT_PLAN_REFUSED", "message"}.
  std::optional<Json> plan_refused_error() const;
  bool paused() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane_agent::supervisor
