/*
 * Sends requests through a fully wired application and checks what the request middleware leaves
 * behind: the id on the answer, one log line and one metrics record. The same id has to show up in
 * the request state, the answer header, the error envelope and the lines logged while the request
 * runs. Time comes from a clock the test can pass in, and metrics from a store placed in the
 * application state. A cancelled request is the exception and leaves no line and no record.
 */
#include "halvane/server/request_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "halvane/async/async.h"
#include "halvane/logging.h"
#include "support/log_capture.h"
#include "test_app.h"

namespace {

using halvane::json::Json;
using halvane::server::PoolTimeoutError;
using halvane::server::Request;
using halvane::server::RequestMetrics;
using halvane::server::Response;
using halvane::server::testing::keys_of;
using halvane::server::testing::make_app;
using halvane::server::testing::make_request;
using testing::ElementsAre;
using testing::MatchesRegex;

// The default response has status 200, which the metrics test relies on.
Response ok(Request&) { return {}; }

// Throws before it stores anything when broken, so calls holds only the records it accepted.
// Comparing calls as whole values lets a test check route, status and duration together.
struct RecordingMetrics : RequestMetrics {
  struct Call {
    std::optional<std::string> route;
    int status;
    std::int64_t duration_ms;
    bool operator==(const Call&) const = default;
  };
  void record_route(const std::optional<std::string>& route, int status, std::int64_t duration_ms) override {
    if (broken) throw std::runtime_error("store is down");
    calls.push_back({route, status, duration_ms});
  }
  // Can be switched on between requests, so that one application meets both a working and a
  // failing store.
  bool broken = false;
  std::vector<Call> calls;
};

// An inbound id is used only if it has 1 to 64 characters of the allowed set; otherwise a new one
// is generated. The first row is 7 characters plus 57, exactly 64, and one more letter is refused.
// The row with a final line break guards against a pattern whose end anchor also matches before a
// newline.
TEST(RequestLog, HonoursOnlyAWellFormedInboundIdAndUsesOneIdThroughout) {
  struct Case {
    const char* name;
    std::optional<std::string> inbound;
    bool honoured;
  };
  const std::string longest(64, 'a');
  const Case cases[] = {
      {"64 allowed characters", "A-z_0.9" + std::string(57, 'x'), true},
      {"64 letters", longest, true},
      {"65 characters", longest + "a", false},
      {"a space", "a b", false},
      {"a slash", "a/b", false},
      {"a final line break", "abc\n", false},
      {"empty", "", false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halvane::test::LogCapture capture("info");
    auto app = make_app();
    std::string seen_on_state;
    app->router().add("GET", "/x", [&](Request& r) {
      // The pointer is followed without a check, so the middleware must have stored the id as a
      // std::string before the route runs.
      seen_on_state = *r.state.get_if<std::string>(halvane::server::REQUEST_ID_KEY);
      return Response{};
    });
    Request r = make_request("GET", "/x");
    // Spelled with "ID" here and answered as "Id", so the lookup has to ignore case.
    if (c.inbound) r.headers.emplace_back("X-Request-ID", *c.inbound);
    Response answer = app->handle(r);
    // The request middleware is outermost and adds its header after the security headers are on
    // the answer, which puts the id last.
    const std::string id(answer.headers.back().second);
    EXPECT_EQ(answer.headers.back().first, "X-Request-Id");
    if (c.honoured) {
      EXPECT_EQ(id, *c.inbound);
    } else {
      EXPECT_THAT(id, MatchesRegex("req_[0-9a-f]{12}"));
    }
    EXPECT_EQ(seen_on_state, id);
    auto lines = capture.events("request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["request_id"], id);
  }
}

TEST(RequestLog, OneLinePerRequestWithItsFieldsInOrderAndTruncatedDuration) {
  halvane::test::LogCapture capture("info");
  // One reading for the start and one for the end: 6.9 ms less 5 ms is 1.9 ms, logged as 1. The
  // clock takes readings from the front of a shared list, so copies of it use up the same two
  // values; a third reading would find the list empty.
  auto ticks = std::make_shared<std::vector<std::chrono::nanoseconds>>(
      std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(5'000'000), std::chrono::nanoseconds(6'900'000)});
  auto app = make_app(nullptr, [ticks] {
    auto now = ticks->front();
    ticks->erase(ticks->begin());
    return now;
  });
  app->router().add("GET", "/signup/{token}", [](Request&) {
    // Logged from inside the route without naming an id. The line must still carry one, which
    // shows that the id is bound to the logging context while the request runs.
    halvane::logging::get_logger("test.route").info("inside");
    Response r;
    r.status = 201;
    return r;
  });
  Request r = make_request("GET", "/signup/tok3n-value");
  Response answer = app->handle(r);

  auto inside = capture.events("inside");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0]["request_id"], answer.headers.back().second);
  auto lines = capture.events("request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(keys_of(lines[0]),
              ElementsAre("method", "path", "status", "duration_ms", "request_id", "event", "level", "timestamp"));
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[0]["path"], "/signup/[redacted]");
  EXPECT_EQ(lines[0]["status"], 201);
  EXPECT_EQ(lines[0]["duration_ms"], 1);
  EXPECT_EQ(lines[0]["level"], "info");

  // Once the request is over, nothing of it stays bound.
  EXPECT_TRUE(halvane::logging::bound_context().empty());
  // The same logger call outside a request has to come out without an id, or later lines would be
  // credited to a finished request.
  halvane::logging::get_logger("test.after").info("after");
  EXPECT_FALSE(capture.events("after").at(0).contains("request_id"));
}

