/*
 * These tests pin what the shared error handlers answer and log for each kind of exception:
 * status, headers in order, JSON envelope and log line. Most of them run through Bare, which
 * registers a route that throws, sends one request to it and returns the answer. No middleware is
 * installed there, so each header and request id in the answer comes from the handlers or the
 * exception itself. Log lines are read back through a capture that is opened before the request is
 * sent.
 */
#include "halvane/server/error_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "halvane/errors.h"
#include "support/log_capture.h"
#include "test_app.h"

namespace {

using halvane::ErrorCode;
using halvane::HalvaneError;
using halvane::json::Json;
using halvane::server::Application;
using halvane::server::HeaderList;
using halvane::server::HttpException;
using halvane::server::PoolTimeoutError;
using halvane::server::Request;
using halvane::server::RequestValidationError;
using halvane::server::Response;
using halvane::server::security_headers;
using halvane::server::testing::FakeSettings;
using halvane::server::testing::header_names;
using halvane::server::testing::keys_of;
using halvane::server::testing::make_app;
using halvane::server::testing::make_request;
using testing::ElementsAre;
using testing::MatchesRegex;

// The order counts, because tests compare whole name lists with this one.
// Strict-Transport-Security is left out since it depends on the settings; tests that expect it
// append it after these six.
const std::vector<std::string> SIX = {"Content-Security-Policy",    "X-Frame-Options",
                                      "X-Content-Type-Options",     "Referrer-Policy",
                                      "Cross-Origin-Opener-Policy", "Permissions-Policy"};

// The handlers alone, without any middleware: what each answer carries of its own making.
struct Bare {
  // Each Bare owns its application, so a route added in one case cannot be reached from another.
  Application app;
  // With a null pointer the settings key is not set at all, which is how the tests cover an
  // application that has no settings. The answers then carry six security headers, as they do over
  // plain http.
  explicit Bare(std::shared_ptr<const halvane::server::SettingsView> settings = nullptr) {
    if (settings) app.state().set(std::string(halvane::server::SETTINGS_KEY), settings);
    halvane::server::install_error_handlers(app);
  }
  // Registers the thrower as a GET route and requests that same path at once. The closure is
  // copied into the route, but what it captured by reference still belongs to the caller; that
  // holds because the request is handled before this call returns. The empty return after the
  // throw only satisfies the handler's return type.
  template <class F>
  Response raise(F thrower, std::string path = "/x") {
    app.router().add("GET", path, [thrower](Request&) -> Response {
      thrower();
      return {};
    });
    Request r = make_request("GET", path);
    return app.handle(r);
  }
};

// Parsing throws on text that is not valid JSON, so a malformed body fails the test here and not
// in a later comparison.
Json body_of(const Response& r) { return Json::parse(r.body); }

// Covers the three inputs of security_headers: no settings, http and https. Only https adds the
// seventh header, and it comes last.
TEST(ErrorHandlers, SecurityHeadersAreSixOrSevenAndAFreshCopyEachTime) {
  FakeSettings http(false), https(true);
  EXPECT_EQ(header_names(security_headers(nullptr)), SIX);
  EXPECT_EQ(header_names(security_headers(&http)), SIX);
  auto over_https = security_headers(&https);
  // An assertion that ends the test, since back() and front() below need a list that is not empty.
  ASSERT_EQ(over_https.size(), 7u);
  EXPECT_EQ(over_https.back(),
            (std::pair<std::string, std::string>{"Strict-Transport-Security", "max-age=31536000; includeSubDomains"}));
  EXPECT_EQ(over_https.front().second,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
            "https://maps.googleapis.com; connect-src 'self'; worker-src 'self'; frame-ancestors 'none'; "
            "base-uri 'self'; form-action 'self'; object-src 'none'");
  // Neither emptying one returned list nor changing an entry of another may show in a later call.
  // Entry 1 is X-Frame-Options, so it must still read DENY and the list must still have seven
  // entries.
  over_https.clear();
  security_headers(&https)[1].second = "ALLOW";
  EXPECT_EQ(security_headers(&https)[1].second, "DENY");
  EXPECT_EQ(security_headers(&https).size(), 7u);
}

// The error code is the same in every row, so the differences come from status and details alone.
// A delay becomes a header only with 429 or 503, and only if it is a finite number that is not
// negative. It is cut to whole seconds: 2.9 gives "2" and 0.4 gives "0". The row with -0.5 shows
// that the sign is judged before the cut, which would otherwise turn it into an acceptable zero.
TEST(ErrorHandlers, HalvaneErrorAnswersItsEnvelopeWithRetryAfterOnlyForAUsableDelay) {
  struct Case {
    const char* name;
    int status;
    std::optional<Json> details;
    std::optional<std::string> retry_after;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"429 fraction", 429, Json{{"retry_after_s", 2.9}}, "2"},
      {"503 integer", 503, Json{{"retry_after_s", 7}}, "7"},
      {"503 zero", 503, Json{{"retry_after_s", 0.4}}, "0"},
      {"400 never", 400, Json{{"retry_after_s", 2.9}}, std::nullopt},
      {"500 never", 500, Json{{"retry_after_s", 2.9}}, std::nullopt},
      {"no entry", 503, Json{{"other", 1}}, std::nullopt},
      {"text", 503, Json{{"retry_after_s", "5"}}, std::nullopt},
      {"boolean", 503, Json{{"retry_after_s", true}}, std::nullopt},
      {"negative", 429, Json{{"retry_after_s", -1}}, std::nullopt},
      {"negative fraction", 429, Json{{"retry_after_s", -0.5}}, std::nullopt},
      {"nan", 503, Json{{"retry_after_s", nan}}, std::nullopt},
      {"infinite", 503, Json{{"retry_after_s", inf}}, std::nullopt},
      {"no details", 503, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare bare;
    Response r = bare.raise(
        [&] { throw HalvaneError(ErrorCode::RATE_LIMITED, "slow down", c.status, std::nullopt, c.details); });
    EXPECT_EQ(r.status, c.status);
    // Left empty when no delay is expected. Comparing the whole list then also shows that this
    // answer gets no security headers and no X-Request-Id from its handler.
    HeaderList expected;
    if (c.retry_after) expected.emplace_back("Retry-After", *c.retry_after);
    EXPECT_EQ(r.headers, expected);
    // NaN and Infinity are not JSON, so a body that spells them out could not be parsed. Status
    // and headers have been checked by now; only the envelope checks are skipped.
    if (r.body.find("NaN") != std::string::npos || r.body.find("Infinity") != std::string::npos) continue;
    Json error = body_of(r)["error"];
    EXPECT_EQ(error["code"], "RATE_LIMITED");
    if (c.details) {
      EXPECT_EQ(error["details"], *c.details);  // the delay stays in the details either way
    } else {
      // The entry has to be absent, not null. contains() asks without side effects, whereas
      // operator[] on this mutable object would insert a null entry.
      EXPECT_FALSE(error.contains("details"));
    }
  }
}

// An empty details object still appears in the envelope, unlike details that were not given. The
// key order is part of what is checked, so keys are listed in the order the parsed object holds
// them.
TEST(ErrorHandlers, HalvaneErrorEnvelopeKeepsFieldAndDetailsInOrder) {
  Bare bare;
  Response r = bare.raise(
      [] { throw HalvaneError(ErrorCode::HOME_INVALID_TIMEZONE, "not an IANA timezone", 422, "tz", Json::object()); });
  EXPECT_EQ(r.content_type, "application/json");
  Json error = body_of(r)["error"];
  EXPECT_THAT(keys_of(error), ElementsAre("code", "message", "field", "details", "requestId"));
  EXPECT_EQ(error["field"], "tz");
  EXPECT_EQ(error["details"], Json::object());
  // No middleware has put an id on this request, so the answer carries a generated one: "req_" and
  // twelve lower-case hex digits.
  EXPECT_THAT(error["requestId"].get<std::string>(), MatchesRegex("req_[0-9a-f]{12}"));
}

// The field is the last element of the first record's location. In the first row the second record
// points at "other", yet the answer names "email"; a list index such as 0 is turned into the text
// "0". An empty, null or absent location, or no records at all, leaves the field out without
// making the answer fail.
TEST(ErrorHandlers, ValidationFailureNamesTheFieldAndDropsInputAndContext) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    std::optional<std::string> field;
  };
  // Carries both entries that must not come back to the client, input and ctx. The location is an
  // array of two strings: braces make a JSON object only when each element is itself a pair that
  // starts with a string.
  const Json email = {{"type", "value_error"},
                      {"loc", {"body", "email"}},
                      {"msg", "bad"},
                      {"input", "secret@example.com"},
                      {"ctx", {{"error", "x"}}}};
  const Case cases[] = {
      {"named", {email, {{"loc", {"body", "other"}}}}, "email"},
      {"list index", {{{"loc", {"body", "items", 0}}, {"msg", "m"}}}, "0"},
      {"empty location", {{{"loc", Json::array()}, {"msg", "m"}}}, std::nullopt},
      {"null location", {{{"loc", nullptr}}}, std::nullopt},
      {"no location", {{{"msg", "m"}}}, std::nullopt},
      {"no records", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare bare;
    Response r = bare.raise([&] { throw RequestValidationError(c.records); });
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(r.headers.empty());
    Json error = body_of(r)["error"];
    EXPECT_EQ(error["code"], "VALIDATION_FAILED");
    EXPECT_EQ(error["message"], "The request did not validate");
    if (c.field) {
      EXPECT_EQ(error["field"], *c.field);
    } else {
      EXPECT_FALSE(error.contains("field"));
    }
    // Records are stripped, not dropped, so their number has to stay the same. The loop below
    // would pass without checking anything if the list came back empty.
    ASSERT_EQ(error["details"].size(), c.records.size());
    for (const auto& record : error["details"]) {
      EXPECT_FALSE(record.contains("input"));
      EXPECT_FALSE(record.contains("ctx"));
    }
  }
  // The table only proves that two entries are gone. This part shows that the remaining ones keep
  // their values and their order.
  Bare bare;
  Response answer = bare.raise([&] { throw RequestValidationError(std::vector<Json>{email}); });
  Json first = body_of(answer)["error"]["details"][0];
  EXPECT_EQ(first, (Json{{"type", "value_error"}, {"loc", {"body", "email"}}, {"msg", "bad"}}));
  EXPECT_THAT(keys_of(first), ElementsAre("type", "loc", "msg"));
}

