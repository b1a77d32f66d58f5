// The built hub judging its clock as a machine without a time service must: its wall clock alone moved by a
// preloaded shift (the monotonic clock, timers and file times untouched, the kernel's clock status "not
// synchronised"), started days ahead in the boot of its last agreement with the server, or stepped ahead while it
// runs, it neither writes a moment still to come as missed nor plays one early, holds each due moment as for an
// untrusted clock, and plays the next one once the clock is put right. A server that stops agreeing ends the
// trust an earlier agreement gave, and a hub held off its processor for a while before a moment plays it as soon
// as it runs again, without taking its clock for untrusted.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/build_paths.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/test_addresses.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::events;
using halvane::test::wall_now;
using halvane::time::Instant;
using namespace std::chrono_literals;

const std::string CLOCK_RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
const std::string SPEAKERLESS_SOUND = "the sound of a moment that names no speaker";
constexpr long long THREE_DAYS_S = 3 * 86400;

class ClockTrustHub : public halvane::test::ServingHub {
 protected:
  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
    if (halvane::test::windows_hub()) GTEST_SKIP() << "the wall clock is moved by a Linux preload library";
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
    server_.on("GET", "/media/a1.mp3", Answer::text(200, SPEAKERLESS_SOUND, "audio/mpeg"));
    server_.on("POST", "/agent/v1/outcomes",
               [this](const halvane::test::RecordedRequest& request) { return Answer::json(ledger_.answer(request)); });
  }

  // Serves revision 5, acknowledged with a hand-over that has passed, with a moment of the rule at each of
  // `fire_ats`; the moments name no speaker, so that each is decided (fired or missed) without a network. Once
  // the hub holds the revision, each wait is answered after half a second, so the clocks are compared often, with
  // the server's time `server_ahead_s_` ahead of the real one.
  void serve_moments(const std::vector<Instant>& fire_ats) {
    Json plan = halvane::test::plan_with_served_sound(server_, SPEAKERLESS_SOUND);
    plan.erase("homekit");
    const Json first = plan["entries"][0];
    plan["entries"] = Json::array();
    for (const Instant fire_at : fire_ats) {
      Json entry = first;
      entry["fire_at"] = halvane::time::utc_text(fire_at);
      entry["speaker_ids"] = Json::array();
      plan["entries"].push_back(std::move(entry));
    }
    server_.on("GET", "/agent/v1/wait", [this](const halvane::test::RecordedRequest& request) {
      if (request.query != "plan_revision=5") return halvane::test::answered_wait(5);
      const Instant server_now = wall_now() + std::chrono::seconds(server_ahead_s_.load());
      return Answer::json(
                 {{"plan_revision", 5}, {"orders", false}, {"server_time", halvane::time::utc_text(server_now)}})
          .after(0.5);
    });
    serve_signed_plan(5, plan, wall_now(), wall_now() - 1min);
  }

  // The hub with its wall clock `shift_file()`'s seconds ahead of the real one.
  std::unique_ptr<halvane::test::Hub> start_hub() const {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = halvane::test::OWN_ADDRESS;
    environment["LD_PRELOAD"] = (fs::path(halvane::test::test_tools_dir()) / "libwall_clock_shift.so").string();
    environment["HALVANE_TEST_WALL_SHIFT_FILE"] = shift_file().string();
    // The sanitizers' runtime comes second to the preloaded library, which is what they check by default.
    const char* sanitizing = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(sanitizing != nullptr ? sanitizing : "") + ":verify_asan_link_order=0";
    return std::make_unique<halvane::test::Hub>(
        halvane::test::HubOptions{.args = {"run"}, .env = environment, .cwd = dir_.path()});
  }

  fs::path shift_file() const { return dir_.path() / "wall-shift"; }
  // Sets the hub's wall clock `seconds` ahead of the real one, in one rename so that it never reads a half.
  void shift_wall_clock(long long seconds) const {
    const fs::path staged = dir_.path() / "wall-shift.new";
    std::ofstream(staged) << seconds << "\n";
    fs::rename(staged, shift_file());
  }

  // Waits for the plan's acknowledgement and for the clocks' agreement to be kept.
  bool agreed(halvane::test::Hub& hub) const {
    return hub.printed("agent.plan_acknowledged", 20s) &&
           halvane::test::eventually([&] { return halvane::test::stored_fact(state(), "last_sync").is_object(); }, 20s);
  }

  std::optional<halvane_agent::store::JournalRow> row(Instant fire_at) const {
    std::optional<halvane_agent::store::JournalRow> found;
    halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
      auto store = co_await halvane_agent::store::Store::open(state() / halvane_agent::store::STORE_FILE);
      found = co_await store.entry(*halvane::time::Uuid::parse(CLOCK_RULE), fire_at);
      co_await store.close();
    });
    return found;
  }
  // Whether the moment's row gets its outcome within `limit`.
  bool decided(Instant fire_at, std::chrono::milliseconds limit = 40s) const {
    return halvane::test::eventually(
        [&] {
          const auto found = row(fire_at);
          return found && found->status != "started";
        },
        limit);
  }
  // The moments of `fire_ats` that have a row, by their UTC text.
  std::vector<std::string> with_rows(const std::vector<Instant>& fire_ats) const {
    std::vector<std::string> found;
    for (const Instant fire_at : fire_ats) {
      if (row(fire_at)) found.push_back(halvane::time::utc_text(fire_at));
    }
    return found;
  }
  // The fire_at of each line of `event` in `out`.
  static std::vector<std::string> moments_of(const std::string& out, const std::string& event) {
    std::vector<std::string> found;
    for (const auto& line : events(out, event)) found.push_back(line.value("fire_at", ""));
    return found;
  }
  static bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  halvane::test::OutcomeLedger ledger_;
  std::atomic<long long> server_ahead_s_{0};
};

