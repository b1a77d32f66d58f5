#include "halvane/http/http.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/net/lookup.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/limit_at_step.h"
#include "support/shared_processor.h"
#include "support/sound_server.h"
#include "support/test_addresses.h"
#include "support/test_tls.h"
#include "support/tls_flood.h"

namespace halvane::http {
namespace {

namespace asio = boost::asio;
using test::Answer;
using test::FakeAgentServer;
using test::FakeServerOptions;

// The test's one event loop: a pool and its connections belong to one loop for their whole life.
halvane::async::Loop loop;

template <class T>
T run_async(async::Awaitable<T> work) {
  return async::run_until_complete(loop, std::move(work));
}
template <class F>
  requires std::is_invocable_v<F&>
auto run_async(F&& make) {
  return run_async(make());
}

constexpr std::string_view AGENT = "halvane-agent/test";

Pool make_pool(const std::string& url, PoolOptions options = {}) {
  options.base_url = url;
  options.user_agent = std::string(AGENT);
  return Pool(std::move(options));
}

Request get(std::string target, Timeouts timeouts = {}) {
  return Request{.method = "GET", .target = std::move(target), .headers = {}, .body = {}, .timeouts = timeouts};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a call ended with: its answer, or the kind and text of its failure.
struct Outcome {
  std::optional<Response> response;
  std::string kind;
  std::string text;
  double elapsed_s = 0;
};

Outcome attempt(Pool& pool, Request request) {
  Outcome outcome;
  auto start = std::chrono::steady_clock::now();
  try {
    outcome.response = run_async(pool.send(std::move(request)));
  } catch (const TransportError& error) {
    outcome.kind = std::string(error.kind());
    outcome.text = error.what();
  }
  outcome.elapsed_s = seconds_since(start);
  return outcome;
}

TEST(HttpPool, WritesTheRequestAndReadsTheAnswerOverOneKeptConnection) {
  FakeAgentServer server;
  server.on("POST", "/base/agent/v1/enrol", Answer::json({{"ok", true}}, 201).header("X-Extra", "yes"));
  server.on("GET", "/base/agent/v1/plan", Answer::text(200, "plain"));
  auto pool = make_pool(server.url() + "/base/");

  Request post{.method = "POST",
               .target = "/agent/v1/enrol",
               .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}},
               .body = R"({"code":"c"})",
               .timeouts = {}};
  Response first = run_async(pool.send(post));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.reason, "Created");
  EXPECT_EQ(first.header("x-extra"), "yes");
  EXPECT_EQ(first.body, R"({"ok":true})");
  Response second = run_async(pool.send(get("/agent/v1/plan?x=1")));
  EXPECT_EQ(second.body, "plain");
  // A POST without a body still says how long its (empty) body is.
  Request empty_post{.method = "POST", .target = "/agent/v1/enrol", .headers = {}, .body = {}, .timeouts = {}};
  run_async(pool.send(empty_post));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/base/agent/v1/enrol");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("User-Agent"), std::string(AGENT));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer x");
  EXPECT_EQ(seen[0].body, R"({"code":"c"})");
  EXPECT_EQ(seen[1].target, "/base/agent/v1/plan?x=1");
  EXPECT_EQ(seen[1].header("User-Agent"), std::string(AGENT));
  EXPECT_EQ(seen[1].header("Content-Length"), std::nullopt);
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_EQ(server.connections(), 1U);
  EXPECT_THAT(seen, testing::Each(testing::Field(&test::RecordedRequest::connection, 1U)));
}

TEST(HttpPool, HandsARedirectBackWithoutFollowingIt) {
  FakeAgentServer server;
  server.on("GET", "/agent/v1/wait", Answer::text(302, "").header("Location", server.url() + "/elsewhere"));
  auto pool = make_pool(server.url());
  Response answer = run_async(pool.send(get("/agent/v1/wait")));
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.reason, "Found");
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(HttpPool, AnEmptyReasonPhraseFallsBackToTheStandardOne) {
  FakeAgentServer server;
  Answer raw;
  raw.raw = "HTTP/1.1 502 \r\nContent-Length: 4\r\nConnection: close\r\n\r\noops";
  server.on("GET", "/x", raw);
  auto pool = make_pool(server.url());
  Response answer = run_async(pool.send(get("/x")));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.reason, "Bad Gateway");
  EXPECT_EQ(answer.body, "oops");
}

