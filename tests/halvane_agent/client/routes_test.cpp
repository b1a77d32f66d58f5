// Each route of the agent protocol against the fake server: the request as it goes out, and how the answer is
// read, including what makes an answer not the protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/json/document.h"
#include "halvane/signing.h"
#include "halvane_agent/client.h"
#include "halvane_agent/version.h"
#include "support/async_test.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"
#include "support/log_capture.h"
#include "support/test_signing.h"

namespace halvane_agent::client {
namespace {

namespace async = halvane::async;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::time::parse_instant;

const std::string ROUTES_TOKEN_A = "hv_ag_" + std::string(64, 'a');
const std::string ROUTES_TOKEN_B = "hv_ag_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
using halvane::test::HOME_UUID;
// Given in capitals while CLAIM_PATH has it in small letters, so a path must be built from the
// parsed id and not from the text it was read from.
const Uuid CLAIM = *Uuid::parse("ABCDEF01-2345-6789-ABCD-EF0123456789");
const std::string CLAIM_PATH = "/agent/v1/claims/abcdef01-2345-6789-abcd-ef0123456789";
// A list of pairs and not a map: request bodies are compared as text, so these must go out in this
// order, after the call's own keys.
const Facts FACTS = {{"platform", "linux"}, {"agent_version", "1.2.3"}, {"hostname", "pi"}};

CredentialPtr routes_credential_with(const std::string& token) {
  return std::make_shared<const credential::Credential>(token, HOME_UUID, "Home",
                                                        parse_instant("2026-01-01T00:00:00Z"));
}

// The path comes without its query: a spoilt answer to /agent/v1/wait?plan_revision=3 is reported
// as "GET /agent/v1/wait answered ...".
std::string not_protocol(const std::string& method, const std::string& path) {
  return method + " " + path + " answered something that is not the hub protocol";
}

// Gives a test one server, one client that already holds ROUTES_TOKEN_A, and a loop for its
// coroutines. A test sets an answer with server.on, runs the call to its end, then looks at the
// result and at the requests the server recorded.
class ClientRoutesTest : public testing::Test {
 protected:
  ClientRoutesTest() : client(server.url(), routes_credential_with(ROUTES_TOKEN_A)) {}
  // Closing is a coroutine, so it is run here, while the loop and the server still exist; the
  // members go only after this body, the client first.
  ~ClientRoutesTest() override { run(client.aclose()); }

  // The text of the failure a call ends with ("" when it succeeds).
  template <class T>
  std::string failure(async::Awaitable<T> work) {
    try {
      run(std::move(work));
    } catch (const AgentClientError& error) {
      // Puts the class in front of the text, as in "RefusedError: POST ...", so one comparison
      // covers both. Exceptions of other types are not caught here and fail the test.
      return std::string(error.kind()) + ": " + error.what();
    }
    return "";
  }

  // The order of these four matters: run is built on the loop, and the client's constructor takes
  // the server's url, so both must come after what they use.
  halvane::async::Loop loop;
  halvane::test::RunOn run{loop};
  FakeAgentServer server;
  Client client;
};

// ---- enrolment and claims -------------------------------------------------------------------------------------------
TEST_F(ClientRoutesTest, EnrolSpendsTheCodeWithoutTheTokenAndHoldsTheNewCredential) {
  // Made without a credential, so what it holds after the call can only have come from the enrol
  // answer. The fixture closes only its own client, hence the aclose at the end of the test.
  Client fresh(server.url());
  server.on("POST", "/agent/v1/enrol",
            Answer::json({{"token", ROUTES_TOKEN_B},
                          {"home_id", "5F0C1A2B3C4D4E5F8A9B0C1D2E3F4A5B"},
                          {"home_name", "Caf\u00e9"},
                          {"accepts", {"installation_id", 5, nullptr, "capabilities", "installation_id"}}}));
  CredentialPtr held = run(fresh.enrol("AB-12", FACTS));
  // The record returned is the very one held. Its home id is read from capitals without hyphens,
  // and its prefix is the token's first 12 characters, here hv_ag_012345.
  EXPECT_EQ(fresh.credential(), held);
  EXPECT_EQ(held->prefix(), ROUTES_TOKEN_B.substr(0, 12));
  EXPECT_EQ(held->home_id(), HOME_UUID);
  EXPECT_EQ(held->home_name(), "Caf\u00e9");
  // Of the five entries sent, 5 and null are dropped because they are not texts, and the repeated
  // installation_id counts once. Stray entries do not spoil the answer.
  EXPECT_EQ(fresh.accepts(), (Accepts{"capabilities", "installation_id"}));
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/agent/v1/enrol");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"code":"AB-12","platform":"linux","agent_version":"1.2.3","hostname":"pi"})");

