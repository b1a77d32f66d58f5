// The built hub serving an enrolled home against the fake agent server: a fresh state directory, a credential
// written as `enrol` would, the hub started in the background, and readers for what it logged and stored.
//
//   class MyTest : public halvane::test::ServingHub {};
//   TEST_F(MyTest, ...) { enrol_on_disk(); server_.on(...); auto hub = start(); ... hub->signal(SIGTERM); }
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"

namespace halvane::test {

// The JSON log lines in a hub's standard output, in order; and those of one event.
std::vector<nlohmann::ordered_json> log_records(const std::string& out);
std::vector<nlohmann::ordered_json> events(const std::string& out, const std::string& event);

// The wall clock's time now, to the microsecond as the hub keeps instants.
halvane::time::Instant wall_now();

// Whether another process holds an exclusive lock on `file`.
bool locked(const std::filesystem::path& file);

// The long-poll's answer naming `revision`, with no orders.
halvane::test::Answer answered_wait(std::int64_t revision, bool orders = false);

// The server's answer to the plan's acknowledgement: `revision` acknowledged, served since `serving_since`, the
// hand-over at `handover_at`.
halvane::test::Answer acked_answer(std::int64_t revision, halvane::time::Instant serving_since,
                                   halvane::time::Instant handover_at);

// The server's answer to an enrolment: TOKEN for the test home, "Maple House", with nothing to accept.
halvane::test::Answer enrolled_answer();

// The test plan for `revision` with one announcement an hour from now, whose sound `body` the fake server
// serves at /media/a1.mp3 (the origin sounds are fetched from).
halvane::json::Json plan_with_served_sound(const halvane::test::FakeAgentServer& server, const std::string& body,
                                           std::int64_t revision = 5);

// A fact of the hub's store, read with the store closed again afterwards (null when absent).
halvane::json::Json stored_fact(const std::filesystem::path& state, const std::string& key);

class ServingHub : public testing::Test {
 protected:
  ServingHub() = default;
  // A hub whose server is one of these options' (a TLS server under a name, say).
  explicit ServingHub(FakeServerOptions server) : server_(std::move(server)) {}

  std::filesystem::path state() const { return dir_.path() / "state"; }
  Environment env() const;
  // The credential file `enrol` writes, issued at `issued_at` (now when absent).
  void enrol_on_disk(const std::string& token = TOKEN,
                     std::chrono::system_clock::duration age = std::chrono::seconds(0)) const;
  std::unique_ptr<Hub> start(std::vector<std::string> args = {"run"}) const;
  // Serves `plan` signed as `revision`, and takes its acknowledgement with acked_answer's.
  void serve_signed_plan(std::int64_t revision, const halvane::json::Json& plan, halvane::time::Instant serving_since,
                         halvane::time::Instant handover_at);
  // Waits until a request for exactly `target` (path and query) was recorded.
  bool requested(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  static std::string describe(const HubResult& result);
  // `signal` (SIGTERM unless told), then the hub's end with status 0 and its serving over (agent.stopped) within
  // `bound` of the asking; `why` is what a late stop means to the caller.
  static HubResult stop_within(Hub& hub, std::chrono::seconds bound, const std::string& why = {},
                               int signal = SIGTERM);

  TempDir dir_;
  halvane::test::FakeAgentServer server_;
};

}  // namespace halvane::test
