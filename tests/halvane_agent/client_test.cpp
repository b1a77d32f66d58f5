// The agent-protocol client's calls against the fake server: how every answer becomes a result or one of the
// three failures, the failure texts and what they conceal, the 401 resend, rotation, time limits and the pool.
#include "halvane_agent/client.h"

#include <chrono>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/errors.h"
#include "halvane_agent/version.h"
#include "support/async_test.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"

namespace halvane_agent::client {
namespace {

namespace async = halvane::async;
using halvane::ErrorCode;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using testing::HasSubstr;
using testing::Not;

// The tokens differ within the first 12 characters, the part a credential gives as its prefix and
// a failure text may show, so the two can be told apart by prefix alone.
const std::string TOKEN_A = "hv_ag_" + std::string(64, 'a');
const std::string TOKEN_B = "hv_ag_" + std::string(64, 'b');
using halvane::test::HOME_UUID;
const Uuid JOB = *Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const std::string RESULT_PATH = "/agent/v1/orders/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/result";

CredentialPtr credential_with(const std::string& token) {
  return std::make_shared<const credential::Credential>(token, HOME_UUID, "Home",
                                                        halvane::time::parse_instant("2026-01-01T00:00:00Z"));
}

// What a failed call carried, for comparing in one go.
struct Caught {
  std::string kind;
  std::string text;
  // None when no HTTP answer came, and also when a 2xx answer could not be read.
  std::optional<int> status;
  // None also for a code that is not an ErrorCode, such as agent_plan_stale in small letters; the
  // text shows it all the same.
  std::optional<ErrorCode> code;
  Json details = Json::object();
  std::optional<double> retry_after_s{};
};

// A test makes its client through client() once it has chosen credential and options, sets answers
// on the server, and makes calls either through run, which lets failures out as exceptions, or
// through failure_of, which turns them into a Caught to compare.
class ClientTest : public testing::Test {
 protected:
  // Makes a new client in place of the one before, so a reference from an earlier call must not be
  // used after this. A null credential stands for a hub that is not enrolled.
  Client& client(CredentialPtr credential = credential_with(TOKEN_A), ClientOptions options = {}) {
    client_ = std::make_unique<Client>(server.url(), std::move(credential), std::move(options));
    return *client_;
  }

  template <class T>
  static async::Awaitable<std::optional<Caught>> caught_in(async::Awaitable<T> work) {
    // Kept apart from failure_of because a test body that is itself a coroutine on the loop awaits
    // the work and does not call run again from inside. Only AgentClientError is caught; other
    // exceptions go on to the caller.
    std::optional<Caught> caught;
    try {
      co_await std::move(work);
    } catch (const AgentClientError& error) {
      caught = Caught{std::string(error.kind()), error.what(),         error.status(), error.code(),
                      error.details(),           error.retry_after_s()};
    }
    co_return caught;
  }

  // Returns once the server has read `count` requests, letting the loop run meanwhile.
  async::Awaitable<void> until_server_saw(std::size_t count) {
    while (server.requests().size() < count) co_await async::sleep(0.005);
  }

  template <class T>
  std::optional<Caught> failure_of(async::Awaitable<T> work) {
    return run(caught_in(std::move(work)));
  }

  void TearDown() override {
    // Closing needs the loop, so it runs here, before the members are destroyed. A test may end
    // without having made a client.
    if (client_) run(client_->aclose());
  }

