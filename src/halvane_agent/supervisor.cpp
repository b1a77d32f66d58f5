// The supervisor's run: its tasks, the duties it restarts, and the end of service on a revoked credential.
// Every task it starts is cancelled and joined before run returns, on every way out, so nothing it started
// outlives the store and the client it was given.
#include "halvane_agent/supervisor.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/json/json.h"
#include "halvane/redact.h"
#include "halvane_agent/claim.h"
#include "halvane_agent/supervisor/supervisor_impl.h"

namespace halvane_agent::supervisor {

namespace async = halvane::async;
using async::Cancelled;

bool agents_switched_off(const client::RefusedError& error) {
  return error.status() == 404 && error.code() == halvane::ErrorCode::NOT_FOUND;
}

// ---- Construction -------------------------------------------------------------------------------------------

Supervisor::Impl::Impl(const config::AgentConfig& config_, platform::Platform& platform_, store::Store& store_,
                       ServingClient& client_, Slots slots_, Supervisor::Options options)
    : config(config_),
      platform(platform_),
      store(store_),
      client(client_),
      slots(std::move(slots_)),
      capabilities(options.capabilities),
      clocks(options.clock != nullptr ? *options.clock : async::system_clock()),
      sleep(options.sleep ? std::move(options.sleep)
                          : async::Sleep([](double seconds) { return async::sleep(seconds); })),
      server_key(options.server_key),
      memory_return(options.memory_return),
      records(store, std::string(ACK_PENDING), {slots.acknowledged_in_memory, slots.plan_acknowledged},
              [this] { return clock(); }) {}

Supervisor::Supervisor(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
                       ServingClient& client, Slots slots, Options options)
    : impl_(std::make_unique<Impl>(config, platform, store, client, std::move(slots), std::move(options))) {}

Supervisor::~Supervisor() = default;

Awaitable<void> Supervisor::run() { return impl_->run(); }

void Supervisor::stop() {
  impl_->stopping.set();
  impl_->serving_ends.set();
}

bool Supervisor::revoked() const { return impl_->revoked.is_set(); }
std::optional<double> Supervisor::skew_s() const { return impl_->skew_s; }
std::optional<std::pair<std::int64_t, std::string>> Supervisor::plan_refused() const { return impl_->plan_refused; }
bool Supervisor::paused() const { return impl_->paused; }
std::optional<Json> Supervisor::plan_refused_error() const { return impl_->plan_refused_error(); }

// ---- Run ------------------------------------------------------------------------------------------------------

std::shared_ptr<const credential::Credential> Supervisor::Impl::credential() const {
  auto in_use = client.credential();
  if (!in_use) throw halvane::RuntimeError("the supervisor runs an enrolled hub only");
  return in_use;
}

Awaitable<void> Supervisor::Impl::run() {
  const auto in_use = credential();
  executor = co_await boost::asio::this_coro::executor;
  if (co_await revoked_before(in_use->prefix())) {
    co_await stopping.wait();
    co_return;
  }

  duties.emplace(executor);
  async::TaskSet tasks(executor);
  std::exception_ptr failure;
  try {
    // Read before the follow starts: its first answer (or the server's switch-off) pauses or resumes serving, and
    // a state read after that would start the duties of a hub that has just paused.
    const Json agents_off = co_await store.get(std::string(AGENTS_OFF));
    start_loops(tasks);
    serve_unless_switched_off(agents_off);
    co_await serving_ends.wait();
  } catch (...) {  // a failure or a cancellation alike: rethrown once everything started has ended
    failure = std::current_exception();
  }
  co_await end_all(tasks, failure);

  // After a revocation the hub stays up, calling nobody, so that a service manager does not restart it into
  // a loop of refused calls.
  co_await stopping.wait();
}

Awaitable<bool> Supervisor::Impl::revoked_before(std::string prefix) {
  const Json stored_revoked = co_await store.get(std::string(REVOKED));
  if (!stored_revoked.is_string() || stored_revoked.get_ref<const std::string&>() != prefix) co_return false;
  log().warning("agent.revoked",
                {{"prefix", prefix}, {"next", "enrol again from This home's hub; nothing is played until then"}});
  co_return true;
}

void Supervisor::Impl::start_loops(async::TaskSet& tasks) {
  tasks.start("follow", [this] { return supervised_loop("follow", [this] { return follow(); }); });
  tasks.start("beat", [this] { return supervised_loop("beat", [this] { return beat(); }); });
  tasks.start("records", [this] {
    // While anything waits in memory for the store, it is written again every RECORD_AGAIN_S.
    return supervised_loop("records", [this] { return records.keep_writing(sleep, RECORD_AGAIN_S); });
  });
  if (capabilities != nullptr) {
    tasks.start("capabilities",
                [this] { return supervised_loop("capabilities", [this] { return capabilities->run(); }); });
  }
}

void Supervisor::Impl::serve_unless_switched_off(const Json& agents_off) {
  if (agents_off.is_boolean() && agents_off.get<bool>()) {
    paused = true;
    log().warning(
        "agent.agents_off",
        {{"next", "the server had hubs switched off when this hub stopped; nothing is played until it answers again"}});
  } else {
    start_duties();
  }
}

Awaitable<void> Supervisor::Impl::end_all(async::TaskSet& tasks, std::exception_ptr failure) {
  tasks.cancel_all();
  std::exception_ptr late;
  try {
    co_await tasks.join_all();
  } catch (const Cancelled&) {
    late = std::current_exception();
  }
  try {
    co_await stop_every_duty();
  } catch (...) {  // the bridge's stop, or a cancellation: passed on after the failure that came first
    if (!late) late = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (late) std::rethrow_exception(late);
}

// ---- Duties -----------------------------------------------------------------------------------------------------

void Supervisor::Impl::start_duties() {
  for (std::size_t i = 0; i < slots.duties.size(); ++i) {
    Duty duty = slots.duties[i];
    duties->start("duty-" + std::to_string(i), [this, duty] { return supervised(duty); });
  }
}

Awaitable<void> Supervisor::Impl::stop_duties() {
  duties->cancel_all();
  co_await duties->join_all();
  if (slots.bridge != nullptr) co_await slots.bridge->stop();
}

Awaitable<void> Supervisor::Impl::stop_every_duty() {
  // At the end of the run the bridge is stopped even when the run is being cancelled meanwhile.
  duties->cancel_all();
  std::exception_ptr cancelled;
  try {
    co_await duties->join_all();
  } catch (const Cancelled&) {
    cancelled = std::current_exception();
  }
  if (slots.bridge != nullptr) co_await slots.bridge->stop();
  if (cancelled) std::rethrow_exception(cancelled);
}

Awaitable<void> Supervisor::Impl::restarting(std::function<Awaitable<void>()> body,
                                             std::function<Awaitable<bool>(std::exception_ptr)> failed) {
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await body();
      co_return;
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // every ordinary failure: met below
      failure = std::current_exception();
    }
    const bool again = co_await failed(failure);
    if (!again) co_return;
  }
}

