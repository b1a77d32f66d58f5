// The built hub claiming itself while the administrator types a code at `enrol` beside it: the service stops
// claiming and serves the home that `enrol` stored, without waiting for its claim to end; an `enrol` whose code is
// answered once the claim has kept its own credential keeps nothing and leaves the serving hub's plans and
// credential alone; and an `enrol` refused while the hub claims leaves the store the hub has open.
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using halvane::test::events;
using halvane::test::TOKEN;

class ClaimingHub : public halvane::test::ServingHub {
 protected:
  // The claim's first round, with nothing typed yet: the poll as `poll` answers it.
  void offer_claim(const std::string& claim_id, halvane::test::Responder poll) {
    server_.on("POST", "/agent/v1/claims",
               Answer::json({{"claim_id", claim_id},
                             {"code", "K7Q2-9XJD"},
                             {"expires_at", "2099-01-01T00:00:00Z"},
                             {"poll_after_s", 30},
                             {"accepts", Json::array()}}));
    server_.on("GET", "/agent/v1/claims/" + claim_id, std::move(poll));
  }
  // `enrol` typed at the same state directory, its code spent at `server`. The code comes through a pipe of its
  // own, so that it is read while the test waits on other things.
  std::unique_ptr<halvane::test::Hub> start_enrol(const halvane::test::FakeAgentServer& server) const {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_SERVER"] = server.url();
    return std::make_unique<halvane::test::Hub>(halvane::test::HubOptions{
        .args = {"-c", "printf 'ABCD-1234\\n' | exec \"$0\" enrol --code-stdin",
                 halvane::test::hub_program().string()},
        .env = environment,
        .program = "/bin/sh",
        .cwd = dir_.path()});
  }
};

// An answer the fake server gives only once the test lets it go. The server's one thread waits in the responder,
// so it serves one process alone; the answer goes out at the latest when this is destroyed (declared after the
// server, it is destroyed first).
class HeldAnswer {
 public:
  halvane::test::Responder until_released(Answer answer) const {
    return [state = state_, answer](const halvane::test::RecordedRequest&) {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->released; });
      return answer;
    };
  }
  void release() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  HeldAnswer() = default;
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
  ~HeldAnswer() { release(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The revisions of the plans the hub holds as acknowledged, and its enrolment, read with the store opened beside it.
std::pair<std::vector<std::int64_t>, std::string> held_plans(const fs::path& state) {
  std::vector<std::int64_t> revisions;
  std::string enrolment;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state / "agent.sqlite3");
    for (const auto& plan : co_await store.acknowledged_heads()) revisions.push_back(plan.revision);
    enrolment = store.enrolment();
    co_await store.close();
  });
  return {revisions, enrolment};
}

TEST_F(ClaimingHub, TakesUpACredentialEnrolledBesideItWithinOneClaimRound) {
  const std::string claim_id = "0b5d2f7e-1c3a-4e6b-9d8f-7a6b5c4d3e2f";
  const std::string poll = "/agent/v1/claims/" + claim_id;
  // Nobody types the claim's code: the server holds the poll as it holds a wait.
  offer_claim(claim_id, [](const halvane::test::RecordedRequest&) { return Answer::stalled(); });
  server_.on("POST", "/agent/v1/enrol", halvane::test::enrolled_answer());
  server_.on("GET", "/agent/v1/wait", Answer::stalled());
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));

  auto hub = start();
  ASSERT_TRUE(halvane::test::eventually([&] { return !server_.requests("GET", poll).empty(); }));
  const auto enrolment = halvane::test::run_hub(
      {.args = {"enrol", "--code-stdin"}, .env = env(), .input = "ABCD-1234\n", .cwd = dir_.path()});
  ASSERT_EQ(enrolment.status, 0) << describe(enrolment);
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0")) << "the claiming hub never served the enrolled home";

  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_EQ(ended.status, 0) << describe(ended);
  // Within the first claim's poll: no second claim, and the claim's own enrolment never happened.
  EXPECT_EQ(server_.requests("POST", "/agent/v1/claims").size(), 1u);
  EXPECT_EQ(server_.requests("GET", poll).size(), 1u);
  EXPECT_EQ(server_.requests("POST", "/agent/v1/enrol").size(), 1u);
  const auto waits = server_.requests("GET", "/agent/v1/wait");
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits[0].header("Authorization"), "Bearer " + TOKEN);
  const auto found = events(ended.out, "agent.credential_found");
  ASSERT_EQ(found.size(), 1u) << ended.out;
  EXPECT_EQ(found[0]["prefix"], TOKEN.substr(0, 12));
  EXPECT_TRUE(events(ended.out, "agent.claimed").empty());
  EXPECT_FALSE(fs::exists(state() / "claim")) << "a code no longer claimable is not shown by status";
  EXPECT_EQ(ended.out.find(TOKEN), std::string::npos) << "the token never reaches a log line";
}

