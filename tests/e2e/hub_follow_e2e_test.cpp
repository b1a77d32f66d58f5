// The built hub following the server through what is not a plain answer: plans it must not trust (refused, never
// kept, and a later good one taken), an unreachable server asked again after its backoff or its Retry-After, a
// refused wait and waiting orders paused on, hubs switched off and back on across a restart, and a credential
// rotated once it is thirty days old.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/signing.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/supervisor_fakes.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::RecordedRequest;
using halvane::test::signed_plan_answer;
using halvane::test::test_plan;
using testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

using halvane::test::answered_wait;
using halvane::test::eventually;
using halvane::test::events;
using halvane::test::ROTATED_TOKEN;
using halvane::test::stored_fact;
using halvane::test::TOKEN;

class HubFollowing : public halvane::test::ServingHub {
 protected:
  void SetUp() override { server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}})); }

  // Stops the hub, which must end well and without sitting out the pause it is in: every pause here lasts 5 s
  // or more, so a bound below that tells the two apart even on a loaded machine under the sanitizers.
  static halvane::test::HubResult stop(halvane::test::Hub& hub) {
    return stop_within(hub, std::chrono::seconds(4), "the stop waited for a pause to end");
  }

  std::optional<halvane_agent::store::HeldPlan> latest_plan() const {
    std::optional<halvane_agent::store::HeldPlan> held;
    halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
      auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
      held = co_await store.latest_plan();
      co_await store.close();
    });
    return held;
  }
};

// The long-poll's answers from a script (in order, the last one repeating), and when each wait arrived.
class TimedWaits {
 public:
  explicit TimedWaits(std::vector<Answer> script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
  }
  // Shares its state, so the server may go on answering after the test's copy is gone.
  halvane::test::Responder responder() const {
    return [state = state_](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      state->arrivals.push_back(SteadyClock::now());
      return state->script.at(std::min(state->arrivals.size(), state->script.size()) - 1);
    };
  }
  std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->arrivals.size();
  }
  // Seconds from wait `i` (counted from 0) to the next one.
  double gap_s(std::size_t i) const {
    std::lock_guard lock(state_->mutex);
    return std::chrono::duration<double>(state_->arrivals.at(i + 1) - state_->arrivals.at(i)).count();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Answer> script;
    std::vector<SteadyClock::time_point> arrivals;
  };
  std::shared_ptr<State> state_;
};

// The plan revision a wait was sent with.
std::int64_t known_of(const RecordedRequest& wait) {
  const std::string_view query = wait.query;
  const auto mark = query.find('=');
  std::int64_t known = -1;
  std::from_chars(query.data() + mark + 1, query.data() + query.size(), known);
  return known;
}

