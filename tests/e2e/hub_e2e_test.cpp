// The built hub serving an enrolled home against the fake agent server: the long-poll with the hub's token and
// User-Agent, a signed plan taken, kept and acknowledged, a stop during a held wait, a credential rotated beside the
// service, and a revoked credential after which the hub idles until it is stopped. The Windows hub under wine answers
// its command line here too, its arguments read in UTF-8.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane_agent/store.h"
#include "halvane_agent/store/sqlite.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/supervisor_fakes.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::test::RecordedRequest;
using testing::StartsWith;

using halvane::test::answered_wait;
using halvane::test::events;
using halvane::test::locked;
using halvane::test::plan_with_served_sound;
using halvane::test::ROTATED_TOKEN;
using halvane::test::stored_fact;
using halvane::test::TOKEN;

// The tests script the fake server's answers before they start the hub as a process of its own,
// because it calls as soon as it serves. They then wait for a sign of progress, such as a recorded
// request, a stored fact or a printed event, before they send a signal or read a result. The
// verdict comes from three sides: the requests the server recorded, the events and text the hub
// printed with its exit status, and what is left in the state directory. Since the request list
// and that directory outlive a hub process, a test that starts a second hub clears what would blur
// its counts.
class ServingHub : public halvane::test::ServingHub {};

TEST_F(ServingHub, FollowsTheServerKeepsASignedPlanAndStopsDuringAHeldWait) {
  const std::string sound(2048, 'S');
  server_.on("GET", "/media/a1.mp3", Answer::text(200, sound, "audio/mpeg"));
  server_.on("GET", "/agent/v1/wait", std::vector<Answer>{answered_wait(5), Answer::stalled()});
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  serve_signed_plan(5, plan_with_served_sound(server_, sound), halvane::time::parse_instant("2025-03-01T08:00:00Z"),
                    halvane::time::parse_instant("2025-03-01T09:01:00Z"));

  // Both signals must lead to the same orderly stop. Each pass begins with no recorded requests
  // and no state, because the counts below are exact and a plan kept as revision 5 by the first
  // pass could make the second hub open with plan_revision=5 instead of 0.
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop_signal);
    server_.clear_requests();
    fs::remove_all(state());
    enrol_on_disk();
    // Set again for every pass so that the second hub, too, is first told of revision 5 and then
    // held.
    server_.on("GET", "/agent/v1/wait", std::vector<Answer>{answered_wait(5), Answer::stalled()});
    auto hub = start();
    // The wait for 0 is answered with 5, the plan is fetched, and the next wait names 5. That wait
    // stalls, so once it is seen the hub is inside a held call, which is where the stop has to
    // reach it.
    ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=5")) << "the hub never held its second wait";
    // The beat is not ordered against the waits, so it is waited for as well; a stop sent too
    // early could leave the count of beats below at 0.
    ASSERT_TRUE(halvane::test::eventually([&] { return !server_.requests("POST", "/agent/v1/status").empty(); }));

    const auto ended = stop_within(*hub, std::chrono::seconds(2), {}, stop_signal);

    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    const auto waits = server_.requests("GET", "/agent/v1/wait");
    // One answered wait and one held: a third would mean the hub asked again while stopping. The
    // assertion also guards the index on the next line.
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].target, "/agent/v1/wait?plan_revision=0");
    // The first beat, sent as serving starts, says what the hub is and nothing the server has not accepted.
    const auto beats = server_.requests("POST", "/agent/v1/status");
    ASSERT_EQ(beats.size(), 1u);
    const Json beat = beats[0].json();
    EXPECT_EQ(beat["platform"], halvane::test::windows_hub() ? "windows" : "linux");
    EXPECT_TRUE(beat.contains("agent_version"));
    EXPECT_FALSE(beat.contains("capabilities"));
    EXPECT_FALSE(beat.contains("error"));
    for (const RecordedRequest& request : requests) {
      // The token goes with the protocol's calls only, never with a sound's signed URL.
      const bool protocol = request.path.starts_with("/agent/v1/");
      // A missing header reads as nullopt, so for the sound this demands that no Authorization
      // header was sent at all, which an empty one would not satisfy.
      EXPECT_EQ(request.header("Authorization"), protocol ? std::optional("Bearer " + TOKEN) : std::nullopt)
          << request.target;
      // A request without the header becomes an empty string here and fails the match, instead of
      // reading an empty optional.
      EXPECT_THAT(request.header("User-Agent").value_or(""), StartsWith("halvane-agent/")) << request.target;
    }
    // This holds with or without the built-in key: a plan the hub does not trust is still fetched
    // once, and not again for the same revision.
    EXPECT_EQ(server_.requests("GET", "/agent/v1/plan").size(), 1u);
    // The plan is acknowledged once its sound is fetched and checked.
    const auto acks = server_.requests("POST", "/agent/v1/plan/ack");
    if (HALVANE_TEST_KEY_BUILT_IN) {
      ASSERT_EQ(acks.size(), 1u) << ended.out;
      EXPECT_EQ(acks[0].json()["revision"], 5);
    } else {
      EXPECT_TRUE(acks.empty()) << "an untrusted plan is never acknowledged";
    }

    const auto started = events(ended.out, "agent.started");
    ASSERT_EQ(started.size(), 1u) << ended.out;
    // The log names a credential by its first 12 characters, as in hv_ag_aaaaaa: six for the fixed
    // start and six of the token's own.
    EXPECT_EQ(started[0]["prefix"], TOKEN.substr(0, 12));
    EXPECT_EQ(started[0]["home_id"], halvane::test::HOME_ID);
    EXPECT_EQ(events(ended.out, "agent.stopped").size(), 1u);
    EXPECT_EQ(ended.out.find(TOKEN), std::string::npos) << "the token never reaches a log line";

    // Declared outside the coroutine, which returns nothing, so that the plan read there is still
    // at hand for the checks. The hub has ended by now, so this shows what lasted on disk.
    std::optional<halvane_agent::store::HeldPlan> held;
    halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
      auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
      held = co_await store.latest_plan();
      // Closed before the pass ends, because the next one deletes the directory that holds this
      // database.
      co_await store.close();
    });
    if (HALVANE_TEST_KEY_BUILT_IN) {
      ASSERT_TRUE(held);
      EXPECT_EQ(held->revision, 5);
      EXPECT_TRUE(fs::exists(state() / "audio")) << "the sound is kept in the state directory";
    } else {
      EXPECT_FALSE(held) << "a hub without the server's key trusts no plan";
    }
  }
}

