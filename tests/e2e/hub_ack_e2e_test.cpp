// The built hub acknowledging plans with the audio cache preparing them: the acknowledgement sent once the near
// sounds are held, with how far they reach, while the far ones arrive in the background; and each way an
// acknowledgement can go wrong (stale, invalid, unanswered, cut off by a stop) as the server and the store see it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "halvane/hash/sha256.h"
#include "halvane/time/instant.h"
#include "halvane_agent/audio/sounds.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::RecordedRequest;
using halvane_agent::store::HeldPlan;
using halvane::test::answered_wait;
using halvane::test::eventually;
using halvane::test::events;
using halvane::test::HubResult;
using halvane::test::stored_fact;
using std::chrono::seconds;
using std::chrono::steady_clock;

const std::string SERVING_SINCE = "2025-03-01T08:00:00Z";
const std::string HANDOVER_AT = "2025-03-01T09:01:00Z";

Answer acked(std::int64_t revision) {
  return halvane::test::acked_answer(revision, halvane::time::parse_instant(SERVING_SINCE),
                                     halvane::time::parse_instant(HANDOVER_AT));
}

// The store's acknowledged plans, in the order of acknowledgement, read with the store closed again afterwards.
std::vector<HeldPlan> acknowledged(const fs::path& state) {
  std::vector<HeldPlan> plans;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state / "agent.sqlite3");
    plans = co_await store.acknowledged_plans();
    co_await store.close();
  });
  return plans;
}

// Whether the store holds a row for the sound of this digest.
bool stored_audio(const fs::path& state, const std::string& sha256) {
  bool found = false;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state / "agent.sqlite3");
    const auto row = co_await store.audio(sha256);
    found = row.has_value();
    co_await store.close();
  });
  return found;
}

// The store is read from this process only while the hub has it open too (or has ended): a hub opening it
// while another process closes the last connection can find it locked.
bool last_acknowledged(const fs::path& state, std::int64_t revision, bool confirmed) {
  const auto plans = acknowledged(state);
  return !plans.empty() && plans.back().revision == revision && plans.back().confirmed == confirmed;
}

class HubAck : public halvane::test::ServingHub {
 protected:
  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan, so acknowledges none";
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  }

  // The server holding `plan` as `revision`: a wait naming another revision is answered at once, one naming it
  // is held.
  void serve_plan(const Json& plan, std::int64_t revision = 5) {
    const std::string current = "plan_revision=" + std::to_string(revision);
    server_.on("GET", "/agent/v1/wait", [revision, current](const RecordedRequest& request) {
      return request.query == current ? Answer::stalled() : answered_wait(revision);
    });
    server_.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(revision, plan)));
  }

  // The plan with one announcement an hour from now and its sound served.
  void serve_one_sound_plan() {
    server_.on("GET", "/media/a1.mp3", Answer::text(200, sound_, "audio/mpeg"));
    serve_plan(halvane::test::plan_with_served_sound(server_, sound_));
  }

  fs::path sound_file(const std::string& body) const {
    return state() / "audio" / (halvane::hash::sha256_hex(body) + ".mp3");
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    return server_.requests(method, path).size();
  }

  // SIGTERM, and the hub's end with status 0, its serving over (agent.stopped) well before any call it is in could
  // reach its own time limit (20 s and more): the bound leaves room for a loaded machine under the sanitizers.
  static HubResult stop(halvane::test::Hub& hub) { return stop_within(hub, seconds(4)); }

  const std::string sound_ = std::string(2048, 'S');
};