  halvane::async::Loop loop;
  halvane::test::RunOn run{loop};
  FakeAgentServer server;
  std::unique_ptr<Client> client_;
};

// ---- the answer table -----------------------------------------------------------------------------------------------
struct StatusCase {
  const char* name;
  Answer answer;
  std::optional<std::string> kind;  // none: success
  std::optional<int> status;
  std::optional<ErrorCode> code;
  std::string text;
  Json details = Json::object();
  std::optional<double> retry_after_s{};
};

TEST_F(ClientTest, EveryAnswerBecomesItsResultOrFailure) {
  const std::string at = "POST " + RESULT_PATH;
  const std::string not_protocol = at + " answered something that is not the hub protocol";
  // The text expected when the body is not an error envelope of the service: there is no code to
  // show, so the status is followed by a reason, as in "answered 502 without a code: ... (Bad
  // Gateway)".
  auto envelope_fallback = [&](int status, const std::string& reason) {
    return at + " answered " + std::to_string(status) + " without a code: not the service's error envelope (" + reason +
           ")";
  };
  Answer bad_gateway = Answer::text(502, "<html>proxy</html>", "text/html");
  // How the rows fall: a 2xx answer with an object succeeds, even one that holds an error key; the
  // other 2xx bodies give UnreachableError without a status. 100 and 103 are read past, but 101 is
  // final. 101, 3xx and 4xx give RefusedError, save the 401 to the token, which is RevokedError,
  // and 429, which is UnreachableError like 5xx and 600.
  std::vector<StatusCase> cases = {
      {"200 object", Answer::json(Json::object()), {}, {}, {}, ""},
      {"299 object", Answer::json(Json::object(), 299), {}, {}, {}, ""},
      {"200 holding error", Answer::json({{"error", {{"code", "X"}, {"message", "m"}}}}), {}, {}, {}, ""},
      {"200 after 100 and 103",
       Answer::json(Json::object()).preceded_by(100, "Continue").preceded_by(103, "Early Hints"),
       {},
       {},
       {},
       ""},
      {"409 after 103",
       Answer::error(409, "agent_plan_stale", "old").preceded_by(103, "Early Hints"),
       "RefusedError",
       409,
       {},
       at + " answered 409 agent_plan_stale: old"},
      {"101", Answer::text(101, ""), "RefusedError", 101, {}, envelope_fallback(101, "Switching Protocols")},
      {"204", Answer::text(204, ""), "UnreachableError", {}, {}, not_protocol},
      {"200 empty", Answer::text(200, ""), "UnreachableError", {}, {}, not_protocol},
      {"200 array", Answer::text(200, "[]"), "UnreachableError", {}, {}, not_protocol},
      {"200 null", Answer::text(200, "null"), "UnreachableError", {}, {}, not_protocol},
      {"200 html", Answer::text(200, "<html></html>", "text/html"), "UnreachableError", {}, {}, not_protocol},
      {"300", Answer::text(300, "moved"), "RefusedError", 300, {}, envelope_fallback(300, "Multiple Choices")},
      {"302 portal",
       Answer::text(302, "<html/>").header("Location", "http://portal.test/"),
       "RefusedError",
       302,
       {},
       envelope_fallback(302, "Found")},
      {"400 with Retry-After", Answer::error(400, "VALIDATION_FAILED", "bad").header("Retry-After", "10"),
       "RefusedError", 400, ErrorCode::VALIDATION_FAILED, at + " answered 400 VALIDATION_FAILED: bad"},
      {"401 to the token", Answer::error(401, "AGENT_TOKEN_INVALID", "who?"), "RevokedError", 401,
       ErrorCode::AGENT_TOKEN_INVALID, at + " answered 401 AGENT_TOKEN_INVALID: who?"},
      {"404", Answer::error(404, "NOT_FOUND", "Not Found"), "RefusedError", 404, ErrorCode::NOT_FOUND,
       at + " answered 404 NOT_FOUND: Not Found"},
      {"422 with details",
       Answer::error(422, "AGENT_REPORT_INVALID", "bad", {{"index", 3}}),
       "RefusedError",
       422,
       ErrorCode::AGENT_REPORT_INVALID,
       at + " answered 422 AGENT_REPORT_INVALID: bad",
       {{"index", 3}}},
      {"unknown code",
       Answer::error(409, "agent_plan_stale", "old"),
       "RefusedError",
       409,
       {},
       at + " answered 409 agent_plan_stale: old"},
      {"details a list",
       Answer::error(422, "AGENT_REPORT_INVALID", "bad", Json::array({1})),
       "RefusedError",
       422,
       {},
       envelope_fallback(422, "Unprocessable Entity")},
      {"details null", Answer::json({{"error", {{"code", "NOT_FOUND"}, {"message", "m"}, {"details", nullptr}}}}, 404),
       "RefusedError", 404, ErrorCode::NOT_FOUND, at + " answered 404 NOT_FOUND: m"},
      {"details empty list",
       Answer::json({{"error", {{"code", "NOT_FOUND"}, {"message", "m"}, {"details", Json::array()}}}}, 404),
       "RefusedError", 404, ErrorCode::NOT_FOUND, at + " answered 404 NOT_FOUND: m"},
      {"message not text",
       Answer::json({{"error", {{"code", "NOT_FOUND"}, {"message", 5}}}}, 404),
       "RefusedError",
       404,
       {},
       envelope_fallback(404, "Not Found")},
      {"429 whole seconds", Answer::error(429, "RATE_LIMITED", "slow").header("Retry-After", "30"), "UnreachableError",
       429, ErrorCode::RATE_LIMITED, at + " answered 429 RATE_LIMITED: slow", Json::object(), 30.0},
      {"503 fraction", Answer::error(503, "SERVICE_BUSY", "busy").header("Retry-After", " 2.5 "), "UnreachableError",
       503, ErrorCode::SERVICE_BUSY, at + " answered 503 SERVICE_BUSY: busy", Json::object(), 2.5},
      {"503 date",
       Answer::text(503, "").header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
       "UnreachableError",
       503,
       {},
       envelope_fallback(503, "Service Unavailable")},
      {"503 not finite",
       Answer::text(503, "").header("Retry-After", "inf"),
       "UnreachableError",
       503,
       {},
       envelope_fallback(503, "Service Unavailable")},
      {"503 negative",
       Answer::text(503, "").header("Retry-After", "-5"),
       "UnreachableError",
       503,
       {},
       envelope_fallback(503, "Service Unavailable"),
       Json::object(),
       0.0},
      {"503 beyond the cap",
       Answer::text(503, "").header("Retry-After", "1e9"),
       "UnreachableError",
       503,
       {},
       envelope_fallback(503, "Service Unavailable"),
       Json::object(),
       RETRY_AFTER_MAX_S},
      {"502 from a proxy", bad_gateway, "UnreachableError", 502, {}, envelope_fallback(502, "Bad Gateway")},
      {"600", Answer::text(600, "odd"), "UnreachableError", 600, {}, envelope_fallback(600, "<unknown-status>")},
  };
  // One client takes the whole table, so a failure must also leave it fit for the next call.
  client();
  for (const auto& item : cases) {
    server.on("POST", RESULT_PATH, item.answer);
    auto caught = failure_of(client_->order_result(JOB, Json::object()));
    if (!item.kind) {
      // The message is put together only when the check fails, and caught holds a value in just
      // that case.
      EXPECT_FALSE(caught) << item.name << ": " << caught->text;
      continue;
    }
    ASSERT_TRUE(caught) << item.name;
    EXPECT_EQ(caught->kind, *item.kind) << item.name;
    EXPECT_EQ(caught->text, item.text) << item.name;
    EXPECT_EQ(caught->status, item.status) << item.name;
    EXPECT_EQ(caught->code, item.code) << item.name;
    // Null and an empty list count as no details and give an empty object. A list with something
    // in it breaks the envelope, so that row loses its code and message too and gets the fallback
    // text.
    EXPECT_EQ(caught->details, item.details) << item.name;
    // Retry-After is read as seconds: the blanks around " 2.5 " are ignored, -5 becomes 0 and 1e9
    // is cut to RETRY_AFTER_MAX_S. A date and "inf" give none. The 400 row has the header as well,
    // yet its failure carries no wait.
    EXPECT_EQ(caught->retry_after_s, item.retry_after_s) << item.name;
  }
}

TEST_F(ClientTest, AnAnswerTooLargeSaysSoAndOneTooDeepIsNotTheProtocol) {
  struct Case {
    std::string body;
    std::string text;
  };
  // 16777216 is 16 x 1024 x 1024; the first body is one byte longer and is refused for its size.
  // The second is well-formed JSON, 200 lists inside each other in an object, but deeper than the
  // client reads.
  const Case cases[] = {
      {std::string(MAX_ANSWER_BYTES + 1, ' '),
       "POST " + RESULT_PATH + " answered more than 16777216 bytes, the most this hub takes"},
      {R"({"a":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "POST " + RESULT_PATH + " answered something that is not the hub protocol"},
  };
  client();
  for (const Case& c : cases) {
    server.on("POST", RESULT_PATH, Answer::text(200, c.body));
    auto caught = failure_of(client_->order_result(JOB, Json::object()));
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->kind, "UnreachableError");
    EXPECT_EQ(caught->text, c.text);
  }
}

TEST_F(ClientTest, AFailureDetailsMapIsTheErrorsOwnCopy) {
  Json details = {{"index", 1}};
  UnreachableError error("x", {.status = 500, .code = {}, .details = details, .retry_after_s = {}});
  // Changed after the error was made: an error that only referred to the caller's object would now
  // say 2.
  details["index"] = 2;
  EXPECT_EQ(error.details(), Json({{"index", 1}}));
  EXPECT_EQ(RefusedError("y").details(), Json::object());
}

TEST(RetryWaitTest, TheLargerOfTheBackoffAndATakenRetryAfter) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double backoff;
    std::optional<double> retry_after;
    double wait;
  };
  // The wait is the larger of the two, with Retry-After cut to RETRY_AFTER_MAX_S first: 1.5 and
  // 120 give 120, 2 and 0.5 give 2, -5 leaves the 2, and 1e9 gives the cap itself. Infinite values
  // and NaN count as no value, so the backoff stands.
  const Case cases[] = {
      {1.5, std::nullopt, 1.5},
      {1.5, 120.0, 120.0},
      {2.0, 0.5, 2.0},
      {2.0, -5.0, 2.0},
      {2.0, 1e9, RETRY_AFTER_MAX_S},
      // A failure made with a value the client never reads gives a finite wait all the same.
      {2.0, inf, 2.0},
      {2.0, -inf, 2.0},
      {2.0, std::numeric_limits<double>::quiet_NaN(), 2.0},
  };
  for (const Case& c : cases) {
    const UnreachableError error("x", {.status = 503, .code = {}, .details = {}, .retry_after_s = c.retry_after});
    EXPECT_EQ(retry_wait(c.backoff, error), c.wait) << c.retry_after.value_or(-1.0);
  }
}