  // An answer without accepts empties them.
  server.on("POST", "/agent/v1/enrol",
            Answer::json({{"token", ROUTES_TOKEN_B}, {"home_id", HOME_UUID.text()}, {"home_name", "H"}}));
  run(fresh.enrol("AB-13", FACTS));
  EXPECT_TRUE(fresh.accepts().empty());
  run(fresh.aclose());
}

TEST_F(ClientRoutesTest, AnEnrolAnswerThatIsNotTheProtocolChangesNothing) {
  // Each round spoils one key of this good answer, so a failure can only come from that key.
  Json good = {{"token", ROUTES_TOKEN_B}, {"home_id", HOME_UUID.text()}, {"home_name", "H"}, {"accepts", {"orders"}}};
  std::vector<std::pair<std::string, Json>> spoil = {
      {"token", "hv_ag_" + std::string(63, 'a')},
      {"token", "hv_ag_" + std::string(64, 'A')},
      {"token", "hv_xx_" + std::string(64, 'a')},
      {"token", 5},
      {"home_id", "not-a-uuid"},
      {"home_name", nullptr},
  };
  CredentialPtr before = client.credential();
  for (const auto& [key, value] : spoil) {
    Json answer = good;
    answer[key] = value;
    server.on("POST", "/agent/v1/enrol", Answer::json(answer));
    EXPECT_EQ(failure(client.enrol("C", {})), "UnreachableError: " + not_protocol("POST", "/agent/v1/enrol"))
        << key << "=" << value.dump();
    // Compares pointers: a spoilt answer leaves the old record itself in place, so a failed
    // enrolment does not cost the hub the token it has. The accepts are not taken either, though
    // that part of the answer is well formed.
    EXPECT_EQ(client.credential(), before);
    EXPECT_TRUE(client.accepts().empty());
  }
}

TEST_F(ClientRoutesTest, StartingAClaimSendsTheIdAndHashAndReadsTheClaim) {
  // The id has no hyphens, the expiry has an offset and the pause is a text. They are read as the
  // hyphenated id, 10:15 UTC (12:15 less two hours) and 2.5 seconds.
  Json answer = {{"claim_id", "abcdef01234567890123456789abcdef"},
                 {"code", "HV-7Q"},
                 {"expires_at", "2026-03-01T12:15:00+02:00"},
                 {"poll_after_s", "2.5"},
                 {"accepts", {"installation_id"}}};
  server.on("POST", "/agent/v1/claims", Answer::json(answer));
  ClaimStarted started = run(client.start_claim(HOME_UUID, "ab12", FACTS));
  EXPECT_EQ(started, (ClaimStarted{*Uuid::parse("abcdef01-2345-6789-0123-456789abcdef"),
                                   "HV-7Q",
                                   parse_instant("2026-03-01T10:15:00Z"),
                                   2.5,
                                   {"installation_id"}}));
  // The claim's accepts come back in its own result only; the client's set, which shapes later
  // beats, stays empty.
  EXPECT_TRUE(client.accepts().empty());
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.body, R"({"installation_id":")" + std::string(halvane::test::HOME_ID) + R"(","secret_hash":"ab12",)"
                       R"("platform":"linux","agent_version":"1.2.3","hostname":"pi"})");