TEST(HttpPool, EachPhaseHasItsOwnTimeLimit) {
  FakeAgentServer server;
  server.on("GET", "/stall", Answer::stalled());
  server.on("GET", "/slow", Answer::json(json::Json::object()).after(0.4));
  FakeAgentServer silent_tls({.tls = true, .silent = true});
  auto pool = make_pool(server.url());

  // A server that never answers: the read limit, however long connecting may take.
  auto stalled = attempt(pool, get("/stall", {.connect_s = 5.0, .phase_s = 0.3}));
  EXPECT_EQ(stalled.kind, "ReadTimeout");
  EXPECT_EQ(stalled.text, "timed out");
  EXPECT_GE(stalled.elapsed_s, 0.29);
  EXPECT_LT(stalled.elapsed_s, 3.0);

  // An answer within a longer read limit arrives.
  auto slow = attempt(pool, get("/slow", {.connect_s = 5.0, .phase_s = 2.0}));
  ASSERT_TRUE(slow.response) << slow.kind << ": " << slow.text;
  EXPECT_EQ(slow.response->status, 200);

  // A TLS server that accepts and never shakes hands: the connect limit, however long the read limit.
  test::TrustTestAuthority trust;
  auto tls_pool = make_pool(silent_tls.url());
  auto handshake = attempt(tls_pool, get("/", {.connect_s = 0.3, .phase_s = 30.0}));
  EXPECT_EQ(handshake.kind, "ConnectTimeout");
  EXPECT_GE(handshake.elapsed_s, 0.29);
  EXPECT_LT(handshake.elapsed_s, 3.0);
}

// A limit that passes just as a step has succeeded, before the call goes on (forced through the closers' seam),
// fails the call by that limit, and nothing more is done on the connection it closed, kept for the next call neither.
// The answer comes whole in one read, or its body a piece at a time after the head.
TEST(HttpPool, ALimitThatPassesAtTheEndOfAStepThatSucceededFailsByTime) {
  using wire::Step;
  struct Row {
    const char* name;
    Step step;
    bool trickled;
    const char* kind;
  };
  const Row rows[] = {
      {"connecting", Step::connect, false, "ConnectTimeout"},
      {"the TLS handshake", Step::handshake, false, "ConnectTimeout"},
      {"writing the request", Step::write, false, "WriteTimeout"},
      {"the read that brings the whole answer", Step::read, false, "ReadTimeout"},
      {"the read that brings the head alone", Step::read, true, "ReadTimeout"},
  };
  test::TrustTestAuthority trust;
  FakeAgentServer server({.tls = true});
  server.on("GET", "/whole", Answer::json({{"ok", true}}));
  server.on("GET", "/trickled", Answer::json({{"ok", true}}).trickled(0.05, 4));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pool = make_pool(server.url());
    const std::string target = row.trickled ? "/trickled" : "/whole";
    {
      test::LimitAtStep limit(row.step);
      const auto failed = attempt(pool, get(target, {.connect_s = 5.0, .phase_s = 5.0}));
      EXPECT_EQ(failed.kind, row.kind) << failed.text;
      EXPECT_EQ(failed.text, "timed out");
      EXPECT_TRUE(limit.fired());
      const auto again = attempt(pool, get(target, {.connect_s = 5.0, .phase_s = 5.0}));
      EXPECT_TRUE(again.response) << again.kind << ": " << again.text;
      EXPECT_TRUE(limit.steps_on_closed().empty());
    }
  }
}

TEST(HttpPool, AWholeAnswerLimitCutsATrickleThatEachWaitLetsThrough) {
  FakeAgentServer server;
  const std::string body(40, 'x');
  server.on("GET", "/trickle", Answer::text(200, body).trickled(0.05, 2));  // a piece every 50 ms, 1 s in all
  auto pool = make_pool(server.url());

  auto cut = attempt(pool, get("/trickle", {.connect_s = 5.0, .phase_s = 0.5, .answer_s = 0.3}));
  EXPECT_EQ(cut.kind, "ReadTimeout");
  EXPECT_EQ(cut.text, "timed out");
  // Without it, only each wait is limited: a transfer that keeps moving is not cut off.
  auto whole = attempt(pool, get("/trickle", {.connect_s = 5.0, .phase_s = 0.5}));
  ASSERT_TRUE(whole.response) << whole.kind << ": " << whole.text;
  EXPECT_EQ(whole.response->body, body);
}

