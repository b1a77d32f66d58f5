#include "support/serving_hub.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "halvane/time/instant.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/ports.h"
#include "support/supervisor_fakes.h"

namespace halvane::test {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;

halvane::time::Instant wall_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::vector<nlohmann::ordered_json> log_records(const std::string& out) {
  std::vector<nlohmann::ordered_json> records;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '{') records.push_back(nlohmann::ordered_json::parse(line));
  }
  return records;
}

std::vector<nlohmann::ordered_json> events(const std::string& out, const std::string& event) {
  std::vector<nlohmann::ordered_json> found;
  for (auto& record : log_records(out)) {
    if (record.value("event", "") == event) found.push_back(record);
  }
  return found;
}

bool locked(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return taken;
}

Answer answered_wait(std::int64_t revision, bool orders) {
  return Answer::json(
      {{"plan_revision", revision}, {"orders", orders}, {"server_time", halvane::time::utc_text(wall_now())}});
}

Answer acked_answer(std::int64_t revision, halvane::time::Instant serving_since, halvane::time::Instant handover_at) {
  return Answer::json({{"acked_revision", revision},
                       {"serving_since", halvane::time::utc_text(serving_since)},
                       {"handover_at", halvane::time::utc_text(handover_at)}});
}

Answer enrolled_answer() {
  return Answer::json(
      {{"token", TOKEN}, {"home_id", HOME_ID}, {"home_name", "Maple House"}, {"accepts", Json::array()}});
}

Json plan_with_served_sound(const halvane::test::FakeAgentServer& server, const std::string& body,
                            std::int64_t revision) {
  Json plan = halvane::test::test_plan(revision);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) {
    const char digits[] = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  // One announcement an hour from now, so its sound is needed before the plan is acknowledged.
  plan["entries"] = Json::array({{{"rule_id", "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11"},
                                  {"fire_at", halvane::time::utc_text(wall_now() + std::chrono::hours(1))},
                                  {"action", "announce"},
                                  {"skip", nullptr},
                                  {"audio_ref", "a1"}}});
  plan["audio"][0]["url"] = server.url() + "/media/a1.mp3?sig=1";
  plan["audio"][0]["sha256"] = hex;
  plan["audio"][0]["bytes"] = body.size();
  return plan;
}

Json stored_fact(const fs::path& state, const std::string& key) {
  Json value;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state / "agent.sqlite3");
    value = co_await store.get(key);
    co_await store.close();
  });
  return value;
}

Environment ServingHub::env() const {
  return {{"HALVANE_AGENT_SERVER", server_.url()},
          {"HALVANE_AGENT_STATE_DIR", state().string()},
          {"HALVANE_AGENT_CLIAIRPLAY_PATH", "/nonexistent/cliairplay"},
          {"HALVANE_AGENT_LOG_LEVEL", "info"},
          // Hubs of the suite's shards run side by side in one namespace: each serves its sounds on a port of its own.
          {"HALVANE_AGENT_MEDIA_PORT", std::to_string(unused_port("0.0.0.0"))}};
}

void ServingHub::enrol_on_disk(const std::string& token, std::chrono::system_clock::duration age) const {
  fs::create_directories(state());
  const auto issued_at = wall_now() - std::chrono::duration_cast<std::chrono::microseconds>(age);
  std::ofstream(state() / "credential") << credential_file(token, HOME_ID, halvane::time::utc_text(issued_at));
}

std::unique_ptr<Hub> ServingHub::start(std::vector<std::string> args) const {
  return std::make_unique<Hub>(HubOptions{.args = std::move(args), .env = env(), .cwd = dir_.path()});
}

void ServingHub::serve_signed_plan(std::int64_t revision, const Json& plan, halvane::time::Instant serving_since,
                                   halvane::time::Instant handover_at) {
  server_.on("GET", "/agent/v1/plan", Answer::json(signed_plan_answer(revision, plan)));
  server_.on("POST", "/agent/v1/plan/ack", acked_answer(revision, serving_since, handover_at));
}

bool ServingHub::requested(const std::string& target, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        for (const auto& request : server_.requests()) {
          if (request.target == target) return true;
        }
        return false;
      },
      limit);
}

namespace {

// How long after `asked` (the wall clock as the stop was asked for) the hub logged agent.stopped, or none when it
// logged no such line. What a stop's promptness is measured by: the process's own end comes later, and the
// sanitized build spends a while there on its leak check, which a loaded processor stretches by seconds.
std::optional<std::chrono::microseconds> stopped_after(const std::string& out, halvane::time::Instant asked) {
  const auto stopped = events(out, "agent.stopped");
  if (stopped.empty()) return std::nullopt;
  return halvane::time::parse_instant(stopped.back()["timestamp"]) - asked;
}

}  // namespace

HubResult ServingHub::stop_within(Hub& hub, std::chrono::seconds bound, const std::string& why, int signal) {
  const auto asked = wall_now();
  hub.signal(signal);
  HubResult ended = hub.wait();
  EXPECT_EQ(ended.status, 0) << describe(ended);
  const auto stopped = stopped_after(ended.out, asked);
  EXPECT_TRUE(stopped) << ended.out;
  if (stopped) {
    EXPECT_LT(*stopped, bound) << why;
  }
  return ended;
}

std::string ServingHub::describe(const HubResult& result) {
  return "status " + std::to_string(result.status) + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

}  // namespace halvane::test