  // poll_after_s: a number or a text holding one; negative counts as 0; anything else is not the protocol.
  std::vector<std::pair<Json, std::optional<double>>> pauses = {{5, 5.0},
                                                                {" 2.5 ", 2.5},
                                                                {0.25, 0.25},
                                                                {-3, 0.0},
                                                                {"inf", std::nullopt},
                                                                {"nan", std::nullopt},
                                                                {true, std::nullopt},
                                                                {nullptr, std::nullopt},
                                                                {"soon", std::nullopt},
                                                                {Json::array(), std::nullopt}};
  // Each value goes into the otherwise good answer. "inf" and "nan" can be read as numbers but are
  // refused for not being finite, and true is not taken for 1.
  for (const auto& [value, expected] : pauses) {
    Json changed = answer;
    changed["poll_after_s"] = value;
    server.on("POST", "/agent/v1/claims", Answer::json(changed));
    if (expected) {
      EXPECT_EQ(run(client.start_claim(HOME_UUID, "h", {})).poll_after_s, *expected) << value.dump();
    } else {
      EXPECT_EQ(failure(client.start_claim(HOME_UUID, "h", {})),
                "UnreachableError: " + not_protocol("POST", "/agent/v1/claims"))
          << value.dump();
    }
  }
  Json missing = answer;
  missing.erase("poll_after_s");
  server.on("POST", "/agent/v1/claims", Answer::json(missing));
  // Any text will do here, since failure gives "" only for success.
  EXPECT_NE(failure(client.start_claim(HOME_UUID, "h", {})), "");
}