TEST_F(HubAck, AcknowledgesOnceTheNearSoundsAreHeldAndFetchesTheFarOneAfter) {
  const std::string near = std::string(3000, 'N');
  const std::string far = std::string(4000, 'F');
  Json plan = halvane::test::plan_with_served_sound(server_, near);
  const auto now = std::chrono::system_clock::now();
  auto at = [&](std::chrono::hours offset) {
    return halvane::time::utc_text(std::chrono::time_point_cast<std::chrono::microseconds>(now + offset));
  };
  // The near sound plays in an hour and again in 30 hours; the far one in 72 hours, past the 48 that must be
  // held before the plan is acknowledged. The held sounds reach up to the second play of the near one.
  plan["entries"].push_back({{"rule_id", "1b4e2d63-9e2f-4d68-8b4c-3a1f6e8d0c22"},
                             {"fire_at", at(std::chrono::hours(30))},
                             {"action", "announce"},
                             {"skip", nullptr},
                             {"audio_ref", "a1"}});
  plan["entries"].push_back({{"rule_id", "2c5f3e74-af30-4e79-9c5d-4b207f9e1d33"},
                             {"fire_at", at(std::chrono::hours(72))},
                             {"action", "announce"},
                             {"skip", nullptr},
                             {"audio_ref", "a2"}});
  plan["audio"].push_back({{"ref", "a2"},
                           {"url", server_.url() + "/media/a2.mp3?sig=2"},
                           {"sha256", halvane::hash::sha256_hex(far)},
                           {"bytes", far.size()}});
  serve_plan(plan);
  server_.on("GET", "/media/a1.mp3", Answer::text(200, near, "audio/mpeg"));
  // The far sound is slow to come: the acknowledgement must not wait for it.
  server_.on("GET", "/media/a2.mp3", Answer::text(200, far, "audio/mpeg").after(2.0));
  std::atomic<bool> near_held_at_ack{false};
  std::atomic<bool> far_held_at_ack{true};
  server_.on("POST", "/agent/v1/plan/ack", [&](const RecordedRequest&) {
    near_held_at_ack = fs::exists(sound_file(near));
    far_held_at_ack = fs::exists(sound_file(far));
    return acked(5);
  });

  auto hub = start();
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=5")) << "the plan was never acknowledged";
  ASSERT_TRUE(eventually([&] { return stored_audio(state(), halvane::hash::sha256_hex(far)); }))
      << "the far sound was never fetched";
  // The task's closing line follows the row by one store write, which nothing outside the hub can see.
  hub->printed("agent.audio_rest_fetched");
  const HubResult ended = stop(*hub);

  const auto acks = server_.requests("POST", "/agent/v1/plan/ack");
  ASSERT_EQ(acks.size(), 1u) << ended.out;
  EXPECT_EQ(acks[0].json(), Json({{"revision", 5}, {"cached_until", at(std::chrono::hours(30))}}));
  EXPECT_TRUE(near_held_at_ack);
  EXPECT_FALSE(far_held_at_ack) << "the acknowledgement waited for the far sound";
  EXPECT_TRUE(fs::exists(sound_file(far)));
  EXPECT_EQ(stored_fact(state(), "cached_until"), at(std::chrono::hours(30)));
  EXPECT_EQ(count("GET", "/media/a1.mp3"), 1u);
  EXPECT_EQ(count("GET", "/media/a2.mp3"), 1u);

  const auto prepared = events(ended.out, "agent.audio_prepared");
  ASSERT_EQ(prepared.size(), 1u) << ended.out;
  EXPECT_EQ(prepared[0]["sounds"], 2);
  EXPECT_EQ(prepared[0]["held"], 1);
  EXPECT_EQ(prepared[0]["later"], 1);
  EXPECT_EQ(prepared[0]["ready"], true);
  const auto rest = events(ended.out, "agent.audio_rest_fetched");
  ASSERT_EQ(rest.size(), 1u) << ended.out;
  EXPECT_EQ(rest[0]["revision"], 5);
  EXPECT_EQ(rest[0]["sounds"], 1);
  EXPECT_EQ(rest[0]["held"], 1);
  EXPECT_EQ(events(ended.out, "agent.plan_acknowledged").size(), 1u);
  EXPECT_EQ(ended.out.find("sig=2"), std::string::npos) << "a signed URL reached the log";
}