Instant second_of(Instant at) { return std::chrono::floor<std::chrono::seconds>(at); }

// Moments still to come in real time (an hour to two days away), one the shifted clock finds just due, and the
// one that plays once the clock is right: the first run agrees with the server, the second starts three days
// ahead in the same boot.
TEST_F(ClockTrustHub, StartedDaysAheadOfItsAgreementItDecidesNothingUntilTheClockIsPutRight) {
  const Instant now = second_of(wall_now());
  const Instant next = now + 25s;
  const std::vector<Instant> to_come = {now + 1h, now + 24h, now + 48h};
  const Instant due_if_shifted = now + std::chrono::seconds(THREE_DAYS_S) - 60s;
  std::vector<Instant> all = to_come;
  all.push_back(due_if_shifted);
  all.push_back(next);
  serve_moments(all);
  {
    auto hub = start_hub();
    const bool agreement = agreed(*hub);
    hub->signal(SIGTERM);
    const auto ended = hub->wait();
    ASSERT_TRUE(agreement) << describe(ended);
    ASSERT_EQ(ended.status, 0) << describe(ended);
  }

  shift_wall_clock(THREE_DAYS_S);
  auto hub = start_hub();
  const bool held = hub->printed("agent.clock_untrusted", 20s);
  std::this_thread::sleep_for(2s);  // a few more passes of the firer on the shifted clock
  const auto early = with_rows(all);
  shift_wall_clock(0);
  const bool played = decided(next);
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  EXPECT_EQ(early, std::vector<std::string>{}) << describe(ended);
  ASSERT_TRUE(held) << "no moment was held for the clock\n" << describe(ended);
  ASSERT_TRUE(played) << describe(ended);

  EXPECT_EQ(row(next)->status, "no_speakers");
  EXPECT_GE(*row(next)->completed_at, next);
  EXPECT_EQ(with_rows({to_come[0], to_come[1], to_come[2], due_if_shifted}), std::vector<std::string>{});
  EXPECT_EQ(events(ended.out, "agent.moment_missed").size(), 0u) << describe(ended);
  EXPECT_EQ(moments_of(ended.out, "agent.moment_fired"), std::vector<std::string>{halvane::time::utc_text(next)});
  EXPECT_TRUE(contains(moments_of(ended.out, "agent.clock_untrusted"), halvane::time::utc_text(due_if_shifted)));
  const auto skews = events(ended.out, "agent.clock_skew");
  ASSERT_FALSE(skews.empty()) << describe(ended);
  EXPECT_NEAR(skews.front()["skew_s"].get<double>(), static_cast<double>(THREE_DAYS_S), 5.0);
}