// Every wait ends at its limit however the server spends it: trickling an element a byte at a time (one limit for
// the reads of an element), sending data that keeps each wait short (the whole answer's limit), or keeping the
// connection so full that no read is ever left waiting, which the stream's expiry alone never ends, with data or
// with TLS records that carry none (session tickets, key updates after the request, which no read ever completes
// on). The hub runs on a processor shared with a busy thread, as on a small machine; the servers keep theirs, and
// so their pace.
TEST(HttpPool, EachWaitEndsAtItsLimitWhetherTheServerTricklesOrFloods) {
  constexpr double MARGIN_S = 4.0;
  constexpr double FOR_S = 12.0;  // the servers give up well past every limit and its margin
  struct Case {
    std::string name;
    test::Stream stream;
    Timeouts timeouts;
    double limit_s;
    std::string expected;
    bool tls = false;
    std::optional<test::TlsRecords> records = std::nullopt;  // a TLS server that floods these instead of `stream`
  };
  const auto records = [](test::TlsRecords kind) { return std::optional<test::TlsRecords>(kind); };
  const std::vector<Case> cases = {
      {"flood", test::flooding_chunks(FOR_S), {.connect_s = 5.0, .phase_s = 0.5, .answer_s = 1.0}, 1.0,
       "ReadTimeout: timed out"},
      {"flood-in-the-handshake", test::flooding_hello_requests(FOR_S), {.connect_s = 1.0, .phase_s = 5.0}, 1.0,
       "ConnectTimeout: timed out", true},
      {"trickled-header", test::trickled_header(FOR_S), {.connect_s = 5.0, .phase_s = 1.0}, 1.0,
       "ReadTimeout: timed out"},
      {"trickled-chunk-line", test::trickled_chunk_line(FOR_S), {.connect_s = 5.0, .phase_s = 1.0}, 1.0,
       "ReadTimeout: timed out"},
      {"trickled-trailers", test::trickled_trailers(FOR_S), {.connect_s = 5.0, .phase_s = 1.0}, 1.0,
       "ReadTimeout: timed out"},
      {"chunk-every-half-second", test::chunk_every(0.5, FOR_S), {.connect_s = 5.0, .phase_s = 1.0, .answer_s = 2.0},
       2.0, "ReadTimeout: timed out"},
      {"session-tickets", {}, {.connect_s = 5.0, .phase_s = 1.0}, 1.0, "ReadTimeout: timed out", true,
       records(test::TlsRecords::session_tickets)},
      {"key-updates", {}, {.connect_s = 5.0, .phase_s = 1.0}, 1.0, "ReadTimeout: timed out", true,
       records(test::TlsRecords::key_updates)},
      // The whole answer's limit bounds a read that each wait's limit would let run on.
      {"session-tickets-past-the-answer-limit", {}, {.connect_s = 5.0, .phase_s = 8.0, .answer_s = 1.0}, 1.0,
       "ReadTimeout: timed out", true, records(test::TlsRecords::session_tickets)},
  };
  const test::TrustTestAuthority trust;
  std::vector<std::unique_ptr<test::SoundServer>> servers;
  std::vector<std::unique_ptr<test::TlsFloodPeer>> floods;
  std::vector<std::string> urls;
  for (const auto& c : cases) {
    if (c.records) {
      floods.push_back(
          std::make_unique<test::TlsFloodPeer>(test::TlsFloodOptions{.records = *c.records, .for_s = FOR_S}));
      urls.push_back(floods.back()->url(""));
    } else {
      servers.push_back(std::make_unique<test::SoundServer>(c.stream, test::Place{.reads_request = !c.tls}));
      const std::string url = servers.back()->url("");
      urls.push_back(c.tls ? "https" + url.substr(4) : url);
    }
  }
  test::SharedProcessor shared;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    auto pool = make_pool(urls[at]);
    const Outcome outcome = attempt(pool, get("/", c.timeouts));
    const std::string ended =
        outcome.response ? "answered " + std::to_string(outcome.response->status) : outcome.kind + ": " + outcome.text;
    EXPECT_EQ(ended, c.expected);
    EXPECT_GE(outcome.elapsed_s, c.limit_s - 0.05);
    EXPECT_LT(outcome.elapsed_s, c.limit_s + MARGIN_S);
  }
}

TEST(HttpPool, ARefusedConnectionFailsAtOnce) {
  unsigned short closed_port;
  {
    FakeAgentServer gone;
    closed_port = gone.port();
  }
  auto pool = make_pool("http://127.0.0.1:" + std::to_string(closed_port));
  auto refused = attempt(pool, get("/", {.connect_s = 5.0, .phase_s = 5.0}));
  EXPECT_EQ(refused.kind, "ConnectError");
  EXPECT_THAT(refused.text, testing::HasSubstr("refused"));
  EXPECT_LT(refused.elapsed_s, 2.0);
}

TEST(HttpPool, ALongPollLeavesOtherCallsTheirOwnConnections) {
  FakeAgentServer server;
  server.on("GET", "/agent/v1/wait", Answer::json({{"held", true}}).after(0.8));
  server.on("POST", "/agent/v1/status", Answer::json({{"beat", true}}));
  auto pool = make_pool(server.url());

  double beat_done_s = 0;
  double wait_done_s = 0;
  auto start = std::chrono::steady_clock::now();
  auto beat = [&]() -> async::Awaitable<void> {
    Request request{.method = "POST", .target = "/agent/v1/status", .headers = {}, .body = "{}", .timeouts = {}};
    Response answer = co_await pool.send(request);
    beat_done_s = seconds_since(start);
    EXPECT_EQ(answer.body, R"({"beat":true})");
  };
  auto wait = [&]() -> async::Awaitable<void> {
    Response held = co_await pool.send(get("/agent/v1/wait"));
    wait_done_s = seconds_since(start);
    EXPECT_EQ(held.body, R"({"held":true})");
  };
  auto both = [&]() -> async::Awaitable<void> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    co_await (wait() && beat());
  };
  run_async(both);
  EXPECT_LT(beat_done_s, wait_done_s);
  EXPECT_EQ(server.connections(), 2U);
}