TEST_F(HubFollowing, UntrustedPlansAreRefusedNeverKeptAndALaterGoodOneIsTaken) {
  if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "only a hub carrying the test key trusts a plan at all";
  const halvane::signing::KeyPair stranger = halvane::signing::key_pair();
  const auto signed_by_stranger = [&](std::int64_t revision) {
    Json answer = signed_plan_answer(revision, test_plan(revision));
    answer["signature"] = halvane::signing::sign(stranger.seed_b64, halvane::test::stripped_plan(answer["plan"]),
                                                 halvane::signing::Purpose{halvane::signing::SCHEDULE});
    return answer;
  };
  const auto altered = [](std::int64_t revision) {
    Json answer = signed_plan_answer(revision, test_plan(revision));
    answer["plan"]["entries"] = Json::array();
    return answer;
  };
  const auto altered_without_digest = [&](std::int64_t revision) {
    Json answer = altered(revision);
    answer.erase("digest");
    return answer;
  };
  const auto without_signature = [](std::int64_t revision) {
    Json answer = signed_plan_answer(revision, test_plan(revision));
    answer.erase("signature");
    return answer;
  };
  const auto of_another_home = [](std::int64_t revision) {
    Json plan = test_plan(revision);
    plan["home"]["home_id"] = "9d3c2b1a-0f9e-4d8c-8b7a-6f5e4d3c2b1a";
    return signed_plan_answer(revision, plan);
  };
  const auto signed_for_another_revision = [](std::int64_t revision) {
    return signed_plan_answer(revision, test_plan(revision + 1));
  };
  struct Untrusted {
    std::function<Json(std::int64_t)> answer;
    std::string reason;
  };
  // Served as revisions 1 to 6, each named by the wait after the one before was refused.
  const std::vector<Untrusted> untrusted = {
      {altered, "digest"},
      {altered_without_digest, "signature"},
      {signed_by_stranger, "signature"},
      {without_signature, "unsigned"},
      {of_another_home, "another_home"},
      {signed_for_another_revision, "another_revision"},
  };
  const std::string sound(1024, 'S');
  std::map<std::int64_t, Json> answers;
  for (std::size_t i = 0; i < untrusted.size(); ++i) {
    const auto revision = static_cast<std::int64_t>(i + 1);
    answers[revision] = untrusted[i].answer(revision);
  }
  answers[7] = signed_plan_answer(7, halvane::test::plan_with_served_sound(server_, sound, 7));
  // A properly signed revision 8 built before the plan held: an old plan replayed under a newer revision.
  answers[8] = signed_plan_answer(8, test_plan(8, "2025-02-28", "2025-02-28T08:00:00Z"));

  // The server names the revision after the one the hub knows, up to the newest made so far; a hub that knows
  // that one is held a moment and told nothing changed. The plan route answers the revision named last.
  struct Server {
    std::mutex mutex;
    std::int64_t made = 6;
    std::int64_t named = 0;
  };
  auto side = std::make_shared<Server>();
  server_.on("GET", "/agent/v1/wait", [side](const RecordedRequest& request) {
    std::lock_guard lock(side->mutex);
    const std::int64_t known = known_of(request);
    if (known >= side->made) return answered_wait(known).after(0.2);
    side->named = known + 1;
    return answered_wait(side->named);
  });
  server_.on("GET", "/agent/v1/plan", [side, answers](const RecordedRequest&) {
    std::lock_guard lock(side->mutex);
    return Answer::json(answers.at(side->named));
  });
  server_.on("GET", "/media/a1.mp3", Answer::text(200, sound, "audio/mpeg"));
  server_.on("POST", "/agent/v1/plan/ack",
             halvane::test::acked_answer(7, halvane::time::parse_instant("2025-03-01T08:00:00Z"),
                                         halvane::time::parse_instant("2025-03-01T09:01:00Z")));
  enrol_on_disk();
  auto hub = start();

  // Each refused revision is the one the hub knows from then on: it is not asked for again.
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=6")) << "the hub never got past the refused plans";
  EXPECT_FALSE(latest_plan()) << "a refused plan was kept";
  EXPECT_TRUE(server_.requests("POST", "/agent/v1/plan/ack").empty()) << "a refused plan was acknowledged";

  {
    std::lock_guard lock(side->mutex);
    side->made = 8;
  }
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=8"));
  const auto ended = stop(*hub);

  EXPECT_EQ(server_.requests("GET", "/agent/v1/plan").size(), 8u) << "each revision is fetched once";
  const auto acks = server_.requests("POST", "/agent/v1/plan/ack");
  ASSERT_EQ(acks.size(), 1u) << ended.out;
  EXPECT_EQ(acks[0].json()["revision"], 7);
  const auto held = latest_plan();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->revision, 7) << "the replayed older plan took the place of the one held";

  const auto refused = events(ended.out, "hub.schedule_refused");
  ASSERT_EQ(refused.size(), untrusted.size() + 1) << ended.out;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const bool replay = i == untrusted.size();
    SCOPED_TRACE(i);
    EXPECT_EQ(refused[i]["revision"], replay ? 8 : static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(refused[i]["reason"], replay ? "older_than_held" : untrusted[i].reason);
    EXPECT_EQ(refused[i]["level"], "error");
  }
  EXPECT_EQ(events(ended.out, "agent.plan_acknowledged").size(), 1u);
}