// ---- no answer, and no credential -----------------------------------------------------------------------------------
TEST_F(ClientTest, ACallThatGetsNoAnswerSaysWhyWithoutAStatus) {
  unsigned short closed_port;
  {
    // Lives only in this block: it takes a port and gives it up again at the closing brace, so the
    // address is real but nobody listens there and the connection is refused.
    FakeAgentServer gone;
    closed_port = gone.port();
  }
  client_ = std::make_unique<Client>("http://127.0.0.1:" + std::to_string(closed_port), credential_with(TOKEN_A));
  auto caught = failure_of(client_->plan());
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->kind, "UnreachableError");
  EXPECT_EQ(caught->text, "GET /agent/v1/plan did not reach the server: ConnectError: Connection refused");
  EXPECT_EQ(caught->status, std::nullopt);
  EXPECT_EQ(caught->retry_after_s, std::nullopt);
}

TEST_F(ClientTest, WithoutACredentialAnAuthenticatedCallSendsNothing) {
  client(nullptr);
  Persist nothing = [](CredentialPtr) -> async::Awaitable<void> { co_return; };
  // Both calls need a token; the client finds none and fails before it sends a request, as the
  // server's empty record confirms. The missing status tells this RevokedError from one the server
  // caused with a 401.
  for (auto caught : {failure_of(client_->plan()), failure_of(client_->rotate(nothing))}) {
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->kind, "RevokedError");
    EXPECT_EQ(caught->text, "this hub is not enrolled: run `halvane-hub enrol` with a code");
    EXPECT_EQ(caught->status, std::nullopt);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, FailureTextsConcealTheTokenTheCodeAndTheSecret) {
  const std::string code = "ENROL-CODE-77";
  const std::string secret = std::string(64, 'f');
  // The server repeats each secret in its message, so the concealing must also cover words that
  // come from the other side. The token is cut to its first 12 characters and an ellipsis, enough
  // to tell which one was meant; the code and the claim's secret give way to "[redacted]".
  server.on("GET", "/agent/v1/plan", Answer::error(409, "AGENT_PLAN_STALE", "stale for " + TOKEN_A));
  server.on("POST", "/agent/v1/enrol", Answer::error(400, "AGENT_CODE_INVALID", "code " + code + " is used"));
  server.on("GET", "/agent/v1/claims/*", Answer::error(410, "HUB_CLAIM_INVALID", "no claim for " + secret));
  client();

  auto stale = failure_of(client_->plan());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->text,
            "GET /agent/v1/plan answered 409 AGENT_PLAN_STALE: stale for " + TOKEN_A.substr(0, 12) + "\u2026");
  auto enrol = failure_of(client_->enrol(code, {{"platform", "linux"}}));
  ASSERT_TRUE(enrol);
  EXPECT_EQ(enrol->text, "POST /agent/v1/enrol answered 400 AGENT_CODE_INVALID: code [redacted] is used");
  auto poll = failure_of(client_->poll_claim(JOB, secret));
  ASSERT_TRUE(poll);
  EXPECT_THAT(poll->text, Not(HasSubstr(secret)));
  EXPECT_THAT(poll->text, HasSubstr("[redacted]"));
  // An empty secret conceals nothing.
  server.on("POST", "/agent/v1/enrol", Answer::error(400, "AGENT_CODE_INVALID", "abc"));
  // Replacing an empty text could put the mark between the characters of the message; "abc" has to
  // come out whole.
  auto empty = failure_of(client_->enrol("", {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "POST /agent/v1/enrol answered 400 AGENT_CODE_INVALID: abc");
}

// ---- the 401 resend -------------------------------------------------------------------------------------------------
TEST_F(ClientTest, A401IsSentOnceMoreOnlyWhenTheCredentialWasReplacedMeanwhile) {
  // After a 401 what counts is whether the client still holds the credential the request went out
  // with. If another has taken its place, the call is sent once more with that one; if not, or if
  // the second try gets a 401 too, the call ends with RevokedError.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool replace;  // use() another credential while the first request is out
    bool same_record;  // use() the very record already held instead
    std::size_t requests;
    std::optional<std::string> kind;  // none: success
  };
  // The 401 is held back for 0.3 s, so the adopter, which looks at the server every 0.005 s, can
  // act while the request is still out.
  Answer revoked = Answer::error(401, "AGENT_TOKEN_INVALID", "no").after(0.3);
  Answer plan = Answer::json({{"revision", 4}});
  std::vector<Case> cases = {
      {"nothing replaced", {revoked}, false, false, 1, "RevokedError"},
      {"replaced by use", {revoked, plan}, true, false, 2, {}},
      {"401 again after the resend", {revoked, revoked}, true, false, 2, "RevokedError"},
      {"the same record adopted", {revoked}, false, true, 1, "RevokedError"},
  };
  for (const auto& item : cases) {
    server.clear_requests();
    server.on("GET", "/agent/v1/plan", item.answers);
    client();
    std::optional<Caught> caught;
    // Both sides must run on the same loop at once: the adopter is spawned first and waits for the
    // request, then the plan call makes it.
    run([&]() -> async::Awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto adopter = async::Task::spawn(executor, "adopter", [&]() -> async::Awaitable<void> {
        co_await until_server_saw(1);
        if (item.replace) client_->use(credential_with(TOKEN_B));
        // Using the record already held replaces nothing, so the 401 stands: the record counts and
        // not the call of use.
        if (item.same_record) client_->use(client_->credential());
      });
      caught = co_await caught_in(client_->plan());
      // The task refers to this test's local variables, so it must have ended before they go.
      co_await adopter.join();
    });
    auto seen = server.requests("GET", "/agent/v1/plan");
    ASSERT_EQ(seen.size(), item.requests) << item.name;
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + TOKEN_A) << item.name;
    if (item.requests == 2) {
      EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + TOKEN_B) << item.name;
    }
    EXPECT_EQ(caught ? std::optional<std::string>(caught->kind) : std::nullopt, item.kind) << item.name;
  }
}