TEST_F(HubAck, AStaleAcknowledgementIsTakenAgainAfterItsPauseAndAcknowledged) {
  serve_one_sound_plan();
  std::mutex mutex;
  std::vector<steady_clock::time_point> sent;
  server_.on("POST", "/agent/v1/plan/ack", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    sent.push_back(steady_clock::now());
    if (sent.size() == 1) {
      return Answer::error(409, "AGENT_PLAN_STALE", "a newer revision is held", {{"reason", "superseded"}});
    }
    return acked(5);
  });

  auto hub = start();
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=5", seconds(15))) << "the plan was never acknowledged";
  const HubResult ended = stop(*hub);

  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), 2u) << ended.out;
  EXPECT_GE(sent[1] - sent[0], std::chrono::milliseconds(750)) << "the stale pause was not kept";
  for (const auto& ack : server_.requests("POST", "/agent/v1/plan/ack")) EXPECT_EQ(ack.json()["revision"], 5);
  // After the pause the hub asks as if it knew no plan, so the plan is fetched again; its sound is held.
  const auto waits = server_.requests("GET", "/agent/v1/wait");
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[1].target, "/agent/v1/wait?plan_revision=0");
  EXPECT_EQ(count("GET", "/agent/v1/plan"), 2u);
  EXPECT_EQ(count("GET", "/media/a1.mp3"), 1u);

  const auto stale = events(ended.out, "agent.plan_ack_stale");
  ASSERT_EQ(stale.size(), 1u) << ended.out;
  EXPECT_EQ(stale[0]["revision"], 5);
  EXPECT_EQ(stale[0]["reason"], "superseded");
  EXPECT_EQ(stale[0]["retry_in_s"], 1);
  EXPECT_EQ(events(ended.out, "agent.plan_acknowledged").size(), 1u);
  EXPECT_TRUE(stored_fact(state(), "ack_pending").is_null());
  EXPECT_EQ(stored_fact(state(), "serving_since"), SERVING_SINCE);
  const auto plans = acknowledged(state());
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans[0].confirmed);
  EXPECT_EQ(plans[0].handover_at, halvane::time::parse_instant(HANDOVER_AT));
}

TEST_F(HubAck, AnAcknowledgementTheServerCallsInvalidIsNotSentAgainForThatRevision) {
  serve_one_sound_plan();
  server_.on(
      "POST", "/agent/v1/plan/ack",
      Answer::error(422, "AGENT_REPORT_INVALID", "cached_until is after the plan's end", {{"field", "cached_until"}}));

  auto hub = start();
  // The next wait names the refused revision: the hub goes on holding it without another acknowledgement.
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=5"));
  const HubResult ended = stop(*hub);

  EXPECT_EQ(count("POST", "/agent/v1/plan/ack"), 1u) << ended.out;
  EXPECT_EQ(count("GET", "/agent/v1/plan"), 1u);
  const auto refused = events(ended.out, "agent.plan_ack_refused");
  ASSERT_EQ(refused.size(), 1u) << ended.out;
  EXPECT_EQ(refused[0]["level"], "error");
  EXPECT_EQ(refused[0]["revision"], 5);
  EXPECT_EQ(refused[0]["field"], "cached_until");
  EXPECT_TRUE(events(ended.out, "agent.plan_acknowledged").empty());
  EXPECT_TRUE(acknowledged(state()).empty()) << "a refused acknowledgement records none";
  EXPECT_TRUE(stored_fact(state(), "ack_pending").is_null());
}