// Interim answers (a 100 Continue, a 103 Early Hints from a proxy in front of the server) are read and dropped up
// to 32 of them, and the final answer is the answer, its connection kept; a 101 is a final answer.
TEST(HttpPool, InterimAnswersAheadOfTheAnswerAreReadPastOnAKeptConnection) {
  const auto after_continues = [](std::size_t count) {
    Answer answer = Answer::text(200, "sound");
    for (std::size_t i = 0; i < count; ++i) answer.preceded_by(100, "Continue");
    return answer;
  };
  struct Case {
    std::string name;
    Answer answer;
    std::string expected;  // status and body, or the kind and text of the failure
    bool kept;             // the next call goes on the same connection
  };
  const std::vector<Case> cases = {
      {"continue-and-hints", Answer::text(200, "sound").preceded_by(100, "Continue").preceded_by(103, "Early Hints"),
       "200 sound", true},
      // Held a while after the interim answers, as a long-poll is.
      {"held-after-hints", Answer::text(200, "held").preceded_by(103, "Early Hints").after(0.3), "200 held", true},
      {"hints-then-refusal", Answer::text(409, "stale").preceded_by(103, "Early Hints"), "409 stale", true},
      {"unassigned-interim", Answer::text(200, "sound").preceded_by(199, "Odd"), "200 sound", true},
      {"32-interim", after_continues(32), "200 sound", true},
      {"33-interim", after_continues(33),
       "RemoteProtocolError: the server sent more than 32 interim answers ahead of its answer", false},
      {"switching-protocols", Answer::text(101, ""), "101 ", false},
  };
  FakeAgentServer server;
  auto pool = make_pool(server.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/" + c.name, c.answer);
    for (int call = 0; call < 2; ++call) {
      const Outcome outcome = attempt(pool, get("/" + c.name, {.connect_s = 5.0, .phase_s = 2.0}));
      EXPECT_EQ(outcome.response ? std::to_string(outcome.response->status) + " " + outcome.response->body
                                 : outcome.kind + ": " + outcome.text,
                c.expected);
    }
    const auto asked = server.requests("GET", "/" + c.name);
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[0].connection == asked[1].connection, c.kept);
  }
  EXPECT_EQ(server.requests().front().connection, server.requests("GET", "/32-interim").back().connection);
}

// The kind of failure a call ended with, or "" for an answer.
async::Awaitable<std::string> failure_kind(Pool& pool, Request request) {
  try {
    co_await pool.send(std::move(request));
  } catch (const TransportError& error) {
    co_return std::string(error.kind());
  }
  co_return "";
}

TEST(HttpPool, CallsBeyondTheConnectionLimitWaitTheirTurn) {
  FakeAgentServer server;
  server.on("GET", "/slow", Answer::json(json::Json::object()).after(0.2));
  server.on("GET", "/stall", Answer::stalled());
  auto pool = make_pool(server.url(), {.max_connections = 1});
  using boost::asio::experimental::awaitable_operators::operator&&;

  // The second call waits for the first one's connection and then reuses it.
  auto [first, second] = run_async(failure_kind(pool, get("/slow")) && failure_kind(pool, get("/slow")));
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
  EXPECT_EQ(server.connections(), 1U);

  // A wait for a free connection longer than the call's limit fails on its own.
  auto [stalled, waiting] = run_async(failure_kind(pool, get("/stall", {.connect_s = 5.0, .phase_s = 1.0})) &&
                                      failure_kind(pool, get("/slow", {.connect_s = 5.0, .phase_s = 0.2})));
  EXPECT_EQ(stalled, "ReadTimeout");
  EXPECT_EQ(waiting, "PoolTimeout");
}

TEST(HttpPool, ACancelledCallClosesItsConnectionInsteadOfKeepingIt) {
  FakeAgentServer server;
  server.on("GET", "/stall", Answer::stalled());
  server.on("GET", "/ok", Answer::json(json::Json::object()));
  auto pool = make_pool(server.url());
  run_async(pool.send(get("/ok")));
  ASSERT_EQ(server.connections(), 1U);

  auto stalled = async::Task::spawn(loop.get_executor(), "stalled",
                                    [&]() -> async::Awaitable<void> { co_await pool.send(get("/stall")); });
  std::exception_ptr ended;
  run_async([&]() -> async::Awaitable<void> {
    co_await async::sleep(0.2);
    stalled.cancel();
    ended = co_await stalled.join();
  });
  EXPECT_TRUE(test::is_cancelled(ended));

  // The stalled request went out on the kept connection; the next call needs a new one.
  EXPECT_EQ(run_async(pool.send(get("/ok"))).status, 200);
  EXPECT_EQ(server.connections(), 2U);
  EXPECT_EQ(server.requests().back().connection, 2U);
}