Awaitable<void> Supervisor::Impl::supervised(Duty duty) {
  // A duty that fails is run again: only a revoked credential that no stored one replaces ends it.
  return restarting(std::move(duty), [this](std::exception_ptr failure) -> Awaitable<bool> {
    if (failure_as<client::RevokedError>(failure) != nullptr) {
      const bool goes_on = co_await adopt_or_end(failure);
      co_return goes_on;
    }
    log().exception("agent.duty_failed", {{"retry_in_s", DUTY_RESTART_S}}, failure);
    co_await sleep(DUTY_RESTART_S);
    co_return true;
  });
}

Awaitable<void> Supervisor::Impl::supervised_loop(std::string task, std::function<Awaitable<void>()> body) {
  // The loops meet the client's failures themselves; anything else they meet (a store that fails, a fault)
  // must not end them for good while the rest of the hub looks alive: the loop starts again from what the store
  // holds.
  return restarting(std::move(body), [this, task = std::move(task)](std::exception_ptr failure) -> Awaitable<bool> {
    log().exception("agent.task_failed",
                    {{"task", task}, {"error", failure_message(failure)}, {"retry_in_s", DUTY_RESTART_S}}, failure);
    co_await sleep(DUTY_RESTART_S);
    co_return true;
  });
}

Awaitable<void> Supervisor::Impl::beat() {
  // The host name sent is the one the machine had when serving began.
  const client::Facts facts = client::agent_facts(platform.name());
  for (;;) {
    Json body = Json::object();
    for (const auto& [key, value] : facts) body[key] = value;
    if (skew_s) body["clock_skew_s"] = halvane::json::round_half_even(*skew_s, 3);
    if (slots.bridge != nullptr) {
      std::optional<Json> state = slots.bridge->status();
      if (state) body["bridge"] = std::move(*state);
    }
    const std::optional<capabilities::Capabilities> measured =
        capabilities != nullptr ? capabilities->current() : std::nullopt;
    if (measured && client.accepts().contains(std::string(client::CAPABILITIES))) {
      body[std::string(client::CAPABILITIES)] = measured->to_json();
    }
    if (client.accepts().contains(std::string(client::INSTALLATION_ID))) {
      const halvane::time::Uuid id = co_await installation_id();
      body[std::string(client::INSTALLATION_ID)] = id.text();
    }
    if (std::optional<Json> refused = plan_refused_error()) body["error"] = std::move(*refused);

    std::exception_ptr failure;
    std::optional<client::StatusAnswer> answer;
    try {
      answer = co_await client.status(std::move(body));
    } catch (const Cancelled&) {
      throw;
    } catch (const client::AgentClientError&) {
      failure = std::current_exception();
    }
    if (answer) {
      const Json offered = answer->latest_version ? Json(*answer->latest_version) : Json(nullptr);
      if (!latest_version) latest_version = co_await store.get(std::string(LATEST_VERSION_KEY));
      if (*latest_version != offered) {
        co_await store.set(std::string(LATEST_VERSION_KEY), offered);
        latest_version = offered;
      }
    } else if (failure_as<client::UnreachableError>(failure) != nullptr) {
      log().info("agent.beat_unreachable", {{"error", failure_message(failure)}});
    } else if (failure_as<client::RefusedError>(failure) != nullptr) {
      log().warning("agent.beat_refused", {{"error", failure_message(failure)}});
      co_await sleep(REFUSED_PAUSE_S);
    } else {
      const bool goes_on = co_await adopt_or_end(failure);
      if (!goes_on) co_return;
    }
    co_await sleep(BEAT_EVERY_S);
  }
}