TEST_F(HubAck, AnUnansweredAcknowledgementHoldsThePlanUnconfirmedUntilItIsAnswered) {
  serve_one_sound_plan();
  // Busy, then a connection dropped without an answer, then busy until the test has looked at the store.
  std::atomic<int> calls{0};
  std::atomic<bool> answer{false};
  std::atomic<std::chrono::system_clock::time_point> first_sent{};
  server_.on("POST", "/agent/v1/plan/ack", [&](const RecordedRequest&) {
    const int call = ++calls;
    if (call == 1) first_sent = std::chrono::system_clock::now();
    if (call == 2) return Answer::dropped();
    if (call > 2 && answer) return acked(5);
    return Answer::error(503, "SERVICE_BUSY", "busy");
  });

  auto hub = start();
  ASSERT_TRUE(eventually([&] { return calls >= 2; })) << "the acknowledgement was not sent again";
  ASSERT_TRUE(eventually([&] { return last_acknowledged(state(), 5, false); }))
      << "the plan was not held as acknowledged";
  const Json pending = stored_fact(state(), "ack_pending");
  ASSERT_TRUE(pending.is_object()) << pending;
  EXPECT_EQ(pending["revision"], 5);
  // The home's first plan governs from the first sending itself (not a hand-over delay after it).
  const auto held_from = acknowledged(state()).back().handover_at.value_or(halvane::time::Instant{});
  EXPECT_LE(held_from, first_sent.load());
  EXPECT_GT(held_from, first_sent.load() - seconds(2));

  answer = true;
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=5")) << "the acknowledgement was never answered";
  const HubResult ended = stop(*hub);
  EXPECT_TRUE(last_acknowledged(state(), 5, true)) << "the answer did not confirm the plan";

  // Each unanswered acknowledgement is met as an unreachable server, with its backoff, and the plan fetched
  // and acknowledged again; the plan is held once.
  const auto acks = server_.requests("POST", "/agent/v1/plan/ack");
  ASSERT_GE(acks.size(), 3u) << ended.out;
  for (const auto& ack : acks) EXPECT_EQ(ack.json()["revision"], 5);
  EXPECT_EQ(events(ended.out, "agent.server_unreachable").size(), acks.size() - 1) << ended.out;
  EXPECT_EQ(count("GET", "/agent/v1/plan"), acks.size());
  const auto unconfirmed = events(ended.out, "agent.plan_ack_unconfirmed");
  ASSERT_EQ(unconfirmed.size(), 1u) << ended.out;
  EXPECT_EQ(unconfirmed[0]["revision"], 5);
  EXPECT_EQ(unconfirmed[0]["handover_at"], halvane::time::utc_text(held_from));
  EXPECT_EQ(events(ended.out, "agent.plan_acknowledged").size(), 1u);
  EXPECT_TRUE(stored_fact(state(), "ack_pending").is_null());
  const auto plans = acknowledged(state());
  EXPECT_EQ(plans.back().handover_at, halvane::time::parse_instant(HANDOVER_AT)) << "the server's hand-over is kept";
}

TEST_F(HubAck, AStopDuringTheAcknowledgementLeavesItPendingAndTheNextStartHoldsThePlan) {
  serve_one_sound_plan();
  server_.on("POST", "/agent/v1/plan/ack", Answer::stalled());
  auto hub = start();
  ASSERT_TRUE(requested("/agent/v1/plan/ack"));
  const HubResult stopped = stop(*hub);
  EXPECT_EQ(events(stopped.out, "agent.stopped").size(), 1u) << stopped.out;

  const Json pending = stored_fact(state(), "ack_pending");
  ASSERT_TRUE(pending.is_object()) << pending;
  EXPECT_EQ(pending["revision"], 5);
  EXPECT_TRUE(acknowledged(state()).empty()) << "nothing is held as acknowledged until the next start";

  // Started again while the server is busy: the plan is held from the note before anything is asked again.
  server_.clear_requests();
  std::atomic<bool> reachable{false};
  server_.on("GET", "/agent/v1/wait", [&](const RecordedRequest& request) {
    if (!reachable) return Answer::error(503, "SERVICE_BUSY", "busy");
    return request.query == "plan_revision=5" ? Answer::stalled() : answered_wait(5);
  });
  server_.on("POST", "/agent/v1/plan/ack", acked(5));
  auto again = start();
  // The long-poll takes the note up before its first wait.
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0"));
  EXPECT_TRUE(last_acknowledged(state(), 5, false)) << "the pending acknowledgement was not taken up at the start";
  EXPECT_EQ(acknowledged(state()).back().handover_at, halvane::time::parse_instant(pending["sent_at"]));
  EXPECT_EQ(count("GET", "/agent/v1/plan"), 0u);

  reachable = true;
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=5")) << "the acknowledgement was not sent again";
  const HubResult ended = stop(*again);
  EXPECT_TRUE(last_acknowledged(state(), 5, true)) << "the answer did not confirm the plan";

  const auto acks = server_.requests("POST", "/agent/v1/plan/ack");
  ASSERT_EQ(acks.size(), 1u) << ended.out;
  EXPECT_EQ(acks[0].json()["revision"], 5);
  const auto unconfirmed = events(ended.out, "agent.plan_ack_unconfirmed");
  ASSERT_EQ(unconfirmed.size(), 1u) << ended.out;
  EXPECT_EQ(unconfirmed[0]["handover_at"], pending["sent_at"]);
  EXPECT_EQ(events(ended.out, "agent.plan_acknowledged").size(), 1u);
  EXPECT_TRUE(stored_fact(state(), "ack_pending").is_null());
}

}  // namespace