// Stepped ten minutes ahead while running: one moment in between would pass its window by the shifted clock,
// the other would fall due early; after the clock is put back, the next moment plays on time.
TEST_F(ClockTrustHub, SteppedAheadWhileRunningItDecidesNothingUntilTheClockIsPutRight) {
  const Instant now = second_of(wall_now());
  const Instant next = now + 30s;
  const Instant passed_if_stepped = now + 3min;
  const Instant due_if_stepped = now + 10min - 40s;
  const std::vector<Instant> all = {next, passed_if_stepped, due_if_stepped};
  serve_moments(all);
  auto hub = start_hub();
  const bool agreement = agreed(*hub);
  shift_wall_clock(600);
  const bool held = agreement && hub->printed("agent.clock_untrusted", 20s);
  std::this_thread::sleep_for(2s);
  const auto early = with_rows(all);
  shift_wall_clock(0);
  const bool played = decided(next);
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_TRUE(agreement) << describe(ended);
  EXPECT_EQ(early, std::vector<std::string>{}) << describe(ended);
  ASSERT_TRUE(held) << "no moment was held for the clock\n" << describe(ended);
  ASSERT_TRUE(played) << describe(ended);

  EXPECT_GE(*row(next)->completed_at, next);
  EXPECT_EQ(with_rows({passed_if_stepped, due_if_stepped}), std::vector<std::string>{});
  EXPECT_EQ(events(ended.out, "agent.moment_missed").size(), 0u) << describe(ended);
  EXPECT_EQ(moments_of(ended.out, "agent.moment_fired"), std::vector<std::string>{halvane::time::utc_text(next)});
  EXPECT_TRUE(contains(moments_of(ended.out, "agent.clock_untrusted"), halvane::time::utc_text(due_if_stepped)));
}

// The wall clock stays where it is and the server's answers say it is ten minutes ahead: the agreement kept
// before no longer vouches for it, so the moment that falls due waits, and plays once the server agrees again.
TEST_F(ClockTrustHub, AComparisonThatDisagreesEndsTheTrustOfAnEarlierAgreement) {
  const Instant fire_at = second_of(wall_now()) + 20s;
  serve_moments({fire_at});
  auto hub = start_hub();
  const bool agreement = agreed(*hub);
  server_ahead_s_ = -600;
  const bool disagreed = hub->printed("agent.clock_skew", 10s);
  const bool held = disagreed && hub->printed("agent.clock_untrusted", 40s);
  const auto early = with_rows({fire_at});
  server_ahead_s_ = 0;
  const bool played = decided(fire_at);
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_TRUE(agreement) << describe(ended);
  ASSERT_TRUE(disagreed) << describe(ended);
  EXPECT_EQ(early, std::vector<std::string>{}) << describe(ended);
  ASSERT_TRUE(held) << "the moment was not held for the clock\n" << describe(ended);
  ASSERT_TRUE(played) << describe(ended);
  EXPECT_EQ(row(fire_at)->status, "no_speakers");
  EXPECT_EQ(moments_of(ended.out, "agent.clock_untrusted"), std::vector<std::string>{halvane::time::utc_text(fire_at)});
}

// Held off its processor for 8 s from 2 s before a moment, as a swapping machine holds it, the hub comes back to
// an old answer about its clock: the moment plays at once, with no word about the clock.
TEST_F(ClockTrustHub, AHubStoppedForSecondsBeforeAMomentPlaysItAsSoonAsItRunsAgain) {
  const Instant fire_at = second_of(wall_now()) + 15s;
  serve_moments({fire_at});
  auto hub = start_hub();
  const bool agreement = agreed(*hub);
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(fire_at.time_since_epoch()) - 2s);
  hub->signal(SIGSTOP);
  std::this_thread::sleep_for(8s);
  hub->signal(SIGCONT);
  const auto resumed = std::chrono::steady_clock::now();
  const bool played = decided(fire_at, 20s);
  const auto took = std::chrono::steady_clock::now() - resumed;
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_TRUE(agreement) << describe(ended);
  ASSERT_TRUE(played) << describe(ended);
  EXPECT_EQ(events(ended.out, "agent.clock_untrusted").size(), 0u) << describe(ended);
  EXPECT_LT(took, 5s) << describe(ended);
}

}  // namespace
