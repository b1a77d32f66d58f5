// The built hub claiming itself while the administrator types a code at `enrol` beside it: the service stops
// claiming and serves the home that `enrol` stored, without waiting for its claim to end.
#include <signal.h>

#include <gtest/gtest.h>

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

class ClaimingHub : public halvane::test::ServingHub {};

TEST_F(ClaimingHub, TakesUpACredentialEnrolledBesideItWithinOneClaimRound) {
  const std::string claim_id = "0b5d2f7e-1c3a-4e6b-9d8f-7a6b5c4d3e2f";
  const std::string poll = "/agent/v1/claims/" + claim_id;
  server_.on("POST", "/agent/v1/claims",
             Answer::json({{"claim_id", claim_id},
                           {"code", "K7Q2-9XJD"},
                           {"expires_at", "2099-01-01T00:00:00Z"},
                           {"poll_after_s", 30},
                           {"accepts", Json::array()}}));
  // Nobody types the claim's code: the server holds the poll as it holds a wait.
  server_.on("GET", poll, Answer::stalled());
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

}  // namespace