TEST_F(ClientRoutesTest, PollingAClaimUsesItsSecretAndReadsItsState) {
  struct Case {
    Json answer;
    std::optional<ClaimAnswer> expected;  // none: not the protocol
  };
  const auto end = parse_instant("2026-03-01T10:20:00Z");
  // The state decides which fields are read. A waiting claim needs expires_at with an offset, and
  // its enrol code is dropped. A claimed one needs a code that is a text and not empty, and its
  // expires_at is not looked at, so "not read" does no harm. A done claim needs neither.
  std::vector<Case> cases = {
      {{{"state", "waiting"}, {"expires_at", "2026-03-01T10:20:00Z"}, {"enrol_code", "dropped"}},
       ClaimAnswer{"waiting", end, std::nullopt}},
      {{{"state", "claimed"}, {"enrol_code", "EN-1"}, {"expires_at", "not read"}},
       ClaimAnswer{"claimed", std::nullopt, "EN-1"}},
      {{{"state", "done"}}, ClaimAnswer{"done", std::nullopt, std::nullopt}},
      {{{"state", "waiting"}}, std::nullopt},
      {{{"state", "waiting"}, {"expires_at", "2026-03-01T10:20:00"}}, std::nullopt},
      {{{"state", "claimed"}, {"enrol_code", ""}}, std::nullopt},
      {{{"state", "claimed"}}, std::nullopt},
      {{{"state", "claimed"}, {"enrol_code", 7}}, std::nullopt},
      {{{"state", "expired"}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  const std::string secret(64, 'e');
  for (const auto& item : cases) {
    server.on("GET", CLAIM_PATH, Answer::json(item.answer));
    if (item.expected) {
      EXPECT_EQ(run(client.poll_claim(CLAIM, secret)), *item.expected) << item.answer.dump();
    } else {
      EXPECT_EQ(failure(client.poll_claim(CLAIM, secret)), "UnreachableError: " + not_protocol("GET", CLAIM_PATH))
          << item.answer.dump();
    }
  }
  // Covers the refused answers too: every poll carried the claim's secret as its bearer token, in
  // place of the ROUTES_TOKEN_A the client holds.
  for (const auto& sent : server.requests()) {
    EXPECT_EQ(sent.target, CLAIM_PATH);
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + secret);
  }
}

// ---- wait, plan, acknowledgement ------------------------------------------------------------------------------------
TEST_F(ClientRoutesTest, WaitSendsTheRevisionAndReadsTheServersState) {
  Json answer = {{"plan_revision", 7.9}, {"orders", "no"}, {"server_time", "2026-03-01T10:00:00+02:00"}};
  server.on("GET", "/agent/v1/wait", Answer::json(answer));
  // 7.9 is cut to 7, the text "no" counts as true, and 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(run(client.wait(0)), (WaitAnswer{7, true, parse_instant("2026-03-01T08:00:00Z")}));
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/agent/v1/wait?plan_revision=0");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + ROUTES_TOKEN_A);

  // Numbers are cut towards zero, so -7.9 gives -7. A text must hold a whole number, but blanks
  // around it, a plus sign and an underscore between digits are allowed: " +12 " and "1_2" both
  // give 12, while "7.5" is refused. The control character \x1c does not count as a blank.
  std::vector<std::pair<Json, std::optional<std::int64_t>>> revisions = {
      {12, 12},
      {"12", 12},
      {" +12 ", 12},
      {"1_2", 12},
      {-7.9, -7},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {"7.5", std::nullopt},
      {1e300, std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\x1c"
       "12",
       std::nullopt},
      {std::string(4300, '0') + "12", std::nullopt},
      {halvane::json::big_integer("99999999999999999999"), std::nullopt}};
  // Size has two limits. 99999999999999999999, as a text or as a number, is beyond the
  // 9223372036854775807 a signed 64-bit revision can hold, and so is 1e300. The 4300 zeros
  // followed by "12" are refused although the value would fit, so the length of the text counts as
  // well.
  for (const auto& [value, expected] : revisions) {
    Json changed = answer;
    changed["plan_revision"] = value;
    server.on("GET", "/agent/v1/wait", Answer::json(changed));
    if (expected) {
      EXPECT_EQ(run(client.wait(3)).plan_revision, *expected) << value.dump();
    } else {
      EXPECT_EQ(failure(client.wait(3)), "UnreachableError: " + not_protocol("GET", "/agent/v1/wait")) << value.dump();
    }
  }
  // What counts is whether orders is empty, and no value here is a failure. Zero, null, false and
  // an empty text, list or object give false. The text "no" is not empty and the list holding 0
  // has an entry, so both give true.
  for (const auto& [value, expected] : std::vector<std::pair<Json, bool>>{{0, false},
                                                                          {0.0, false},
                                                                          {"", false},
                                                                          {Json::array(), false},
                                                                          {Json::object(), false},
                                                                          {nullptr, false},
                                                                          {false, false},
                                                                          {1, true},
                                                                          {"no", true},
                                                                          {Json::array({0}), true}}) {
    Json changed = answer;
    changed["orders"] = value;
    server.on("GET", "/agent/v1/wait", Answer::json(changed));
    EXPECT_EQ(run(client.wait(3)).orders, expected) << value.dump();
  }
  // Without an offset the text does not name one instant; the client refuses it and does not
  // assume UTC.
  Json no_offset = answer;
  no_offset["server_time"] = "2026-03-01T10:00:00";
  server.on("GET", "/agent/v1/wait", Answer::json(no_offset));
  EXPECT_EQ(failure(client.wait(3)), "UnreachableError: " + not_protocol("GET", "/agent/v1/wait"));
}

TEST_F(ClientRoutesTest, PlanInsistsOnAnIntegerRevisionAndKeepsThePlanAsSent) {
  Json plan = {{"format", 2},
               {"revision", 5},
               {"audio", {{{"ref", "a"}, {"sha256", std::string(64, '0')}, {"url", "https://cdn.test/a?sig=1"}}}},
               {"homekit", {{"pairing_code", "111-22-333"}, {"name", "Hub"}}}};
  server.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(5, plan)));
  PlanAnswer answer = run(client.plan());
  EXPECT_EQ(answer.revision, 5);
  // The plan comes whole as its document, and as its head: the plan less its lists of items.
  ASSERT_TRUE(answer.document);
  EXPECT_EQ(halvane::json::parse(answer.document->dumps(), MAX_ANSWER_BYTES), plan);
  // Only the list goes: homekit is an object, format and revision are numbers, so they stay in the
  // head.
  Json head = plan;
  head.erase("audio");
  EXPECT_EQ(answer.plan, head);
  ASSERT_TRUE(answer.digest && answer.signature);
  EXPECT_EQ(answer.digest->size(), 64U);
  // The signature covers the plan without its per-answer fields, with the test key.
  EXPECT_TRUE(halvane::signing::verify(halvane::test::test_public_b64(), halvane::test::stripped_plan(plan),
                                       *answer.signature, halvane::signing::Purpose{halvane::signing::SCHEDULE}));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + ROUTES_TOKEN_A);

  // A plan too long to read on the loop is read the same way on a worker.
  Json busy = plan;
  busy["entries"] = Json::array();
  // 2000 entries of about 49 bytes make some 98,000 bytes, enough for the worker. Both ways must
  // give the same result, so the checks repeat those made for the short plan.
  for (int i = 0; i < 2000; ++i) busy["entries"].push_back({{"rule_id", "r"}, {"fire_at", "2026-03-01T10:00:00Z"}});
  server.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(6, busy)));
  answer = run(client.plan());
  ASSERT_TRUE(answer.document);
  EXPECT_EQ(answer.document->count("entries"), 2000U);
  // The same head as before: entries is a list too and is left out with audio, so the head does
  // not grow with the number of entries.
  EXPECT_EQ(answer.plan, head);
  EXPECT_EQ(halvane::json::parse(answer.document->dumps(), MAX_ANSWER_BYTES), busy);

  // The revision is the only key this answer needs. A plan or digest that is missing and one that
  // is null both come out as none.
  server.on("GET", "/agent/v1/plan", Answer::json({{"revision", 7}}));
  EXPECT_EQ(run(client.plan()), (PlanAnswer{7, std::nullopt, std::nullopt, std::nullopt}));
  server.on("GET", "/agent/v1/plan", Answer::json({{"revision", 7}, {"plan", nullptr}, {"digest", nullptr}}));
  EXPECT_EQ(run(client.plan()).plan, std::nullopt);

  // Stricter than wait, where 7.9 and "12" pass: the revision must be an integer in the JSON
  // itself, so 7.0, "7" and true are refused. The plan must be an object, and digest and signature
  // must be texts, if they are there with a value.
  for (const Json& spoilt : {Json{{"revision", "7"}}, Json{{"revision", 7.0}}, Json{{"revision", true}}, Json::object(),
                             Json{{"revision", 7}, {"plan", Json::array()}}, Json{{"revision", 7}, {"digest", 5}},
                             Json{{"revision", 7}, {"signature", false}}}) {
    server.on("GET", "/agent/v1/plan", Answer::json(spoilt));
    EXPECT_EQ(failure(client.plan()), "UnreachableError: " + not_protocol("GET", "/agent/v1/plan")) << spoilt.dump();
  }
}

