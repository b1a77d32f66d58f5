#include "support/supervisor_fakes.h"

#include <stdlib.h>

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/signing.h"
#include "halvane_agent/supervisor/plan_trust.h"
#include "support/async_test.h"
#include "support/test_signing.h"

namespace halvane::test {

client::RefusedError refused(int status, std::optional<ErrorCode> code, json::Json details) {
  return client::RefusedError("the server refused the call (" + std::to_string(status) + ")",
                              client::FailureFields{status, code, std::move(details), std::nullopt});
}

client::UnreachableError unreachable(std::optional<double> retry_after_s) {
  return client::UnreachableError(
      "the server could not be reached",
      client::FailureFields{std::nullopt, std::nullopt, json::Json::object(), retry_after_s});
}

client::RevokedError revoked_token() {
  return client::RevokedError("the server no longer knows this hub's token",
                              client::FailureFields{401, std::nullopt, json::Json::object(), std::nullopt});
}

ScriptedClient::ScriptedClient(halvane_agent::credential::Credential credential, Trace* trace)
    : credential_(std::make_shared<const halvane_agent::credential::Credential>(std::move(credential))),
      trace_(trace) {}

void ScriptedClient::use(client::CredentialPtr credential) {
  credential_ = std::move(credential);
  record("use " + credential_->prefix());
}

void ScriptedClient::record(std::string call) {
  calls.push_back(call);
  callers.push_back(async::current_task() ? async::current_task().name() : "");
  if (trace_ != nullptr) trace_->push_back(std::move(call));
}

template <class T>
async::Awaitable<T> ScriptedClient::next(std::deque<Step<T>>& script) {
  if (script.empty()) {
    idle.set();
    const std::string caller = async::current_task() ? async::current_task().name() : "";
    try {
      co_await never_.wait();
    } catch (const async::Cancelled&) {
      if (trace_ != nullptr) trace_->push_back(caller + " cancelled");
      throw;
    }
  }
  Step<T> step = std::move(script.front());
  script.pop_front();
  T value = co_await step();
  co_return value;
}

async::Awaitable<client::WaitAnswer> ScriptedClient::wait(std::int64_t plan_revision) {
  record("wait " + std::to_string(plan_revision));
  client::WaitAnswer answer = co_await next(waits);
  co_return answer;
}

async::Awaitable<client::PlanAnswer> ScriptedClient::plan() {
  record("plan");
  client::PlanAnswer answer = co_await next(plans);
  co_return answer;
}

async::Awaitable<client::AckAnswer> ScriptedClient::ack(std::int64_t revision,
                                                        std::optional<time::Instant> cached_until) {
  record("ack " + std::to_string(revision) + " " + (cached_until ? time::utc_text(*cached_until) : "null"));
  client::AckAnswer answer = co_await next(acks);
  co_return answer;
}

async::Awaitable<client::StatusAnswer> ScriptedClient::status(json::Json beat) {
  beats.push_back(std::move(beat));
  if (statuses.empty()) co_await never_.wait();
  Step<client::StatusAnswer> step = std::move(statuses.front());
  statuses.pop_front();
  client::StatusAnswer answer = co_await step();
  accepted = answer.accepts;
  co_return answer;
}

async::Awaitable<client::CredentialPtr> ScriptedClient::rotate(client::Persist persist) {
  record("rotate");
  Step<client::CredentialPtr> step;
  if (!rotations.empty()) {
    step = std::move(rotations.front());
    rotations.pop_front();
  }
  if (!step) co_await never_.wait();
  client::CredentialPtr rotated = co_await step();
  credential_ = rotated;
  co_await persist(rotated);
  co_return rotated;
}

std::vector<std::int64_t> ScriptedClient::waited_with() const {
  std::vector<std::int64_t> revisions;
  for (const std::string& call : calls) {
    if (call.starts_with("wait ")) revisions.push_back(std::stoll(call.substr(5)));
  }
  return revisions;
}

async::Awaitable<void> RecordingBridge::stop() {
  ++stops;
  trace_.push_back("bridge.stop");
  co_return;
}

async::Awaitable<void> RecordingBridge::run() { co_await hold_until_cancelled(trace_, "bridge.run"); }

async::Awaitable<void> IdleWatch::run() { co_await hold_until_cancelled(trace_, "capabilities"); }

async::Awaitable<void> hold_until_cancelled(Trace& trace, std::string name) {
  async::Event never;
  try {
    co_await never.wait();
  } catch (const async::Cancelled&) {
    trace.push_back(name + " cancelled");
    throw;
  }
}

halvane_agent::credential::Credential test_credential(char digit, time::Instant issued_at) {
  return halvane_agent::credential::Credential("hv_ag_" + std::string(64, digit), *time::Uuid::parse(HOME_ID), "Test",
                                               issued_at);
}

json::Json test_plan(std::int64_t revision, std::string_view first_day, std::string_view built_at) {
  json::Json plan = json::Json::object();
  plan["format"] = 2;
  plan["revision"] = revision;
  plan["built_at"] = built_at;
  plan["home"] = {{"home_id", HOME_ID}, {"timezone", "Europe/London"}, {"dnd_until", nullptr}};
  plan["days"] = json::Json::array({first_day});
  plan["entries"] = json::Json::array(
      {{{"rule_id", "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11"}, {"fire_at", "2025-03-01T12:00:00Z"}, {"audio", "a1"}}});
  plan["speakers"] = json::Json::array();
  plan["audio"] = json::Json::array(
      {{{"ref", "a1"}, {"sha256", std::string(64, '0')}, {"bytes", 10}, {"url", "https://cdn.example/a1?sig=1"}}});
  plan["homekit"] = {{"pairing_code", "111-22-333"}, {"scenes", json::Json::array()}};
  return plan;
}

client::PlanAnswer signed_answer(std::int64_t revision, const json::Json& plan) {
  const json::Json covered = supervisor::strip_per_answer(plan);
  return client::PlanAnswer{revision, plan, supervisor::plan_digest(covered), test::sign_with_test_key(covered)};
}

client::WaitAnswer wait_answer(std::int64_t plan_revision, time::Instant server_time, bool orders) {
  return client::WaitAnswer{plan_revision, orders, server_time};
}

SupervisorRig::SupervisorRig() : clock(time::parse_instant("2025-03-01T09:00:00Z")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "supervisor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  dir = pattern;
  config.server = "https://halvane.example";
  config.state_dir = dir;
  config.platform_name = "fake";
  options.clock = &clock;
  options.sleep = sleeps.sleep();
  static const std::string key = test::test_public_b64();
  options.server_key = key;
}

SupervisorRig::~SupervisorRig() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

async::Awaitable<void> SupervisorRig::open() {
  store = co_await halvane_agent::store::Store::open(dir / halvane_agent::store::STORE_FILE);
}

async::Awaitable<void> SupervisorRig::serve(std::function<bool()> done) { return serve_with(client, std::move(done)); }

async::Awaitable<void> SupervisorRig::serve_with(ScriptedClient& other, std::function<bool()> done) {
  if (!done) done = [&other] { return other.idle.is_set(); };
  supervisor = std::make_unique<supervisor::Supervisor>(config, platform, store, other, slots, options);
  const auto executor = co_await boost::asio::this_coro::executor;
  async::Task runner = async::Task::spawn(executor, "serve", [this] { return supervisor->run(); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && !runner.done()) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the supervisor did not get there in time";
      break;
    }
    co_await async::sleep(0.001);
  }
  EXPECT_FALSE(runner.done()) << "run returned before it was stopped";
  supervisor->stop();
  const std::exception_ptr error = co_await runner.join();
  if (error) std::rethrow_exception(error);
}

void run_rig(SupervisorRig& rig, std::function<async::Awaitable<void>()> work) {
  run_async([&]() -> async::Awaitable<void> {
    co_await rig.open();
    co_await work();
  });
}

Step<client::WaitAnswer> answered(SupervisorRig& rig, std::int64_t revision, bool orders) {
  return answering(wait_answer(revision, rig.clock.now(), orders));
}

}  // namespace halvane::test