TEST(HttpPool, AConnectionTheServerClosedWhileIdleIsNotReused) {
  FakeAgentServer server;
  Answer closes_silently;  // keeps quiet about closing: no "Connection: close"
  closes_silently.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  server.on("GET", "/once", closes_silently);
  server.on("GET", "/ok", Answer::json(json::Json::object()));
  auto pool = make_pool(server.url());
  run_async(pool.send(get("/once")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto next = attempt(pool, get("/ok"));
  ASSERT_TRUE(next.response) << next.kind << ": " << next.text;
  EXPECT_EQ(server.connections(), 2U);
}

TEST(HttpPool, AnAnswerBeyondTheBodyLimitIsRefused) {
  FakeAgentServer server;
  server.on("GET", "/big", Answer::text(200, std::string(2048, 'x')));
  server.on("GET", "/fits", Answer::text(200, std::string(1024, 'x')));
  auto pool = make_pool(server.url(), {.max_body_bytes = 1024});
  EXPECT_EQ(run_async(pool.send(get("/fits"))).body.size(), 1024U);
  EXPECT_THROW(run_async(pool.send(get("/big"))), BodyTooLargeError);
}

TEST(HttpPool, ARequestsOwnBodyLimitStopsTheReadWhenSmallerThanThePools) {
  FakeAgentServer server;
  server.on("GET", "/big", Answer::text(200, std::string(2048, 'x')));
  // Chunked with no length announced, and cut off after its first chunk: only a limit applied while the body
  // streams in tells it apart from a dropped answer.
  Answer streamed;
  streamed.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'x') + "\r\n";
  server.on("GET", "/streamed", streamed);
  auto pool = make_pool(server.url(), {.max_body_bytes = 1024});

  struct Case {
    std::string target;
    std::optional<std::size_t> limit;
    std::size_t applied;
  };
  for (const Case& c : {Case{"/big", 100, 100}, Case{"/streamed", 100, 100}, Case{"/big", 4096, 1024}}) {
    SCOPED_TRACE(c.target + " " + std::to_string(*c.limit));
    Request request = get(c.target);
    request.max_body_bytes = c.limit;
    try {
      run_async(pool.send(std::move(request)));
      ADD_FAILURE() << "the answer was taken";
    } catch (const BodyTooLargeError& error) {
      EXPECT_EQ(error.limit(), c.applied);
      EXPECT_EQ(error.status(), 200);
      EXPECT_EQ(std::string(error.what()), "the answer's body is larger than " + std::to_string(c.applied) + " bytes");
    }
  }
  // A body of exactly the request's limit is taken whole.
  server.on("GET", "/fits", Answer::text(200, std::string(100, 'x')));
  Request exact = get("/fits");
  exact.max_body_bytes = 100;
  EXPECT_EQ(run_async(pool.send(std::move(exact))).body.size(), 100U);
}

TEST(HttpPool, AnotherStatusThanTheOneWhoseBodyIsWantedComesBackWithItsHeadAlone) {
  FakeAgentServer server;
  Answer endless;  // a page announced long that never ends
  endless.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\n<html>";
  endless.stall = true;
  server.on("GET", "/broken", endless);
  server.on("GET", "/ok", Answer::text(200, "sound"));
  auto pool = make_pool(server.url());

  Request broken = get("/broken", {.connect_s = 5.0, .phase_s = 30.0});
  broken.body_only_for = 200;
  Response refused = run_async(pool.send(std::move(broken)));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "");
  // The page was left unread: its connection is not used again.
  Request ok = get("/ok");
  ok.body_only_for = 200;
  EXPECT_EQ(run_async(pool.send(std::move(ok))).body, "sound");
  EXPECT_EQ(server.connections(), 2U);
}