// A detail becomes the message only if it is text and not empty; an object, an empty string or no
// detail gives a sentence built from the status. The code follows from the status, so a 503 raised
// this way is INTERNAL_ERROR, while an exhausted pool answers 503 with SERVICE_BUSY. The
// exception's headers are passed on unchanged, with nothing added.
TEST(ErrorHandlers, HttpExceptionAnswersItsStatusWithTheCodeForIt) {
  struct Case {
    int status;
    std::optional<Json> detail;
    HeaderList headers;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {404, Json("Not Found"), {}, "NOT_FOUND", "Not Found"},
      {404, Json(""), {}, "NOT_FOUND", "The request could not be served (HTTP 404)"},
      {404, Json{{"why", "x"}}, {}, "NOT_FOUND", "The request could not be served (HTTP 404)"},
      {404, std::nullopt, {}, "NOT_FOUND", "The request could not be served (HTTP 404)"},
      {405, Json("Method Not Allowed"), {{"Allow", "POST"}}, "VALIDATION_FAILED", "Method Not Allowed"},
      {429, Json("Too Many"), {{"Retry-After", "9"}}, "RATE_LIMITED", "Too Many"},
      {503, Json("down"), {}, "INTERNAL_ERROR", "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Bare bare;
    Response r = bare.raise([&] { throw HttpException(c.status, c.detail, c.headers); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
    Json error = body_of(r)["error"];
    // Holds for the row with an object as detail too: it is not passed on as details.
    EXPECT_THAT(keys_of(error), ElementsAre("code", "message", "requestId"));
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["message"], c.message);
  }
}

// The answer is built whole by the handler, security headers included, and runs once per scheme
// because https adds one header in the middle of the order.
TEST(ErrorHandlers, BusyAnswerCarriesItsHeadersInOrderAndLogsAWarning) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    halvane::test::LogCapture capture("info");
    Bare bare(std::make_shared<FakeSettings>(https));
    Response r = bare.raise(
        [] {
          // The text ends in a parenthesised hint with a link. The log line is expected to keep
          // the part before it and drop the rest.
          throw PoolTimeoutError(
              "QueuePool limit of size 5 overflow 10 reached, connection timed out, timeout 30.00 "
              "(Background on this error at: https://example.invalid/e/20/3o7r)");
        },
        "/reset/tok-123");
    EXPECT_EQ(r.status, 503);
    std::vector<std::string> names = SIX;
    if (https) names.push_back("Strict-Transport-Security");
    names.push_back("X-Request-Id");
    names.push_back("Retry-After");
    EXPECT_EQ(header_names(r.headers), names);
    EXPECT_EQ(r.headers.back().second, "2");
    Json error = body_of(r)["error"];
    EXPECT_EQ(error["code"], "SERVICE_BUSY");
    EXPECT_EQ(error["message"], "The service is busy; try again in a moment");
    EXPECT_EQ(error["details"], (Json{{"retry_after_s", 2}}));
    // The id sits just before Retry-After, which is last. Over http there are 8 headers and this
    // reads index 6; over https there are 9 and it reads index 7.
    EXPECT_EQ(error["requestId"], r.headers[names.size() - 2].second);

    auto lines = capture.events("db.pool_exhausted");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(keys_of(lines[0]),
                ElementsAre("request_id", "method", "path", "detail", "effect", "fix", "event", "level", "timestamp"));
    EXPECT_EQ(lines[0]["level"], "warning");
    EXPECT_EQ(lines[0]["request_id"], error["requestId"]);
    // The last segment was sent as a token, and the log must not show it.
    EXPECT_EQ(lines[0]["path"], "/reset/[redacted]");
    EXPECT_EQ(lines[0]["detail"], "QueuePool limit of size 5 overflow 10 reached, connection timed out, timeout 30.00");
    EXPECT_EQ(lines[0]["effect"], "answered SERVICE_BUSY; a write may have committed before the wait");
    EXPECT_EQ(lines[0]["fix"], "look for requests holding connections for long (the request log's duration_ms)");
  }
}