TEST_F(HubFollowing, AnUnreachableServerIsAskedAgainAfterItsBackoffOrItsRetryAfter) {
  enrol_on_disk();
  TimedWaits waits({Answer::error(503, "SERVICE_BUSY", "the server is busy").header("Retry-After", "2"),
                    answered_wait(0), Answer::error(503, "SERVICE_BUSY", "the server is busy"), Answer::stalled()});
  server_.on("GET", "/agent/v1/wait", waits.responder());
  auto hub = start();
  ASSERT_TRUE(eventually([&] { return waits.count() == 4; })) << waits.count();
  const auto ended = stop(*hub);

  // Retry-After 2 outweighs the first backoff step (at most 1.25 s); the answered wait starts the backoff
  // afresh, so the second failure waits the first step (1 s less a quarter at the least) again.
  EXPECT_GE(waits.gap_s(0), 1.9);
  EXPECT_GE(waits.gap_s(2), 0.7);
  const auto unreachable = events(ended.out, "agent.server_unreachable");
  ASSERT_EQ(unreachable.size(), 2u) << ended.out;
  EXPECT_EQ(unreachable[0]["retry_in_s"], 2);
  EXPECT_EQ(unreachable[1]["retry_in_s"], 1);
  for (const auto& record : unreachable) {
    EXPECT_EQ(record["level"], "info");
    EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("503"));
  }
  EXPECT_TRUE(server_.requests("GET", "/agent/v1/plan").empty());
}