// `enrol` and the claiming service both spend a code: the claim keeps its credential and serves (its plan taken and
// acknowledged) before `enrol`'s code is answered. `enrol` then finds the hub enrolled and keeps nothing: the plan
// the hub serves stays, and so does the credential it calls the server with.
TEST_F(ClaimingHub, AnEnrolAnsweredAfterTheClaimKeptItsCredentialLeavesTheServingHubAlone) {
  if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
  const std::string claim_id = "4c1d2e3f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  offer_claim(claim_id, [](const halvane::test::RecordedRequest&) {
    return Answer::json({{"state", "claimed"}, {"enrol_code", "ENROL-7788"}});
  });
  server_.on("POST", "/agent/v1/enrol", halvane::test::enrolled_answer());
  server_.on("GET", "/agent/v1/wait", [](const halvane::test::RecordedRequest& request) {
    return request.query == "plan_revision=5" ? Answer::stalled() : halvane::test::answered_wait(5);
  });
  const std::string sound = "the plan's one sound";
  server_.on("GET", "/media/a1.mp3", Answer::text(200, sound, "audio/mpeg"));
  serve_signed_plan(5, halvane::test::plan_with_served_sound(server_, sound), halvane::test::wall_now(),
                    halvane::test::wall_now());
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  // `enrol`'s code is spent at a server of its own, whose answer the test holds.
  const std::string typed_token = "hv_ag_" + std::string(64, 'c');
  halvane::test::FakeAgentServer enrol_server;
  HeldAnswer held;
  enrol_server.on("POST", "/agent/v1/enrol",
                  held.until_released(Answer::json({{"token", typed_token},
                                                    {"home_id", halvane::test::HOME_ID},
                                                    {"home_name", "Maple House"},
                                                    {"accepts", Json::array()}})));

  auto enrol = start_enrol(enrol_server);
  ASSERT_TRUE(enrol_server.wait_for_requests(1)) << describe(enrol->wait());
  auto hub = start();
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=5")) << "the claimed hub never took its plan";
  ASSERT_EQ(held_plans(state()).first, std::vector<std::int64_t>{5});

  held.release();
  const auto enrolled = enrol->wait();
  EXPECT_EQ(enrolled.status, 1) << describe(enrolled);
  EXPECT_THAT(enrolled.err, testing::HasSubstr("This hub is already enrolled for Maple House (" + TOKEN.substr(0, 12)));
  const auto stored = halvane_agent::credential::read_credential(state());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->prefix(), TOKEN.substr(0, 12)) << "the serving hub's credential was replaced";
  EXPECT_EQ(held_plans(state()), std::make_pair(std::vector<std::int64_t>{5}, TOKEN.substr(0, 12)))
      << "the serving hub's plan went";

  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  EXPECT_EQ(ended.status, 0) << describe(ended);
  EXPECT_EQ(events(ended.out, "agent.claimed").size(), 1u) << describe(ended);
  EXPECT_TRUE(events(ended.out, "agent.credential_reloaded").empty()) << describe(ended);
}

// `enrol` made the store, a claiming service opened it beside it, and then `enrol`'s code is refused: the store the
// service has open stays on disk, and the enrolment its claim then keeps there is the one it serves after a restart.
TEST_F(ClaimingHub, AnEnrolRefusedWhileTheHubClaimsLeavesTheStoreTheHubHasOpen) {
  const std::string claim_id = "5d2e3f4a-6b7c-4d8e-9f0a-1b2c3d4e5f60";
  HeldAnswer poll;
  offer_claim(claim_id, poll.until_released(Answer::json({{"state", "claimed"}, {"enrol_code", "ENROL-7788"}})));
  server_.on("POST", "/agent/v1/enrol", halvane::test::enrolled_answer());
  server_.on("GET", "/agent/v1/wait", Answer::stalled());
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  halvane::test::FakeAgentServer enrol_server;
  HeldAnswer refusal;
  enrol_server.on("POST", "/agent/v1/enrol",
                  refusal.until_released(Answer::error(400, "AGENT_CODE_INVALID", "the code is not valid")));

  auto enrol = start_enrol(enrol_server);
  ASSERT_TRUE(enrol_server.wait_for_requests(1)) << describe(enrol->wait());
  auto hub = start();
  // The claim's poll is held: the hub has its store open and waits for the owner.
  ASSERT_TRUE(halvane::test::eventually([&] { return !server_.requests("GET", "/agent/v1/claims/" + claim_id).empty(); }))
      << "the hub never polled its claim";
  refusal.release();
  const auto refused = enrol->wait();
  ASSERT_EQ(refused.status, 1) << describe(refused);
  EXPECT_THAT(refused.err, testing::StartsWith("Not enrolled: "));
  EXPECT_TRUE(fs::exists(state() / "agent.sqlite3")) << "the store the claiming hub has open was removed";

  poll.release();
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0")) << "the claimed hub never served";
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_EQ(ended.status, 0) << describe(ended);
  EXPECT_EQ(halvane::test::stored_fact(state(), "enrolment"), TOKEN.substr(0, 12))
      << "the claim's enrolment went to a store nobody opens again";
}

}  // namespace