TEST_F(ServingHub, AdoptsACredentialRotatedBesideIt) {
  enrol_on_disk();
  // Set by one route's handler and read by another's; being atomic, it needs no lock even if the
  // two run on different threads.
  std::atomic<bool> rotated{false};
  server_.on("POST", "/agent/v1/rotate", [&](const RecordedRequest&) {
    // The old token is refused from here on, before the rotate command has its answer and can
    // store the new one. The service may therefore meet a 401 while the old credential is still on
    // disk, and must look for a new one before it takes the refusal as final.
    rotated = true;
    return Answer::json({{"token", ROTATED_TOKEN}});
  });
  // Short held waits; once the token is rotated the old one is refused.
  server_.on("GET", "/agent/v1/wait", [&](const RecordedRequest& request) {
    if (rotated && request.header("Authorization") == "Bearer " + TOKEN) {
      return Answer::error(401, "AGENT_TOKEN_INVALID", "this token is not known");
    }
    return answered_wait(0).after(0.3);
  });
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  auto hub = start();
  // The service has to be polling with the old token first; otherwise it might simply start with
  // the new one and the reload would go untested.
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0"));

  // A second hub process with the same environment, and so the same state directory, rotates the
  // credential while the service keeps running.
  const auto rotation = halvane::test::run_hub({.args = {"rotate"}, .env = env(), .cwd = dir_.path()});
  ASSERT_EQ(rotation.status, 0) << describe(rotation);
  ASSERT_TRUE(halvane::test::eventually([&] {
    for (const auto& request : server_.requests("GET", "/agent/v1/wait")) {
      if (request.header("Authorization") == "Bearer " + ROTATED_TOKEN) return true;
    }
    return false;
  })) << "the service never took the rotated token";

  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_EQ(ended.status, 0) << describe(ended);
  const auto reloaded = events(ended.out, "agent.credential_reloaded");
  ASSERT_FALSE(reloaded.empty()) << ended.out;
  EXPECT_EQ(reloaded[0]["prefix"], ROTATED_TOKEN.substr(0, 12));
  // The 401 met during the rotation must not be taken for a revocation.
  EXPECT_TRUE(events(ended.out, "agent.revoked").empty());
}