TEST_F(HubFollowing, ARefusedWaitPausesTheLongPollUntilAStop) {
  struct Case {
    const char* name;
    Answer wait;
    std::string event;
    std::string level;
  };
  const std::vector<Case> cases = {
      {"forbidden", Answer::error(403, "AUTH_FORBIDDEN", "not for this hub"), "agent.refused", "warning"},
      {"invalid", Answer::error(400, "VALIDATION_FAILED", "plan_revision is not a number"), "agent.refused", "warning"},
      // Not the server's switch-off: that one carries the code NOT_FOUND.
      {"404 without a code", Answer::text(404, "<html>Not Found</html>", "text/html"), "agent.refused", "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    server_.clear_requests();
    enrol_on_disk();
    server_.on("GET", "/agent/v1/wait", c.wait);
    auto hub = start();
    ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0"));
    // The refusal is logged once its answer is read, after the server has seen the wait.
    hub->printed(c.event);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(server_.requests("GET", "/agent/v1/wait").size(), 1u) << "the long-poll did not pause";
    const auto ended = stop(*hub);

    const auto said = events(ended.out, c.event);
    ASSERT_EQ(said.size(), 1u) << ended.out;
    EXPECT_EQ(said[0]["level"], c.level);
    if (c.event == "agent.refused") {
      EXPECT_EQ(said[0]["retry_in_s"], 300);
    }
    EXPECT_TRUE(events(ended.out, "agent.agents_off").empty());
    EXPECT_TRUE(stored_fact(state(), "agents_off").is_null());
    // No order waits, so none is claimed.
    for (const auto& request : server_.requests()) {
      EXPECT_FALSE(request.path.starts_with("/agent/v1/orders")) << request.target;
    }
  }
}

TEST_F(HubFollowing, WaitingOrdersAreClaimedUntilNoneWaitsThenTheLongPollGoesOn) {
  enrol_on_disk();
  TimedWaits waits({answered_wait(0, true), Answer::stalled()});
  server_.on("GET", "/agent/v1/wait", waits.responder());
  server_.on("POST", "/agent/v1/orders/claim", Answer::json({{"order", nullptr}}));
  auto hub = start();
  ASSERT_TRUE(eventually([&] { return waits.count() == 2; })) << waits.count();
  const auto ended = stop(*hub);
  EXPECT_EQ(server_.requests("POST", "/agent/v1/orders/claim").size(), 1u);
  EXPECT_TRUE(events(ended.out, "agent.orders_waiting").empty()) << ended.out;
}

TEST_F(HubFollowing, HubsSwitchedOffPauseServingAcrossARestartUntilAWaitIsAnswered) {
  enrol_on_disk();
  const Answer switched_off = Answer::error(404, "NOT_FOUND", "Not Found");
  {
    TimedWaits waits({switched_off, answered_wait(0), Answer::stalled()});
    server_.on("GET", "/agent/v1/wait", waits.responder());
    auto hub = start();
    ASSERT_TRUE(eventually([&] { return waits.count() >= 1; }));
    ASSERT_TRUE(eventually([&] { return stored_fact(state(), "agents_off") == true; }));
    ASSERT_TRUE(eventually([&] { return waits.count() == 3; })) << "the switched-off hub never asked again";
    ASSERT_TRUE(eventually([&] { return stored_fact(state(), "agents_off").is_null(); }));
    const auto ended = stop(*hub);
    EXPECT_GE(waits.gap_s(0), 3.7) << "asked again before the first pause (5 s less a quarter at the least)";
    const auto off = events(ended.out, "agent.agents_off");
    ASSERT_EQ(off.size(), 1u) << ended.out;
    EXPECT_EQ(off[0]["level"], "warning");
    EXPECT_THAT(off[0]["error"].get<std::string>(), HasSubstr("NOT_FOUND"));
    EXPECT_EQ(events(ended.out, "agent.agents_on").size(), 1u) << ended.out;
  }

  // Stopped while switched off, the hub starts paused and serves again at the first answered wait.
  server_.on("GET", "/agent/v1/wait", switched_off);
  server_.clear_requests();
  {
    auto hub = start();
    ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0"));
    ASSERT_TRUE(eventually([&] { return stored_fact(state(), "agents_off") == true; }));
    stop(*hub);
  }
  server_.on("GET", "/agent/v1/wait", std::vector<Answer>{answered_wait(0), Answer::stalled()});
  server_.clear_requests();
  auto hub = start();
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0"));
  ASSERT_TRUE(eventually([&] { return server_.requests("GET", "/agent/v1/wait").size() == 2; }));
  const auto ended = stop(*hub);
  EXPECT_TRUE(stored_fact(state(), "agents_off").is_null());
  const auto off = events(ended.out, "agent.agents_off");
  ASSERT_EQ(off.size(), 1u) << ended.out;
  EXPECT_FALSE(off[0].contains("error")) << "the start-up line has no refusal to quote";
  EXPECT_EQ(events(ended.out, "agent.agents_on").size(), 1u) << ended.out;
}

TEST_F(HubFollowing, ACredentialThirtyDaysOldIsRotatedAfterAnAnsweredWaitAndTheNewOneIsKept) {
  enrol_on_disk(TOKEN, std::chrono::hours(24 * 31));
  server_.on("POST", "/agent/v1/rotate", Answer::json({{"token", ROTATED_TOKEN}}));
  server_.on("GET", "/agent/v1/wait", answered_wait(0).after(0.2));
  const auto with_rotated_token = [&] {
    std::size_t count = 0;
    for (const auto& request : server_.requests("GET", "/agent/v1/wait")) {
      if (request.header("Authorization") == "Bearer " + ROTATED_TOKEN) ++count;
    }
    return count;
  };
  {
    auto hub = start();
    ASSERT_TRUE(eventually([&] { return with_rotated_token() >= 2; })) << "later waits never carried the new token";
    const auto ended = stop(*hub);

    const auto requests = server_.requests();
    const auto rotation = std::find_if(requests.begin(), requests.end(),
                                       [](const RecordedRequest& r) { return r.path == "/agent/v1/rotate"; });
    ASSERT_NE(rotation, requests.end());
    EXPECT_EQ(rotation->header("Authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(server_.requests("POST", "/agent/v1/rotate").size(), 1u);
    // Rotated after the first answered wait, and every wait after it carries the new token.
    const auto first_wait = std::find_if(requests.begin(), requests.end(),
                                         [](const RecordedRequest& r) { return r.path == "/agent/v1/wait"; });
    EXPECT_LT(first_wait, rotation);
    for (auto it = std::next(rotation); it != requests.end(); ++it) {
      if (it->path != "/agent/v1/wait") continue;
      EXPECT_EQ(it->header("Authorization"), "Bearer " + ROTATED_TOKEN) << it->target;
    }
    const auto rotated = events(ended.out, "agent.rotated");
    ASSERT_EQ(rotated.size(), 1u) << ended.out;
    EXPECT_EQ(rotated[0]["prefix"], ROTATED_TOKEN.substr(0, 12));
    EXPECT_EQ(ended.out.find(ROTATED_TOKEN), std::string::npos) << "the token never reaches a log line";

    const auto stored = halvane_agent::credential::read_credential(state());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->authorization(), "Bearer " + ROTATED_TOKEN);
    EXPECT_EQ(stored->home_id().text(), halvane::test::HOME_ID);
    EXPECT_LT(std::chrono::system_clock::now() - stored->issued_at(), std::chrono::minutes(1));
  }

  // Started again with the credential it wrote, now fresh, the hub serves on without rotating.
  server_.clear_requests();
  auto hub = start();
  ASSERT_TRUE(eventually([&] { return with_rotated_token() >= 3; }));
  const auto ended = stop(*hub);
  EXPECT_TRUE(server_.requests("POST", "/agent/v1/rotate").empty());
  EXPECT_TRUE(events(ended.out, "agent.rotated").empty());
}

}  // namespace
