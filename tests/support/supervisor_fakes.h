// Stand-ins for what the supervisor is given: a client whose routes answer from scripts, a bridge and a
// capability watch that record what happens to them, and plans signed with the committed test key.
//
//   ScriptedClient client(test_credential());
//   client.waits = {answering(wait_answer(5)), failing<WaitAnswer>(refused(404, ErrorCode::NOT_FOUND))};
//   ... run the supervisor; once a route's script is used up its calls hold until cancelled and `idle` is set.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include "halvane/async/async.h"
#include "halvane/errors.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "halvane/time/uuid.h"

#include "halvane_agent/capabilities.h"
#include "halvane_agent/config.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/store.h"
#include "halvane_agent/supervisor.h"
#include "support/enrolment.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/recording_sleep.h"

namespace halvane::test {

namespace supervisor = halvane_agent::supervisor;
namespace client = halvane_agent::client;

// What happened, in order, across the fakes of one test ("wait 0", "bridge.stop", ...).
using Trace = std::vector<std::string>;

// One answer of a route: a coroutine that answers or throws (and may look around first).
template <class T>
using Step = std::function<async::Awaitable<T>()>;

template <class T>
Step<T> answering(T value) {
  return [value]() -> async::Awaitable<T> { co_return value; };
}

template <class T, class E>
Step<T> failing(E error) {
  return [error]() -> async::Awaitable<T> {
    if (true) throw error;
    co_return T{};
  };
}

// Runs `before` (synchronously) when the call is made, then answers `value`.
template <class T>
Step<T> answering_after(std::function<void()> before, T value) {
  return [before, value]() -> async::Awaitable<T> {
    before();
    co_return value;
  };
}

client::RefusedError refused(int status, std::optional<ErrorCode> code, json::Json details = json::Json::object());
client::UnreachableError unreachable(std::optional<double> retry_after_s = std::nullopt);
client::RevokedError revoked_token();

class ScriptedClient : public supervisor::ServingClient {
 public:
  explicit ScriptedClient(halvane_agent::credential::Credential credential, Trace* trace = nullptr);

  std::deque<Step<client::WaitAnswer>> waits;
  std::deque<Step<client::PlanAnswer>> plans;
  std::deque<Step<client::AckAnswer>> acks;
  // Set at the first call that finds its route's script used up (that call then holds until cancelled, and
  // notes "<task> cancelled" in the trace when it is).
  async::Event idle;
  // Every call as "wait <revision>", "plan", "ack <revision> <cached_until or null>", with the task that made it.
  std::vector<std::string> calls;
  std::vector<std::string> callers;

  // The beat's answers; with none left, a beat holds until cancelled (without setting `idle`), so that tests
  // that script no beat see exactly one, sent at the start. Beats are kept apart from `calls` and the trace.
  std::deque<Step<client::StatusAnswer>> statuses;
  std::vector<json::Json> beats;
  client::Accepts accepted;  // what accepts() answers; a status answer's accepts replace it
  // Rotations: each answers the next token digit's credential (or throws), which is put in use and persisted.
  std::deque<Step<client::CredentialPtr>> rotations;

  client::CredentialPtr credential() const override { return credential_; }
  void use(client::CredentialPtr credential) override;
  client::Accepts accepts() const override { return accepted; }
  async::Awaitable<client::StatusAnswer> status(json::Json beat) override;
  async::Awaitable<client::CredentialPtr> rotate(client::Persist persist) override;
  async::Awaitable<client::WaitAnswer> wait(std::int64_t plan_revision) override;
  async::Awaitable<client::PlanAnswer> plan() override;
  async::Awaitable<client::AckAnswer> ack(std::int64_t revision, std::optional<time::Instant> cached_until) override;

  // The revisions the waits sent, in order.
  std::vector<std::int64_t> waited_with() const;

 private:
  void record(std::string call);
  template <class T>
  async::Awaitable<T> next(std::deque<Step<T>>& script);