TEST_F(ClientTest, A401ToACallWithoutTheTokenIsARefusalAndIsNotResent) {
  // Neither call sends the token, so a 401 here says nothing about it: it is a plain refusal of
  // the code or the claim, and a newer credential would not change the answer.
  server.on("POST", "/agent/v1/enrol", Answer::error(401, "AGENT_CODE_INVALID", "no"));
  server.on("POST", "/agent/v1/claims", Answer::error(401, "AGENT_UNSUPPORTED", "no"));
  client();
  EXPECT_EQ(failure_of(client_->enrol("C", {}))->kind, "RefusedError");
  EXPECT_EQ(failure_of(client_->start_claim(HOME_UUID, "hash", {}))->kind, "RefusedError");
  EXPECT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);
}

// ---- rotation -------------------------------------------------------------------------------------------------------
TEST_F(ClientTest, RotationHoldsTheNewTokenAndPersistsItOnce) {
  // The token is all that is taken from this answer; the other key is ignored, and the home id is
  // carried over from the credential in use.
  server.on("POST", "/agent/v1/rotate", Answer::json({{"token", TOKEN_B}, {"other", 1}}));
  server.on("GET", "/agent/v1/plan", Answer::json({{"revision", 1}}));
  client();
  std::vector<CredentialPtr> persisted;
  CredentialPtr fresh = run(client_->rotate([&](CredentialPtr credential) -> async::Awaitable<void> {
    persisted.push_back(credential);
    co_return;
  }));
  ASSERT_EQ(persisted.size(), 1U);
  // The record handed to persist, the one returned and the one held are the same object, not
  // copies.
  EXPECT_EQ(persisted[0], fresh);
  EXPECT_EQ(client_->credential(), fresh);
  EXPECT_EQ(fresh->prefix(), TOKEN_B.substr(0, 12));
  EXPECT_EQ(fresh->home_id(), HOME_UUID);
  run(client_->plan());
  auto rotate = server.requests("POST", "/agent/v1/rotate");
  ASSERT_EQ(rotate.size(), 1U);
  EXPECT_EQ(rotate[0].header("Authorization"), "Bearer " + TOKEN_A);
  EXPECT_EQ(rotate[0].body, "");
  EXPECT_EQ(server.requests("GET", "/agent/v1/plan").at(0).header("Authorization"), "Bearer " + TOKEN_B);
}