TEST(HttpPool, ContentCodingsAreUndoneAndTheLimitCountsWhatTheyGive) {
  std::string sound;
  for (int i = 0; i < 300; ++i) sound += "chime " + std::to_string(i) + ";";
  const std::string gzip = test::content_coded(sound, "gzip");
  std::string corrupt = gzip;
  for (std::size_t at = 20; at < 40; ++at) corrupt[at] = static_cast<char>(~corrupt[at]);

  struct Case {
    std::string name;
    std::string coding;  // Content-Encoding; empty: none
    std::string body;    // as sent
    bool decode = true;
    std::size_t limit = 1 << 20;
    std::string expected;  // the body taken, or the kind of failure
  };
  // Coded `times` over, gzip and deflate in turn: up to three layers (the server's, a proxy's and one to spare) are
  // undone; past them the answer is refused before its body is read (128 layers once took the whole program down).
  const auto layered = [&](std::string name, std::size_t times, std::string expected) {
    Case coded{std::move(name), "", sound, true, 1 << 20, std::move(expected)};
    for (std::size_t layer = 0; layer < times; ++layer) {
      const std::string coding = layer % 2 == 0 ? "gzip" : "deflate";
      coded.body = test::content_coded(coded.body, coding);
      coded.coding += (layer == 0 ? "" : ", ") + coding;
    }
    return coded;
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", gzip, true, 1 << 20, sound},
      {"zlib-deflate", "deflate", test::content_coded(sound, "deflate"), true, 1 << 20, sound},
      {"raw-deflate", "Deflate", test::content_coded(sound, "raw deflate"), true, 1 << 20, sound},
      {"both", "gzip, deflate", test::content_coded(gzip, "deflate"), true, 1 << 20, sound},
      layered("layered-3-times", 3, sound),
      layered("layered-4-times", 4, "DecodingError"),
      layered("layered-128-times", 128, "DecodingError"),
      {"identity", "identity", sound, true, 1 << 20, sound},
      {"unknown", "br", "as it came", true, 1 << 20, "as it came"},
      {"empty", "gzip", "", true, 1 << 20, ""},
      {"not-asked", "gzip", gzip, false, 1 << 20, gzip},
      {"corrupt", "gzip", corrupt, true, 1 << 20, "DecodingError"},
      {"cut-short", "gzip", gzip.substr(0, gzip.size() / 2), true, 1 << 20, "DecodingError"},
      {"inflates-past-limit", "gzip", gzip, true, sound.size() - 1, "too large"},
      {"inflates-to-limit", "gzip", gzip, true, sound.size(), sound},
  };
  FakeAgentServer server;
  auto pool = make_pool(server.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Answer::text(200, c.body, "audio/mpeg");
    if (!c.coding.empty()) answer.header("Content-Encoding", c.coding);
    server.on("GET", "/" + c.name, answer);
    Request request = get("/" + c.name);
    request.decode_content = c.decode;
    request.max_body_bytes = c.limit;
    auto outcome = attempt(pool, std::move(request));
    const bool too_large = outcome.text.starts_with("the answer's body is larger than");
    EXPECT_EQ(outcome.response ? outcome.response->body
              : too_large      ? "too large"
                               : outcome.kind,
              c.expected)
        << outcome.text;
  }
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The bytes of an answer, held, read as the pool reads them from a connection that closes after them.
TEST(HttpPool, HeldAnswerBytesReadAsTheConnectionGivingThemIsRead) {
  const std::string sound = "chime;chime;chime;chime;";
  const std::string gzip = test::content_coded(sound, "gzip");
  const std::string head = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string name;
    std::string raw;
    std::size_t limit = 1 << 20;
  };
  const std::vector<Case> cases = {
      {"sized", head + "Content-Length: 5\r\nX-Seen: yes\r\n\r\nchime"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nchi\r\n2\r\nme\r\n0\r\n\r\n"},
      {"to-the-close", head + "\r\n" + sound},
      {"no-body", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"coded", head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n\r\n" + gzip},
      {"too-many-codings", head + "Content-Encoding: gzip, gzip, gzip\r\nContent-Encoding: gzip\r\n\r\n" + gzip},
      {"coding-cut-short", head + "Content-Encoding: gzip\r\n\r\n" + gzip.substr(0, 10)},
      {"past-the-limit", head + "Content-Length: 24\r\n\r\n" + sound, sound.size() - 1},
      {"inflates-past-the-limit", head + "Content-Encoding: gzip\r\n\r\n" + gzip, sound.size() - 1},
      {"cut-short", head + "Content-Length: 100\r\n\r\nchime"},
      {"chunk-cut-short", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nchi"},
      // However the reads cut them, framing elements past their caps.
      {"chunk-line-too-long",
       head + "Transfer-Encoding: chunked\r\n\r\n5;x=" + std::string(8000, 'e') + "\r\nchime\r\n0\r\n\r\n"},
      {"trailers-too-long",
       head + "Transfer-Encoding: chunked\r\n\r\n5\r\nchime\r\n0\r\nX-T: " + std::string(20000, 't') + "\r\n\r\n"},
      {"head-cut-short", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"not-http", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"head-too-large", head + "X-Long: " + std::string(MAX_HEAD_BYTES, 'x') + "\r\n\r\n"},
      {"interim-answers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + head +
                              "Content-Length: 5\r\n\r\nchime"},
      {"too-many-interim-answers", repeated("HTTP/1.1 100 Continue\r\n\r\n", 33) + head + "\r\n" + sound},
      {"interim-answer-alone", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"switching-protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\n"},
      {"nothing", ""},
  };
  const auto described = [](const Outcome& outcome) {
    if (!outcome.response) return outcome.kind + ": " + outcome.text;
    std::string text = std::to_string(outcome.response->status) + " " + outcome.response->reason;
    for (const auto& header : outcome.response->headers) text += "|" + header.name + "=" + header.value;
    return text + "|" + outcome.response->body;
  };
  FakeAgentServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pool for each case: the server closes after the bytes, and an answer that leaves the connection open to
    // reuse would have the next case sent on it, racing its close.
    auto pool = make_pool(server.url());
    Answer answer;
    answer.raw = c.raw;
    if (c.raw.empty()) answer = Answer::dropped();
    server.on("GET", "/" + c.name, answer);
    Request request = get("/" + c.name);
    request.decode_content = true;
    request.max_body_bytes = c.limit;
    const Outcome read = attempt(pool, request);
    Outcome held;
    try {
      held.response = read_answer(c.raw, request);
    } catch (const TransportError& error) {
      held.kind = std::string(error.kind());
      held.text = error.what();
    }
    EXPECT_EQ(described(held), described(read));
  }
}

// A TLS server that ends the connection without its close-notify, as many do, ends an answer that runs to the close
// or has come whole, and cuts short any other.
TEST(HttpPool, ATlsServerThatClosesWithoutItsCloseNotifyEndsOnlyAnAnswerThatRunsToTheClose) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string cut_short = "RemoteProtocolError: the server disconnected in the middle of its answer";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + "\r\nchime", "200|chime"},
      {head + "Content-Length: 5\r\n\r\nchime", "200|chime"},
      {head + "Content-Length: 100\r\n\r\nchime", cut_short},
      {head + "Transfer-Encoding: chunked\r\n\r\n5\r\nchi", cut_short},
      {"HTTP/1.1 200 OK\r\nContent-Le", cut_short},
      {"", "RemoteProtocolError: the server disconnected without sending an answer"},
  };
  test::TrustTestAuthority trust;
  FakeAgentServer server({.tls = true});
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const auto& [raw, expected] = cases[at];
    SCOPED_TRACE(raw);
    auto pool = make_pool(server.url());
    Answer answer;
    answer.raw = raw;
    if (raw.empty()) answer = Answer::dropped();
    const std::string target = "/" + std::to_string(at);
    server.on("GET", target, answer);
    const Outcome read = attempt(pool, get(target));
    EXPECT_EQ(read.response ? std::to_string(read.response->status) + "|" + read.response->body
                            : read.kind + ": " + read.text,
              expected);
  }
}