TEST_F(ClientRoutesTest, AckAlwaysSendsBothKeysAndNeedsBothInstantsBack) {
  Json answer = {{"acked_revision", "3"},
                 {"serving_since", "2026-03-01T10:00:00Z"},
                 {"handover_at", "2026-03-01T10:01:00.500+00:00"}};
  server.on("POST", "/agent/v1/plan/ack", Answer::json(answer));
  AckAnswer taken = run(client.ack(3, std::nullopt));
  EXPECT_EQ(taken, (AckAnswer{3, parse_instant("2026-03-01T10:00:00Z"), parse_instant("2026-03-01T10:01:00.5Z")}));
  run(client.ack(4, parse_instant("2026-03-02T05:06:07.9+01:00")));
  auto sent = server.requests();
  EXPECT_EQ(sent.at(0).body, R"({"revision":3,"cached_until":null})");
  // 05:06:07.9 at +01:00 becomes 04:06:07 UTC. The fraction is cut and not rounded up to 08, so
  // the server is not told a later instant than the caller gave.
  EXPECT_EQ(sent.at(1).body, R"({"revision":4,"cached_until":"2026-03-02T04:06:07Z"})");

  for (const char* key : {"handover_at", "serving_since", "acked_revision"}) {
    // Both values are tried on all three keys, six answers in all. A null instant is a failure
    // here, while a null dnd_until in a quiet answer is read as none.
    for (const Json& value : {Json(nullptr), Json("later")}) {
      Json changed = answer;
      changed[key] = value;
      server.on("POST", "/agent/v1/plan/ack", Answer::json(changed));
      EXPECT_EQ(failure(client.ack(3, std::nullopt)), "UnreachableError: " + not_protocol("POST", "/agent/v1/plan/ack"))
          << key;
    }
  }
}

// ---- beat -----------------------------------------------------------------------------------------------------------
Json beat_with_capabilities() {
  return {{"platform", "linux"},
          {"agent_version", "1.2.3"},
          {"capabilities", {{"airplay", true}, {"airplay_reason", nullptr}, {"cast", false}, {"cast_reason", "x"}}}};
}