TEST_F(ClientTest, ARotationAnswerWithoutAUsableTokenKeepsTheOldOne) {
  for (const auto& answer : {Json{{"token", "hv_ag_" + std::string(63, 'c')}}, Json{{"token", 5}}, Json::object(),
                             Json{{"token", "hv_ag_" + std::string(64, 'C')}}}) {
    server.on("POST", "/agent/v1/rotate", Answer::json(answer));
    CredentialPtr held = credential_with(TOKEN_A);
    client(held);
    // Stays false only if the token is checked before persist is called; otherwise a bad token
    // could replace the good one in storage.
    bool persisted = false;
    auto caught = failure_of(client_->rotate([&](CredentialPtr) -> async::Awaitable<void> {
      persisted = true;
      co_return;
    }));
    ASSERT_TRUE(caught) << answer.dump();
    EXPECT_EQ(caught->kind, "UnreachableError");
    EXPECT_EQ(caught->text, "POST /agent/v1/rotate answered something that is not the hub protocol");
    EXPECT_FALSE(persisted);
    EXPECT_EQ(client_->credential(), held);
  }
}

TEST_F(ClientTest, APersistFailureReachesTheCallerWithTheNewTokenInUse) {
  server.on("POST", "/agent/v1/rotate", Answer::json({{"token", TOKEN_B}}));
  server.on("GET", "/agent/v1/plan", Answer::json({{"revision", 1}}));
  client();
  // The new token is taken into use before persist has succeeded, and a failure there does not
  // undo it: the server has already given the token out. The OSError comes through as it is and
  // not as an AgentClientError.
  EXPECT_THROW(run(client_->rotate([](CredentialPtr) -> async::Awaitable<void> {
                 throw halvane::OSError("disk full");
                 // Not reached, but it makes the lambda a coroutine, so the exception is thrown
                 // when the result is awaited and not when the lambda is called.
                 co_return;
               })),
               halvane::OSError);
  EXPECT_EQ(client_->credential()->prefix(), TOKEN_B.substr(0, 12));
  run(client_->plan());
  EXPECT_EQ(server.requests("GET", "/agent/v1/plan").at(0).header("Authorization"), "Bearer " + TOKEN_B);
}