TEST(HttpPool, ServerDisconnectingWithoutAnAnswerIsAProtocolFailure) {
  FakeAgentServer server;
  server.on("GET", "/drop", Answer::dropped());
  auto pool = make_pool(server.url());
  auto dropped = attempt(pool, get("/drop"));
  EXPECT_EQ(dropped.kind, "RemoteProtocolError");
  EXPECT_EQ(dropped.text, "the server disconnected without sending an answer");
}

TEST(HttpPool, TlsIsVerifiedAgainstTheTrustedAuthoritiesAndTheHostName) {
  FakeAgentServer by_name({.tls = true, .url_host = "localhost"});
  FakeAgentServer by_address({.tls = true});
  FakeAgentServer wrong_name({.tls = true, .identity = test::other_identity(), .url_host = "localhost"});
  for (auto* server : {&by_name, &by_address, &wrong_name}) server->on("GET", "/x", Answer::json({{"tls", true}}));

  {
    test::TrustTestAuthority trust;
    auto named = make_pool(by_name.url());
    auto addressed = make_pool(by_address.url());
    auto mismatched = make_pool(wrong_name.url());
    EXPECT_EQ(run_async(named.send(get("/x"))).body, R"({"tls":true})");
    EXPECT_EQ(by_name.requests().at(0).header("Host"), "localhost:" + std::to_string(by_name.port()));
    EXPECT_EQ(run_async(addressed.send(get("/x"))).body, R"({"tls":true})");
    auto refused = attempt(mismatched, get("/x"));
    EXPECT_EQ(refused.kind, "ConnectError");
    EXPECT_THAT(refused.text, testing::HasSubstr("certificate verify failed"));
  }
  // Without the test authority among the trusted ones, the same server is refused.
  auto untrusted = make_pool(by_name.url());
  auto refused = attempt(untrusted, get("/x"));
  EXPECT_EQ(refused.kind, "ConnectError");
  EXPECT_THAT(refused.text, testing::HasSubstr("certificate verify failed"));
  EXPECT_EQ(by_name.requests().size(), 1U);
  EXPECT_TRUE(wrong_name.requests().empty());
}