TEST_F(ClientRoutesTest, TheBeatListsTheOrderKindsOnlyWhileTheServerTakesThem) {
  server.on("POST", "/agent/v1/status",
            Answer::json({{"accepts", {"orders", "capabilities", 7}}, {"latest_version", "2.0.0-b1"}}));
  Json beat = beat_with_capabilities();
  StatusAnswer first = run(client.status(beat));  // accepts are empty: the beat goes as given
  EXPECT_EQ(first, (StatusAnswer{{"capabilities", "orders"}, "2.0.0-b1"}));
  EXPECT_EQ(client.accepts(), first.accepts);
  run(client.status(beat));
  // The order kinds are added to what goes out and not to the caller's beat, which can be used
  // again.
  EXPECT_EQ(beat, beat_with_capabilities());

  auto sent = server.requests();
  EXPECT_EQ(sent.at(0).json(), beat_with_capabilities());
  Json with_orders = beat_with_capabilities();
  // The kinds go inside capabilities, next to what the beat says itself. The first post lacks them
  // because orders was learned only from its answer.
  with_orders["capabilities"]["orders"] = {"rule.test_play", "speaker.stop", "hub.diagnostics"};
  EXPECT_EQ(sent.at(1).json(), with_orders);
  EXPECT_EQ(sent.at(1).header("Authorization"), "Bearer " + ROUTES_TOKEN_A);

  // No capabilities object: nothing added. An answer without accepts or a text version empties and nulls them.
  server.on("POST", "/agent/v1/status", Answer::json({{"latest_version", 5}}));
  // The client's accepts still hold orders at this point, so it is the null capabilities that
  // keeps the kinds out. The version 5 is no text and is read as none, without a failure.
  EXPECT_EQ(run(client.status({{"platform", "linux"}, {"capabilities", nullptr}})), StatusAnswer{});
  EXPECT_EQ(server.requests().back().json(), Json({{"platform", "linux"}, {"capabilities", nullptr}}));
  EXPECT_TRUE(client.accepts().empty());
}

TEST_F(ClientRoutesTest, A422ToABeatWithCapabilitiesSendsItOnceMoreWithoutThem) {
  // A beat without capabilities comes first, to put capabilities among the client's accepts; then
  // the record is cleared, so the counts that follow start at the beat under test.
  server.on("POST", "/agent/v1/status", Answer::json({{"accepts", {"orders", "capabilities"}}}));
  run(client.status({{"platform", "linux"}}));
  server.clear_requests();

  halvane::test::LogCapture logs;
  // The answers are given in turn and the last one goes on being given: the 422 meets the first
  // post, the second post succeeds, and so does the plain beat sent later in this test.
  server.on("POST", "/agent/v1/status",
            std::vector<Answer>{Answer::error(422, "VALIDATION_FAILED", "extra field"),
                                Answer::json({{"accepts", {"orders", "installation_id"}}})});
  StatusAnswer answer = run(client.status(beat_with_capabilities()));
  EXPECT_EQ(answer.accepts, (Accepts{"installation_id", "orders"}));
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_TRUE(sent[0].json().contains("capabilities"));
  // The whole capabilities object is left out, and the other facts stay.
  EXPECT_EQ(sent[1].json(), Json({{"platform", "linux"}, {"agent_version", "1.2.3"}}));
  auto warnings = logs.events("agent.capabilities_refused");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["level"], "warning");
  EXPECT_EQ(warnings[0]["error"], "POST /agent/v1/status answered 422 VALIDATION_FAILED: extra field");
  EXPECT_EQ(warnings[0]["next"], "the server does not accept capabilities; sending beats without them");

  // A 422 to the second post reaches the caller, after one warning.
  server.clear_requests();
  logs.clear();
  run(client.status({{"platform", "linux"}}));  // takes accepts back to the set below
  server.on("POST", "/agent/v1/status", Answer::error(422, "VALIDATION_FAILED", "still"));
  EXPECT_EQ(failure(client.status(beat_with_capabilities())),
            "RefusedError: POST /agent/v1/status answered 422 VALIDATION_FAILED: still");
  // These are the plain beat, the beat with capabilities and its second post without them. The
  // second 422 is not followed by a third try, and only the first is logged.
  EXPECT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(logs.events("agent.capabilities_refused").size(), 1U);
  EXPECT_FALSE(client.accepts().contains("capabilities"));
}

TEST_F(ClientRoutesTest, OtherRefusalsOfABeatAreNotRetried) {
  struct Case {
    Answer answer;
    Json beat;
  };
  // A beat is sent again only when the status is 422 and it had capabilities. The first two cases
  // have capabilities but another status, the third has the status but no capabilities. The code
  // VALIDATION_FAILED does not decide it, as the 400 shows.
  std::vector<Case> cases = {{Answer::error(400, "VALIDATION_FAILED", "x"), beat_with_capabilities()},
                             {Answer::error(409, "AGENT_PLAN_STALE", "x"), beat_with_capabilities()},
                             {Answer::error(422, "VALIDATION_FAILED", "x"), Json{{"platform", "linux"}}}};
  halvane::test::LogCapture logs;
  for (const auto& item : cases) {
    server.clear_requests();
    server.on("POST", "/agent/v1/status", item.answer);
    EXPECT_THAT(failure(client.status(item.beat)), testing::StartsWith("RefusedError: "));
    EXPECT_EQ(server.requests().size(), 1U);
  }
  EXPECT_TRUE(logs.events("agent.capabilities_refused").empty());
}