// The line must show the status the client gets, including when an exception passes through the
// middleware and no response is at hand there. The last row has no route at all and fails in the
// router.
TEST(RequestLog, AnErrorLeavingTheChainIsLoggedWithTheStatusItIsAnswered) {
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {{"/boom", 500}, {"/busy", 503}, {"/missing", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    halvane::test::LogCapture capture("info");
    auto app = make_app();
    app->router().add("GET", "/boom", [](Request&) -> Response { throw std::logic_error("broken"); });
    app->router().add("GET", "/busy", [](Request&) -> Response { throw PoolTimeoutError("pool timed out"); });
    Request r = make_request("GET", c.path);
    Response answer = app->handle(r);
    EXPECT_EQ(answer.status, c.status);
    auto lines = capture.events("request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(lines[0]["request_id"], body["error"]["requestId"]);
    EXPECT_EQ(halvane::server::find_header(answer.headers, "X-Request-Id"), body["error"]["requestId"]);
    // The busy and unexpected-error answers bring their own X-Request-Id, while a 404 gets it from
    // the middleware. Either way the client must see it exactly once.
    EXPECT_EQ(std::count_if(answer.headers.begin(), answer.headers.end(),
                            [](const auto& h) { return h.first == "X-Request-Id"; }),
              1);
  }
}

// Cancellation has to reach the caller as the same exception. It is not an answer, so it is
// neither logged as a request or an error nor counted, but the bound context must still be
// released on the way out.
TEST(RequestLog, CancelledRequestWritesNoLineAndLeavesNothingBound) {
  halvane::test::LogCapture capture("info");
  auto metrics = std::make_shared<RecordingMetrics>();
  auto app = make_app();
  // The pointer is converted to the interface type first, so the value put in the state is a
  // pointer to RequestMetrics and not to the test's own class.
  app->state().set(std::string(halvane::server::REQUEST_METRICS_KEY), std::shared_ptr<RequestMetrics>(metrics));
  app->router().add("GET", "/x", [](Request&) -> Response { throw halvane::async::Cancelled{}; });
  Request r = make_request("GET", "/x");
  EXPECT_THROW(app->handle(r), halvane::async::Cancelled);
  EXPECT_TRUE(capture.events("request").empty());
  EXPECT_TRUE(capture.events("unhandled_exception").empty());
  EXPECT_TRUE(metrics->calls.empty());
  EXPECT_TRUE(halvane::logging::bound_context().empty());
}

// A constant clock makes each duration 0, so records can be compared exactly, and it can be read
// any number of times.
TEST(RequestLog, CountsByRoutePatternAndSurvivesABrokenStoreWithOneWarning) {
  halvane::test::LogCapture capture("info");
  auto metrics = std::make_shared<RecordingMetrics>();
  auto app = make_app(nullptr, [] { return std::chrono::nanoseconds(0); });
  app->router().add("GET", "/invite/{token}/accept", ok);

  // Without a store: the line, no warning.
  Request before = make_request("GET", "/invite/abc/accept");
  app->handle(before);
  EXPECT_EQ(capture.events("request").size(), 1u);

  app->state().set(std::string(halvane::server::REQUEST_METRICS_KEY), std::shared_ptr<RequestMetrics>(metrics));
  for (const char* path : {"/invite/abc/accept", "/nowhere"}) {
    Request r = make_request("GET", path);
    app->handle(r);
  }
  // The route is counted by its pattern, so different tokens fall under one entry. A path that
  // matched no route is recorded with no route at all, not with the raw path.
  EXPECT_THAT(metrics->calls, ElementsAre(RecordingMetrics::Call{"/invite/{token}/accept", 200, 0},
                                          RecordingMetrics::Call{std::nullopt, 404, 0}));

  // From here each record fails. The answers must stay 200, and three failures in a row may give
  // only one warning.
  metrics->broken = true;
  for (int i = 0; i < 3; ++i) {
    Request r = make_request("GET", "/invite/abc/accept");
    EXPECT_EQ(app->handle(r).status, 200);
  }
  // One request without a store, two with a working one and three with a broken one make six
  // lines, so a failing store costs no request line.
  EXPECT_EQ(capture.events("request").size(), 6u);
  auto warnings = capture.events("metrics.record_failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(keys_of(warnings[0]), ElementsAre("error", "event", "request_id", "level", "timestamp"));
  // The warning names the exception's type and not its message.
  EXPECT_EQ(warnings[0]["error"], "std::runtime_error");
  EXPECT_EQ(warnings[0]["level"], "warning");
}

}  // namespace
