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
#include "halvane/redact.h"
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

using log = halvane::logging::ModuleLogger<"halvane_agent.service">;
// A failure's message, redacted, for a log line's `error`.
using halvane::logging::failure_message;

// The long-poll's paces: that of its own waits, that of the steps an answered wait leads to (the plan's fetch,
// its acknowledgement, the orders), which only a pass that ends without failure starts afresh (the wait before
// each try is answered, so a step that fails every time would otherwise draw the first delay for ever), and that
// of the asks while the server has hubs switched off.
struct FollowBackoffs {
  FollowBackoffs();

  Backoff wait;
  Backoff after_answer;
  Backoff switched_off;
};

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
  // This boot's id, read at the first clock comparison: it cannot change while the process runs.
  std::optional<std::string> boot_id;
  // The offered release the store holds, as the beat last read or wrote it (the service is its one writer, and an
  // enrolment the command line begins beside it, which removes it, is adopted; see adopt).
  std::optional<Json> latest_version;
  std::set<std::int64_t> unacknowledged_said;
  std::optional<std::pair<std::int64_t, std::string>> plan_refused;
  // What the store could not write yet (a full disk) of the acknowledgements, their notes and their withdrawals,
  // and the one writer of them and of the note at a time (the task "records" and the long-poll).
  UnwrittenRecords records;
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
  // The steps of run: whether the stored revocation names the credential in use (and the hub waits for its stop),
  // the loops that run while it serves, the duties started unless the server had hubs switched off, and the end
  // of everything started, each failure passed on once all of it has ended.
  halvane::async::Awaitable<bool> revoked_before(std::string prefix);
  void start_loops(halvane::async::TaskSet& tasks);
  void serve_unless_switched_off(const Json& agents_off);
  halvane::async::Awaitable<void> end_all(halvane::async::TaskSet& tasks, std::exception_ptr failure);
  std::shared_ptr<const credential::Credential> credential() const;
  void start_duties();
  halvane::async::Awaitable<void> stop_duties();
  halvane::async::Awaitable<void> stop_every_duty();
  // Runs `body` until it returns or is cancelled, meeting each ordinary failure with `failed`, which pauses as it
  // needs and answers whether `body` is run again.
  halvane::async::Awaitable<void> restarting(std::function<halvane::async::Awaitable<void>()> body,
                                             std::function<halvane::async::Awaitable<bool>(std::exception_ptr)> failed);
  halvane::async::Awaitable<void> supervised(Duty duty);
  halvane::async::Awaitable<void> supervised_loop(std::string task,
                                                  std::function<halvane::async::Awaitable<void>()> body);
  halvane::async::Awaitable<bool> adopt_rotated_credential();
  std::optional<credential::Credential> stored_credential() const;
  halvane::async::Awaitable<void> adopt(credential::Credential stored);
  // A call met a revoked credential: adopts one stored beside the service (true: serving goes on with it), or
  // ends serving (false).
  halvane::async::Awaitable<bool> adopt_or_end(const std::exception_ptr& revoked_error);
  halvane::async::Awaitable<void> end_service(std::string error);
  halvane::async::Awaitable<void> beat();
  std::optional<Json> plan_refused_error() const;
  // The hub's installation id, read (and made, the first time) once per supervisor; a failed read keeps nothing.
  halvane::async::Awaitable<halvane::time::Uuid> installation_id();
  std::optional<halvane::time::Uuid> installation;

  // ---- following the server (follow.cpp) ----
  halvane::async::Awaitable<void> follow();
  // The revision the long-poll asks after first: the newest acknowledged, or none while an acknowledgement sent
  // without its answer holds its plan.
  halvane::async::Awaitable<std::int64_t> starting_revision();
  // Settles the note of an acknowledgement sent without its answer recorded; true when its plan is held, as
  // acknowledged, until the acknowledgement is sent again.
  halvane::async::Awaitable<bool> settle_pending_ack(const std::vector<store::HeldPlan>& acknowledged);
  // What an answered wait leads to; `known` follows each plan taken.
  halvane::async::Awaitable<void> follow_answer(const client::WaitAnswer& answer, std::int64_t& known);
  // Meets a failure of the long-poll or of what its answer led to, waiting as it asks; false: serving has ended.
  halvane::async::Awaitable<bool> meet_follow_failure(const std::exception_ptr& failure, bool answered,
                                                      FollowBackoffs& backoffs);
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
};

}  // namespace halvane_agent::supervisor