// ---- orders, outcomes, HomeKit --------------------------------------------------------------------------------------
TEST_F(ClientRoutesTest, OrdersAreClaimedAndAnswered) {
  Json order = {{"job_id", "j"}, {"kind", "speaker.stop"}};
  // Two layers of optional: the outer one is empty when the answer is not the protocol, the inner
  // one when there is no order to take. A missing order and a null one both mean the latter, but a
  // text or a list in its place is a failure.
  std::vector<std::pair<Json, std::optional<std::optional<Json>>>> cases = {
      {Json::object(), std::optional<Json>()},
      {{{"order", nullptr}}, std::optional<Json>()},
      {{{"order", order}}, std::optional<Json>(order)},
      {{{"order", "text"}}, std::nullopt},
      {{{"order", Json::array()}}, std::nullopt}};
  for (const auto& [answer, expected] : cases) {
    server.on("POST", "/agent/v1/orders/claim", Answer::json(answer));
    if (expected) {
      EXPECT_EQ(run(client.claim_order()), *expected) << answer.dump();
    } else {
      EXPECT_EQ(failure(client.claim_order()), "UnreachableError: " + not_protocol("POST", "/agent/v1/orders/claim"));
    }
  }
  EXPECT_EQ(server.requests().at(0).body, "");
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");

  const std::string result_path = "/agent/v1/orders/abcdef01-2345-6789-abcd-ef0123456789/result";
  server.on("POST", result_path, Answer::json(Json::object()));
  run(client.order_result(CLAIM, {{"ok", true}}));
  EXPECT_EQ(server.requests().back().target, result_path);
  EXPECT_EQ(server.requests().back().body, R"({"result":{"ok":true}})");
}

TEST_F(ClientRoutesTest, OutcomesGiveOnlyTheEntriesTheServerTook) {
  const std::string rule = "123e4567-e89b-12d3-a456-426614174000";
  // 10:00 at +01:00 is 09:00 UTC. The duplicate field is read like the orders of a wait answer: 0
  // gives false, and "yes" in the next entry gives true.
  Json taken = {{"accepted", true}, {"rule_id", rule}, {"fire_at", "2026-03-01T10:00:00+01:00"}, {"duplicate", 0}};
  Json again = {{"accepted", true}, {"rule_id", rule}, {"fire_at", "2026-03-01T11:00:00Z"}, {"duplicate", "yes"}};
  // Only an exact true in accepted counts, so of these five entries the first and the last are
  // left. The three others have no rule_id, and that is no failure, since they are skipped.
  Json entries = {taken, {{"accepted", false}}, {{"accepted", 1}}, {{"accepted", "true"}}, again};
  server.on("POST", "/agent/v1/outcomes", Answer::json({{"outcomes", entries}}));
  std::vector<Json> rows = {{{"rule_id", rule}, {"fire_at", "2026-03-01T09:00:00Z"}, {"status", "played"}}};
  auto answers = run(client.outcomes(rows));
  const Uuid rule_id = *Uuid::parse(rule);
  EXPECT_EQ(answers, (std::vector<OutcomeAnswer>{{rule_id, parse_instant("2026-03-01T09:00:00Z"), false},
                                                 {rule_id, parse_instant("2026-03-01T11:00:00Z"), true}}));
  EXPECT_EQ(server.requests().at(0).json(), Json({{"outcomes", rows}}));

  server.on("POST", "/agent/v1/outcomes", Answer::json({{"outcomes", Json::array()}}));
  EXPECT_TRUE(run(client.outcomes({})).empty());

  auto spoilt_entry = [&](const char* key, const Json& value) {
    Json entry = taken;
    // A discarded value stands for taking the key out; null could not do that, since it is itself
    // a value an answer can hold.
    if (value.is_discarded()) {
      entry.erase(key);
    } else {
      entry[key] = value;
    }
    return Json{{"outcomes", {entry}}};
  };
  // One entry that cannot be read fails the whole answer, unlike one that says it was not
  // accepted. An entry without accepted is among these, as are a numeric rule id, a time without
  // an offset and a missing duplicate.
  for (const Json& answer :
       {Json::object(), Json{{"outcomes", Json::object()}}, Json{{"outcomes", {5}}},
        Json{{"outcomes", {Json::object()}}}, spoilt_entry("rule_id", 42),
        spoilt_entry("fire_at", "2026-03-01T10:00:00"), spoilt_entry("duplicate", Json(Json::value_t::discarded))}) {
    server.on("POST", "/agent/v1/outcomes", Answer::json(answer));
    EXPECT_EQ(failure(client.outcomes({})), "UnreachableError: " + not_protocol("POST", "/agent/v1/outcomes"))
        << answer.dump();
  }
}