TEST_F(ServingHub, RevokedCredentialEndsServingAndTheHubIdlesAcrossRestarts) {
  enrol_on_disk();
  server_.on("GET", "/agent/v1/wait", Answer::error(401, "AGENT_TOKEN_INVALID", "this token is not known"));
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  auto hub = start();
  // About five seconds of looking for a credential stored beside the service, then the end of serving.
  ASSERT_TRUE(halvane::test::eventually([&] { return stored_fact(state(), "revoked") == TOKEN.substr(0, 12); },
                                        std::chrono::seconds(15)));
  // The mark is stored before the line is logged and serving ends.
  hub->printed("agent.revoked");
  // Counted only after the event is printed, when serving is over. The total covers every route,
  // so a late beat would show up in the second count as much as a late wait.
  const auto calls = server_.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server_.requests().size(), calls) << "an idle hub calls the server no more";
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_EQ(ended.status, 0) << describe(ended);
  const auto revoked = events(ended.out, "agent.revoked");
  ASSERT_EQ(revoked.size(), 1u) << ended.out;
  EXPECT_EQ(revoked[0]["prefix"], TOKEN.substr(0, 12));
  EXPECT_EQ(revoked[0]["level"], "warning");

  // Started again, it idles at once without a call.
  server_.clear_requests();
  // Nothing is enrolled anew: the hub finds the same credential beside the stored mark, whose 12
  // characters match that credential's prefix.
  auto again = start();
  // An idle hub sends no request to wait for, so the held lock is the proof that it is up. Without
  // this step the empty request list below could merely mean that the process had not got going.
  ASSERT_TRUE(halvane::test::eventually([&] { return locked(state() / "hub.lock"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  again->signal(SIGTERM);
  const auto idle = again->wait();
  EXPECT_EQ(idle.status, 0) << describe(idle);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(events(idle.out, "agent.revoked").size(), 1u) << idle.out;
}

TEST_F(ServingHub, AStoreOfANewerHubStopsTheStartBeforeAnyCall) {
  enrol_on_disk();
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    // Opening and closing the store first leaves a real database on disk, so that the version
    // number is the only thing wrong with it.
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    co_await store.close();
  });
  // SQLite keeps user_version in the database file itself, and the hub's message quotes it back as
  // schema 99. The raw connection is a temporary, gone at the end of this statement and before the
  // hub opens the file.
  halvane_agent::store::sqlite::Connection::open((state() / "agent.sqlite3").string())
      .exec("PRAGMA user_version = 99;");
  const auto result = halvane::test::run_hub({.args = {"run"}, .env = env(), .cwd = dir_.path()});
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_THAT(result.err, testing::HasSubstr("was written by a newer hub (schema 99)"));
  EXPECT_TRUE(events(result.out, "agent.started").empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServingHub, ClaimsAnUnenrolledHubKeepsItsCredentialAndServes) {
  const std::string claim_id = "0b5d2f7e-1c3a-4e6b-9d8f-7a6b5c4d3e2f";
  // The steps run from claim to poll to enrolment to the first wait. A poll interval of 0.05 s
  // keeps the test short, and the far expiry keeps the code from lapsing during it.
  server_.on("POST", "/agent/v1/claims",
             Answer::json({{"claim_id", claim_id},
                           {"code", "K7Q2-9XJD"},
                           {"expires_at", "2099-01-01T00:00:00Z"},
                           {"poll_after_s", 0.05},
                           {"accepts", Json::array()}}));
  server_.on("GET", "/agent/v1/claims/" + claim_id, Answer::json({{"state", "claimed"}, {"enrol_code", "ENROL-1"}}));
  server_.on("POST", "/agent/v1/enrol", halvane::test::enrolled_answer());
  server_.on("GET", "/agent/v1/wait", Answer::stalled());
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  // An earlier enrolment's facts go with the new one.
  fs::create_directories(state());
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    // This mark names a prefix other than that of the token about to be issued. The last check of
    // the test expects it gone, so enrolling has to clear it and not just leave it unmatched.
    co_await store.set("revoked", Json("hv_ag_999999"));
    co_await store.close();
  });

  auto hub = start();
  ASSERT_TRUE(requested("/agent/v1/wait?plan_revision=0")) << "the claimed hub never served";
  EXPECT_TRUE(fs::exists(state() / "credential"));
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_EQ(ended.status, 0) << describe(ended);
  // Compared whole, so anything further on the error stream, such as a warning, fails the test.
  EXPECT_EQ(ended.err,
            "This hub is not enrolled: asking the server for a claim code. To type a code instead, run "
            "`halvane-hub enrol`.\n");
  EXPECT_THAT(ended.out, testing::HasSubstr("This hub's claim code: K7Q2-9XJD"));
  EXPECT_THAT(ended.out, testing::HasSubstr("\nEnrolled: this hub now serves Maple House (hv_ag_aaaaaa\u2026).\n"));
  const auto waits = server_.requests("GET", "/agent/v1/wait");
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits[0].header("Authorization"), "Bearer " + TOKEN);
  EXPECT_TRUE(stored_fact(state(), "revoked").is_null());
}