// The client learns only the request id, which has to be the same in the header, the message, the
// envelope and the log line. The exception's own text goes to the log alone, with the credential
// in it removed.
TEST(ErrorHandlers, UnexpectedErrorAnswersOneIdEverywhereAndLogsARedactedTrace) {
  halvane::test::LogCapture capture("info");
  Bare bare;
  Response r = bare.raise([] { throw std::runtime_error("upstream said Authorization: Bearer s3cr3t.t0ken"); });
  EXPECT_EQ(r.status, 500);
  // No Retry-After follows here, so the id is the last header and back() below can read it.
  std::vector<std::string> names = SIX;
  names.push_back("X-Request-Id");
  EXPECT_EQ(header_names(r.headers), names);
  const std::string id = r.headers.back().second;
  Json error = body_of(r)["error"];
  EXPECT_THAT(keys_of(error), ElementsAre("code", "message", "requestId"));
  EXPECT_EQ(error["code"], "INTERNAL_ERROR");
  EXPECT_EQ(error["message"], "Internal error; quote request id " + id);
  EXPECT_EQ(error["requestId"], id);

  auto lines = capture.events("unhandled_exception");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(keys_of(lines[0]),
              ElementsAre("request_id", "method", "path", "error", "traceback", "event", "level", "timestamp"));
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["request_id"], id);
  EXPECT_EQ(lines[0]["error"], "std::runtime_error");
  const std::string trace = lines[0]["traceback"];
  // The two checks belong together: the trace keeps the text up to the credential, so it was
  // redacted and not left out altogether.
  EXPECT_THAT(trace, testing::HasSubstr("std::runtime_error: upstream said Authorization:"));
  EXPECT_THAT(trace, testing::Not(testing::HasSubstr("s3cr3t")));
}

// The stored value 42 is not text and is passed over. The id generated in its place is not written
// back to the request, so two calls give two different ids. Once text is stored under the key, it
// is returned as it is.
TEST(ErrorHandlers, AnIdThatIsNoTextOnTheRequestGivesAFreshOneEachTime) {
  Request r = make_request("GET", "/");
  r.state.set(std::string(halvane::server::REQUEST_ID_KEY), 42);
  const std::string a = halvane::server::request_id_of(r);
  const std::string b = halvane::server::request_id_of(r);
  EXPECT_THAT(a, MatchesRegex("req_[0-9a-f]{12}"));
  EXPECT_NE(a, b);
  r.state.set(std::string(halvane::server::REQUEST_ID_KEY), std::string("abc"));
  EXPECT_EQ(halvane::server::request_id_of(r), "abc");
}

}  // namespace