Awaitable<halvane::time::Uuid> Supervisor::Impl::installation_id() {
  if (!installation) {
    auto read = [state_dir = config.state_dir, &system = platform] {
      return claim::installation_id(state_dir, system);
    };
    installation = co_await async::offload(std::move(read));
  }
  co_return *installation;
}

std::optional<Json> Supervisor::Impl::plan_refused_error() const {
  if (!plan_refused) return std::nullopt;
  Json error = Json::object();
  error["code"] = halvane::ErrorCode::AGENT_PLAN_REFUSED;
  error["message"] = "the schedule of revision " + std::to_string(plan_refused->first) + " was refused (" +
                     plan_refused->second +
                     "): not kept and not acknowledged, so this hub plays the schedule it holds, at most fifteen days";
  return error;
}

// ---- Revocation -------------------------------------------------------------------------------------------------

std::optional<credential::Credential> Supervisor::Impl::stored_credential() const {
  try {
    return credential::read_credential(config.state_dir);
  } catch (const credential::CredentialUnreadableError&) {
    return std::nullopt;
  }
}

Awaitable<bool> Supervisor::Impl::adopt_rotated_credential() {
  const auto current = client.credential();
  const long long looks = std::max(1LL, halvane::json::round_half_even(CREDENTIAL_SETTLE_S / CREDENTIAL_LOOK_EVERY_S));
  for (long long look = 0; look <= looks; ++look) {
    // Another task adopted one meanwhile, or a rotation put a new one in use.
    if (client.credential() != current) co_return true;
    std::optional<credential::Credential> stored = co_await async::offload([this] { return stored_credential(); });
    if (stored && current && stored->prefix() != current->prefix()) {
      co_await adopt(std::move(*stored));
      co_return true;
    }
    if (look < looks) co_await sleep(CREDENTIAL_LOOK_EVERY_S);
  }
  co_return false;
}

Awaitable<void> Supervisor::Impl::adopt(credential::Credential stored) {
  const std::string prefix = stored.prefix();
  client.use(std::make_shared<const credential::Credential>(std::move(stored)));
  const bool changed = co_await store.reload_enrolment();
  if (changed) records.tell_acknowledged();
  // The enrolment that wrote the credential removed the offered release with the rest of its facts.
  latest_version.reset();
  refetch_plan = true;
  log().info("agent.credential_reloaded", {{"prefix", prefix}});
}

Awaitable<bool> Supervisor::Impl::adopt_or_end(const std::exception_ptr& revoked_error) {
  const bool adopted = co_await adopt_rotated_credential();
  if (!adopted) co_await end_service(failure_message(revoked_error));
  co_return adopted;
}

Awaitable<void> Supervisor::Impl::end_service(std::string error) {
  if (revoked.is_set()) co_return;
  const std::string prefix = credential()->prefix();
  co_await store.set(std::string(REVOKED), Json(prefix));
  log().warning("agent.revoked",
                {{"prefix", prefix},
                 {"error", error},
                 {"next", "stopped firing and the bridge; the cache is kept. Enrol again from This home's hub"}});
  revoked.set();
  serving_ends.set();
}

}  // namespace halvane_agent::supervisor