TEST_F(ServingHub, AStopWhileClaimingEndsTheCommandWithoutServing) {
  // The claim is never answered, so the signal arrives while the hub is waiting for its code.
  server_.on("POST", "/agent/v1/claims", Answer::stalled());
  auto hub = start();
  ASSERT_TRUE(requested("/agent/v1/claims"));
  hub->signal(SIGTERM);
  const auto ended = hub->wait(std::chrono::seconds(5));
  EXPECT_EQ(ended.status, 0) << describe(ended);
  EXPECT_FALSE(fs::exists(state() / "credential"));
  EXPECT_TRUE(server_.requests("GET", "/agent/v1/wait").empty());
}

TEST_F(ServingHub, OnWindowsTheCommandLineGivesTheVersionTheStartupBlockAndTheStatus) {
  if (!halvane::test::windows_hub()) GTEST_SKIP() << "the Windows hub's own command-line steps";
  const auto version = halvane::test::run_hub({.args = {"--version"}, .env = env(), .cwd = dir_.path()});
  EXPECT_EQ(version.status, 0) << describe(version);
  // The pattern has to match the entire output, which allows one line and nothing after it.
  EXPECT_THAT(version.out, testing::MatchesRegex("halvane-hub [^\n]+\n"));
  EXPECT_EQ(version.err, "");

  // An argument reaches the hub in UTF-8 whatever the system's code page, so a letter that code page lacks comes
  // back whole when the unknown command is quoted.
  const auto unknown = halvane::test::run_hub({.args = {"\u015ftatus"}, .env = env(), .cwd = dir_.path()});
  EXPECT_EQ(unknown.status, 2) << describe(unknown);
  EXPECT_THAT(unknown.err, testing::HasSubstr("invalid choice: '\u015ftatus'"));

  // A changed copy, so the later runs that call env() still get a valid configuration.
  halvane::test::Environment wrong = env();
  wrong["HALVANE_AGENT_MEDIA_PORT"] = "0";
  const auto refused = halvane::test::run_hub({.args = {"run"}, .env = wrong, .cwd = dir_.path()});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("halvane-hub: configuration invalid - 1 problem(s), not starting\n"
                                      "\n"
                                      "  name:    HALVANE_AGENT_MEDIA_PORT\n"));
  // Checked before enrol_on_disk below, which creates the directory itself and would make this
  // meaningless.
  EXPECT_FALSE(fs::exists(state())) << "a hub that does not start makes no state";

  enrol_on_disk();
  // Open to the service's account alone, as the installer leaves it (wine reads the folder's mode as its access
  // list); a folder open to others would be reported first.
  fs::permissions(state(), fs::perms::owner_all);
  const auto status = halvane::test::run_hub({.args = {"status"}, .env = env(), .cwd = dir_.path()});
  EXPECT_EQ(status.status, 0) << describe(status);
  // The match stops after "issued " because what follows depends on when the test runs.
  EXPECT_THAT(status.out, StartsWith("Home:            Maple House (" + std::string(halvane::test::HOME_ID) +
                                     ")\nCredential:      " + TOKEN.substr(0, 12) + "\u2026 issued "));
  EXPECT_THAT(status.out, testing::HasSubstr("\nServer:          " + server_.url() + "\n"));
  EXPECT_TRUE(fs::exists(state() / "agent.sqlite3"));
  // The list is not cleared in this test, so this also covers the version, the unknown command and
  // the refused start.
  EXPECT_TRUE(server_.requests().empty()) << "status asks the server nothing";
}

}  // namespace