TEST_F(ClientTest, A401DuringARotationWaitsForItThenResendsWithTheNewToken) {
  server.on("POST", "/agent/v1/rotate", Answer::json({{"token", TOKEN_B}}));
  // The times make the overlap: the plan's 401 comes 0.2 s after its request, while persist takes
  // 0.5 s, so the rotation is still going on when the 401 arrives.
  server.on("GET", "/agent/v1/plan",
            std::vector<Answer>{Answer::error(401, "AGENT_TOKEN_INVALID", "old").after(0.2),
                                Answer::json({{"revision", 9}})});
  client();
  bool persist_done = false;
  bool persist_done_before_resend = false;
  run([&]() -> async::Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto plan = async::Task::spawn(executor, "plan", [&]() -> async::Awaitable<void> {
      PlanAnswer answer = co_await client_->plan();
      // Noted when the plan call returns. A resend that did not wait would be answered before the
      // 0.5 s of persist are over and leave this false.
      persist_done_before_resend = persist_done;
      EXPECT_EQ(answer.revision, 9);
    });
    co_await until_server_saw(1);  // the plan request is out with the old token
    co_await client_->rotate([&](CredentialPtr) -> async::Awaitable<void> {
      co_await async::sleep(0.5);
      persist_done = true;
    });
    // Joining gives what the task ended with, null for no exception, so a failed plan call shows
    // here.
    auto outcome = co_await plan.join();
    EXPECT_EQ(outcome, nullptr);
  });
  EXPECT_TRUE(persist_done_before_resend);
  auto seen = server.requests("GET", "/agent/v1/plan");
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + TOKEN_A);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + TOKEN_B);
}

