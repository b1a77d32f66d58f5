// The supervisor's state and steps, shared by the files that make up the module: the run and its tasks
// (supervisor.cpp), the long-poll with its clock comparison and pause (follow.cpp), and taking, keeping and
// acknowledging plans (plan.cpp). Everything here runs on the one event loop, so nothing is locked.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/logging.h"
#include "halvane/time/uuid.h"
#include "halvane_agent/backoff.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/supervisor.h"
#include "halvane_agent/supervisor/plan_trust.h"

namespace halvane_agent::supervisor {

// The exception an outcome holds, when it is an E (the object lives as long as `error` does).
template <class E>
const E* failure_as(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;
  } catch (...) {  // another kind of outcome: not an E
    return nullptr;
  }
}

// The redacted message of a failure, for a log line's `error`.
std::string error_text(const std::exception_ptr& error);

using log = halvane::logging::ModuleLogger<"halvane_agent.service">;

struct Supervisor::Impl {
  Impl(const config::AgentConfig& config, platform::Platform& platform, store::Store& store, ServingClient& client,
       Slots slots, Supervisor::Options options);

  const config::AgentConfig& config;
  platform::Platform& platform;
  store::Store& store;
  ServingClient& client;
  Slots slots;
  capabilities::CapabilityWatch* capabilities;
  const halvane::async::Clock& clocks;  // wall and monotonic
  halvane::async::Sleep sleep;
  std::string_view server_key;
  MemoryReturn* memory_return;

  halvane::async::Event stopping;
  halvane::async::Event revoked;
  halvane::async::Event serving_ends;

  std::optional<double> skew_s;
  std::set<std::int64_t> unacknowledged_said;
  std::optional<std::pair<std::int64_t, std::string>> plan_refused;
  // An acknowledgement the store could not take (a full disk): its plan's head in the state it was acknowledged
  // in, and the facts a confirmed one's answer writes with it. Such acknowledgements govern from memory and are
  // written again on every pass of the long-poll, in order, and before any later one.
  struct Unrecorded {
    store::HeldPlan plan;
    std::vector<std::pair<std::string, Json>> facts;
  };
  std::vector<Unrecorded> unrecorded;
  // What refused acknowledgements leave to write that the store could not take yet (a full disk), written with
  // the records above once it takes them: the note's clearing (the revision it names), and for a refusal that says
  // the plan is not this hub's, the withdrawal of its unconfirmed acknowledgement. The note counts as cleared
  // meanwhile, so it is never read back as an acknowledgement sent without its answer, and the readers of the plans
  // are told of the withdrawals waiting, so the refused plan governs no more.
  std::optional<std::int64_t> uncleared_note;
  std::vector<std::int64_t> unwithdrawn;
  // One writer of them, of the note and of its clearing at a time (the task "records" and the long-poll); set when
  // one is kept, for that task.
  halvane::async::AsyncMutex recording;
  std::shared_ptr<halvane::async::Event> unrecorded_kept = std::make_shared<halvane::async::Event>();
  Backoff stale_backoff;
  bool refetch_plan = false;
  bool paused = false;
  halvane::async::Executor executor;
  // The duty tasks, made on the run's executor when run starts; a pause ends them and a resume starts them anew.
  std::optional<halvane::async::TaskSet> duties;

  // The wall clock's reading now.
  Instant clock() const { return clocks.now(); }

  // ---- run, tasks, duties, revocation (supervisor.cpp) ----
  halvane::async::Awaitable<void> run();
  std::shared_ptr<const credential::Credential> credential() const;
  void start_duties();
  halvane::async::Awaitable<void> stop_duties();
  halvane::async::Awaitable<void> stop_every_duty();
  halvane::async::Awaitable<void> supervised(Duty duty);
  halvane::async::Awaitable<void> supervised_loop(std::string task,
                                                  std::function<halvane::async::Awaitable<void>()> body);
  halvane::async::Awaitable<bool> adopt_rotated_credential();
  std::optional<credential::Credential> stored_credential() const;
  halvane::async::Awaitable<void> adopt(credential::Credential stored);
  halvane::async::Awaitable<void> end_service(std::string error);
  halvane::async::Awaitable<void> beat();
  std::optional<Json> plan_refused_error() const;
  // The hub's installation id, read (and made, the first time) once per supervisor; a failed read keeps nothing.
  halvane::async::Awaitable<halvane::time::Uuid> installation_id();
  std::optional<halvane::time::Uuid> installation;

  // ---- following the server (follow.cpp) ----
  halvane::async::Awaitable<void> follow();
  halvane::async::Awaitable<void> take_orders();
  halvane::async::Awaitable<void> compare_clocks(Instant server_time);
  halvane::async::Awaitable<void> pause_serving(std::string error);
  halvane::async::Awaitable<void> resume_serving();
  halvane::async::Awaitable<void> rotate_if_due();

  // ---- plans (plan.cpp) ----
  halvane::async::Awaitable<std::int64_t> take_plan(std::int64_t known);
  halvane::async::Awaitable<std::optional<std::string>> refusal(const client::PlanAnswer& answer);
  halvane::async::Awaitable<void> hold_unconfirmed(std::int64_t revision, Instant sent_at);
  halvane::async::Awaitable<std::int64_t> ack_refused(std::int64_t revision, std::exception_ptr error);
  void tell_acknowledged() const;
  // Holds an acknowledgement the store refused in memory (in place of one of the same revision held there), says
  // so the first time for its revision, and tells the readers of the plans.
  void keep_unrecorded(store::HeldPlan plan, std::vector<std::pair<std::string, Json>> facts, std::string error);
  // Whether nothing waits in memory for the store.
  bool all_written() const { return unrecorded.empty() && !uncleared_note && unwithdrawn.empty(); }
  // Writes what refusals left in memory, as far as the store takes it; answers whether a withdrawal landed. Under
  // `recording`.
  halvane::async::Awaitable<bool> write_refusals();
  // Writes what a refusal left in memory, then the acknowledgements held in memory, in order, as far as the store
  // takes them; true when no acknowledgement is left.
  halvane::async::Awaitable<bool> record_unrecorded();
  // The task "records": while anything is held in memory for the store, writes it again every RECORD_AGAIN_S.
  halvane::async::Awaitable<void> keep_recording();
  const Unrecorded* unrecorded_of(std::int64_t revision) const;
  // Tells the readers of the plans what waits in memory for the store: the acknowledgements and the withdrawals.
  void tell_unrecorded() const;
};

}  // namespace halvane_agent::supervisor