TEST_F(ClientRoutesTest, HomeKitPressesCountOnlyAnExactTrue) {
  // A missing ok and the number 1 both read as a press that did not work, not as a failure of the
  // call.
  for (const auto& [answer, expected] : std::vector<std::pair<Json, bool>>{
           {{{"ok", true}}, true}, {{{"ok", 1}}, false}, {{{"ok", false}}, false}, {Json::object(), false}}) {
    server.on("POST", "/agent/v1/homekit/scene", Answer::json(answer));
    EXPECT_EQ(run(client.homekit_scene(12)), expected) << answer.dump();
  }
  EXPECT_EQ(server.requests().at(0).body, R"({"aid":12})");

  const auto until = parse_instant("2026-03-01T22:00:00Z");
  // A dnd_until that is missing or null gives none, but a value that is there must be an instant,
  // so "tonight" and 5 fail the call. 23:00 at +01:00 is the 22:00 UTC of until.
  std::vector<std::pair<Json, std::optional<QuietAnswer>>> quiet = {
      {{{"ok", true}, {"dnd_until", "2026-03-01T23:00:00+01:00"}}, QuietAnswer{true, until}},
      {{{"ok", false}}, QuietAnswer{false, std::nullopt}},
      {{{"ok", true}, {"dnd_until", nullptr}}, QuietAnswer{true, std::nullopt}},
      {{{"ok", true}, {"dnd_until", "tonight"}}, std::nullopt},
      {{{"ok", true}, {"dnd_until", 5}}, std::nullopt}};
  for (const auto& [answer, expected] : quiet) {
    server.on("POST", "/agent/v1/homekit/quiet", Answer::json(answer));
    if (expected) {
      EXPECT_EQ(run(client.homekit_quiet(true)), *expected) << answer.dump();
    } else {
      EXPECT_EQ(failure(client.homekit_quiet(true)),
                "UnreachableError: " + not_protocol("POST", "/agent/v1/homekit/quiet"));
    }
  }
  EXPECT_EQ(server.requests().back().body, R"({"on":true})");
}

// ---- facts ----------------------------------------------------------------------------------------------------------
TEST(AgentFacts, TheHostNameKeepsOnlyPlainCharactersUpToItsLimit) {
  // The umlaut and the blank are dropped, not replaced, so ten characters become eight.
  EXPECT_EQ(hostname_fact("K\u00fcche Pi-2"), "KchePi-2");
  EXPECT_EQ(hostname_fact("hub_1.local"), "hub_1.local");
  EXPECT_EQ(hostname_fact(std::string(130, 'h')), std::string(120, 'h'));
  // When nothing is left the fact is none and not an empty text, so the list of facts may lack a
  // host name.
  EXPECT_EQ(hostname_fact(" \u00e4\u00f6 !"), std::nullopt);
  EXPECT_EQ(hostname_fact(""), std::nullopt);

  Facts facts = agent_facts("linux");
  ASSERT_GE(facts.size(), 2U);
  EXPECT_EQ(facts[0], (std::pair<std::string, std::string>{"platform", "linux"}));
  EXPECT_EQ(facts[1], (std::pair<std::string, std::string>{"agent_version", version()}));
  // The host name depends on the machine the test runs on, so only its key and its place are
  // checked.
  if (facts.size() == 3) {
    EXPECT_EQ(facts[2].first, "hostname");
  }
}

}  // namespace
}  // namespace halvane_agent::client