TEST_F(ClientTest, A401ToTheRotationItselfIsRevokedAtOnce) {
  server.on("POST", "/agent/v1/rotate", Answer::error(401, "AGENT_TOKEN_INVALID", "gone"));
  client();
  auto caught = failure_of(client_->rotate([](CredentialPtr) -> async::Awaitable<void> { co_return; }));
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->kind, "RevokedError");
  // One request only: the rotation does not wait for the rotation under way, which is itself, and
  // does not try again.
  EXPECT_EQ(server.requests().size(), 1U);
}

// ---- limits, headers and the pool -----------------------------------------------------------------------------------
TEST_F(ClientTest, TheLongPollsHaveTheLongerReadLimit) {
  Json wait = {{"plan_revision", 1}, {"orders", false}, {"server_time", "2026-03-01T10:00:00Z"}};
  server.on("GET", "/agent/v1/wait", Answer::json(wait).after(0.4));
  server.on("GET", "/agent/v1/plan", Answer::json({{"revision", 1}}).after(0.4));
  // Both answers take 0.4 s. That is within the 1.5 s allowed for wait but past the 0.2 s that
  // plan has, so the same delay passes for one and fails for the other.
  client(credential_with(TOKEN_A), {.connect_timeout_s = 0.2, .call_timeout_s = 0.2, .wait_read_timeout_s = 1.5});
  EXPECT_EQ(run(client_->wait(0)).plan_revision, 1);
  auto caught = failure_of(client_->plan());
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->text, "GET /agent/v1/plan did not reach the server: ReadTimeout: timed out");
}