  client::CredentialPtr credential_;
  Trace* trace_;
  async::Event never_;
};

// A following bridge that records its stops (and its duty's start and end) in a trace.
class RecordingBridge : public supervisor::FollowingBridge {
 public:
  explicit RecordingBridge(Trace& trace) : trace_(trace) {}
  std::optional<json::Json> status() override { return std::nullopt; }
  async::Awaitable<void> stop() override;
  void plans_changed() override { ++told; }
  async::Awaitable<void> run() override;
  int stops = 0;
  int told = 0;

 private:
  Trace& trace_;
  async::Event never_;
};

// A watch that never measures: its run holds until cancelled and says so in the trace.
class IdleWatch : public halvane_agent::capabilities::CapabilityWatch {
 public:
  explicit IdleWatch(Trace& trace) : trace_(trace) {}
  async::Awaitable<void> run() override;
  std::optional<halvane_agent::capabilities::Capabilities> current() const override { return std::nullopt; }

 private:
  Trace& trace_;
  async::Event never_;
};

// Holds until cancelled, then notes "<name> cancelled" in the trace (for duties and stand-in loops).
async::Awaitable<void> hold_until_cancelled(Trace& trace, std::string name);

// ---- Credentials and plans --------------------------------------------------------------------------------
// "hv_ag_" and 64 copies of `digit`, for the test home (HOME_ID).
halvane_agent::credential::Credential test_credential(char digit = 'a', time::Instant issued_at = {});

// A plan the server could send: format 2, the test home, one day, one entry and one sound with a URL.
json::Json test_plan(std::int64_t revision, std::string_view first_day = "2025-03-01",
                     std::string_view built_at = "2025-03-01T08:00:00Z");
// The plan route's answer for `plan`, with its digest and the test key's signature over it as the server
// makes them.
client::PlanAnswer signed_answer(std::int64_t revision, const json::Json& plan);
client::WaitAnswer wait_answer(std::int64_t plan_revision, time::Instant server_time, bool orders = false);

// ---- A supervisor with everything it is given -------------------------------------------------------------
// A state directory of its own, a fake platform, a clock standing at 2025-03-01T09:00:00Z that the recorded
// sleeps move on, the scripted client, a store in the directory, empty slots and the test key.
class SupervisorRig {
 public:
  SupervisorRig();
  ~SupervisorRig();
  SupervisorRig(const SupervisorRig&) = delete;
  SupervisorRig& operator=(const SupervisorRig&) = delete;

  std::filesystem::path dir;
  halvane::test::FakePlatform platform;
  halvane_agent::config::AgentConfig config;
  FakeClock clock;
  RecordingSleep sleeps{clock};
  Trace trace;
  ScriptedClient client{test_credential('a', clock.now()), &trace};  // issued as the clock starts: not due
  halvane_agent::store::Store store;
  supervisor::Slots slots;
  supervisor::SupervisorOptions options;
  std::unique_ptr<supervisor::Supervisor> supervisor;

  // Opens the store; call first, on the test's loop.
  async::Awaitable<void> open();
  // Builds the supervisor from the fields above, runs it until `done` holds (by default: until a route's
  // script is used up) and then stops it; rethrows what run ended with. Fails the test when run returns
  // before it is stopped or `done` does not come within a few seconds.
  async::Awaitable<void> serve(std::function<bool()> done = {});
  // The same with another client, as a hub started again over this rig's store.
  async::Awaitable<void> serve_with(ScriptedClient& other, std::function<bool()> done = {});
};

// Runs `work` on a fresh event loop (the rig's store is opened there and must be used there only).
void run_rig(SupervisorRig& rig, std::function<async::Awaitable<void>()> work);

// The long poll answered with `revision` (and orders waiting when `orders`), at the rig's time now.
Step<client::WaitAnswer> answered(SupervisorRig& rig, std::int64_t revision, bool orders = false);

}  // namespace halvane::test