TEST(HttpPool, RefusesAddressesItMayNotCall) {
  for (const char* url : {"http://192.0.2.1", "http://example.test:80", "ftp://127.0.0.1", "https://", "127.0.0.1",
                          "https://user@localhost", "http://[::ffff:192.0.2.1]"}) {
    EXPECT_THROW(make_pool(url), ValueError) << url;
  }
  for (const char* url : {"http://127.0.0.1:8080", "http://localhost", "http://[::1]:9", "https://hub.example.test",
                          "http://[::ffff:127.0.0.1]:8080"}) {
    EXPECT_NO_THROW(make_pool(url)) << url;
  }
  // A loopback address mapped into IPv6 is this machine as the settings take it, and is reached there.
  FakeAgentServer server;
  server.on("GET", "/x", Answer::text(200, "here"));
  auto mapped = make_pool("http://[::ffff:127.0.0.1]:" + std::to_string(server.port()));
  EXPECT_EQ(run_async(mapped.send(get("/x"))).body, "here");
}

// A resolver of the test's own for the server's name: `addresses` at the port asked for.
net::TcpResolver answering(std::vector<std::string> addresses) {
  return [addresses](const std::string&, const std::string& service) {
    std::vector<net::Resolved> out;
    for (const std::string& address : addresses) {
      out.push_back({address, static_cast<std::uint16_t>(std::stoi(service))});
    }
    return out;
  };
}

// The server's name gives first an address that drops packets: the next one gets its turn within the connect limit
// (under TLS, since plain http would never take the first), and the TLS handshake follows there.
TEST(HttpPool, ReachesTheServerBehindAnAddressThatDropsPackets) {
  FakeAgentServer server({.tls = true, .url_host = "localhost"});
  server.on("GET", "/x", Answer::text(200, "here"));
  test::TrustTestAuthority trust;
  const net::ResolverStandIn resolver(answering({test::DROPPING_ADDRESS, "127.0.0.1"}));
  auto pool = make_pool(server.url());
  const Outcome outcome = attempt(pool, get("/x", {.connect_s = 5.0, .phase_s = 5.0}));
  ASSERT_TRUE(outcome.response) << outcome.kind << ": " << outcome.text;
  EXPECT_EQ(outcome.response->body, "here");
}

// Plain http is allowed to a name for its naming this machine, so the name is connected to at its loopback
// addresses alone: a request (and the token it carries) never leaves for another address the resolver gives it.
TEST(HttpPool, PlainHttpUnderANameConnectsToLoopbackAddressesAlone) {
  FakeAgentServer server;
  server.on("POST", "/agent/v1/status", Answer::text(200, "here"));
  const std::string url = "http://localhost:" + std::to_string(server.port());
  // At the server's port, where a connection that went to the other address would land.
  const char* elsewhere = test::CONNECTING_ADDRESSES.at(78);
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::make_address(elsewhere), server.port()});
  listening.non_blocking(true);
  Request status{.method = "POST",
                 .target = "/agent/v1/status",
                 .headers = {{"Authorization", "Bearer hub-token"}},
                 .body = "{}",
                 .timeouts = {.connect_s = 5.0, .phase_s = 2.0}};
  // Only another machine's address: refused before anything is sent.
  Outcome refused;
  {
    const net::ResolverStandIn resolver(answering({elsewhere}));
    auto elsewhere_only = make_pool(url);
    refused = attempt(elsewhere_only, status);
  }
  EXPECT_EQ(refused.kind, "ConnectError");
  EXPECT_EQ(refused.text,
            "the server's plain-http address must be this machine, and its name has no loopback address");
  // Another machine's address first, then this machine's: only this machine's is connected to.
  const net::ResolverStandIn resolver(answering({elsewhere, "127.0.0.1"}));
  auto both = make_pool(url);
  const Outcome answered = attempt(both, status);
  ASSERT_TRUE(answered.response) << answered.kind << ": " << answered.text;
  EXPECT_EQ(answered.response->body, "here");
  boost::system::error_code nobody;
  listening.accept(nobody);
  EXPECT_EQ(nobody, asio::error::would_block) << "a connection reached " << elsewhere;
}

TEST(HttpPool, ACallAfterCloseIsRefused) {
  FakeAgentServer server;
  server.on("GET", "/ok", Answer::json(json::Json::object()));
  auto pool = make_pool(server.url());
  run_async(pool.send(get("/ok")));
  run_async(pool.close());
  auto refused = attempt(pool, get("/ok"));
  EXPECT_EQ(refused.kind, "PoolClosed");
}

}  // namespace
}  // namespace halvane::http