// A proxy in front of the server may answer a held long-poll with interim answers at once: the poll still ends
// with the server's answer, and the next one goes on the same connection.
TEST_F(ClientTest, ALongPollReadsPastInterimAnswersToTheServersAnswer) {
  Json wait = {{"plan_revision", 4}, {"orders", true}, {"server_time", "2026-03-01T10:00:00Z"}};
  server.on("GET", "/agent/v1/wait",
            Answer::json(wait).preceded_by(100, "Continue").preceded_by(103, "Early Hints").after(0.3));
  client();
  // The second round shows that the first left nothing behind: an answer still unread on the
  // connection would be taken for the start of the next one.
  for (int poll = 0; poll < 2; ++poll) {
    const WaitAnswer answer = run(client_->wait(3));
    EXPECT_EQ(answer.plan_revision, 4);
    EXPECT_TRUE(answer.orders);
  }
  EXPECT_EQ(server.connections(), 1U);
}

TEST_F(ClientTest, ACallsLimitBoundsItsWholeAnswerNotEachPiece) {
  // Each piece comes well within one wait, but the whole answer takes several times the call's limit.
  Json wait = {{"plan_revision", 1}, {"orders", false}, {"server_time", "2026-03-01T10:00:00Z"}};
  server.on("GET", "/agent/v1/wait", Answer::json(wait).trickled(0.05, 2));
  server.on("GET", "/agent/v1/plan", Answer::json({{"revision", 1}, {"plan", nullptr}}).trickled(0.05, 2));
  // The gap of 0.05 s is below both limits, so a clock started again with each piece would not run
  // out; only one that runs over the whole answer ends these calls. The connect limit of 2 s is
  // kept well out of the way.
  client(credential_with(TOKEN_A), {.connect_timeout_s = 2.0, .call_timeout_s = 0.2, .wait_read_timeout_s = 0.4});
  for (auto [path, caught] : {std::pair{"/agent/v1/wait", failure_of(client_->wait(0))},
                              std::pair{"/agent/v1/plan", failure_of(client_->plan())}}) {
    ASSERT_TRUE(caught) << path;
    EXPECT_EQ(caught->kind, "UnreachableError");
    EXPECT_EQ(caught->text, "GET " + std::string(path) + " did not reach the server: ReadTimeout: timed out");
    EXPECT_EQ(caught->status, std::nullopt);
  }
}

TEST_F(ClientTest, CallsShareOneKeptConnectionAndCarryTheUserAgent) {
  server.on("GET", "/agent/v1/plan", Answer::json({{"revision", 1}}));
  server.on("POST", RESULT_PATH, Answer::json(Json::object()));
  client();
  run(client_->plan());
  run(client_->order_result(JOB, Json::object()));
  // A GET, a POST and another GET use one connection in turn, which works only if each answer has
  // been read to its end.
  run(client_->plan());
  EXPECT_EQ(server.connections(), 1U);
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("User-Agent"), user_agent());
  EXPECT_EQ(user_agent(), "halvane-agent/" + version());
}

}  // namespace
}  // namespace halvane_agent::client
