#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "halvane/delivery/airplay/loopback.h"
#include "http_fixture.h"
#include "support/fake_agent_server.h"
#include "support/shared_processor.h"
#include "support/sound_server.h"
#include "support/test_tls.h"
#include "support/tls_flood.h"

namespace halvane::delivery::airplay::loopback {
namespace {

using testing::message_of;
using halvane::test::ok_answer;
using halvane::test::SoundServer;
using testing::read_all;

TEST(MediaReaderTest, CheckingTheAddressNeedsNoNetwork) {
  struct Case {
    std::string url;
    std::string expected;  // "" for accepted
  };
  for (const Case& c : std::vector<Case>{
           {"ftp://127.0.0.1/secret-name.mp3", "the sound's address is not an http or https URL"},
           {"http:///secret-name.mp3", "the sound's address is not an http or https URL"},
           {"secret-name.mp3", "the sound's address is not an http or https URL"},
           {"http://127.0.0.1:99999/secret-name.mp3", "the sound could not be fetched: ValueError"},
           {"http://127.0.0.1:8x/secret-name.mp3", "the sound could not be fetched: ValueError"},
           {"HTTP://127.0.0.1:1/secret-name.mp3", ""},
           {"https://[::1]/secret-name.mp3?x=1#frag", ""},
       }) {
    SCOPED_TRACE(c.url);
    std::string got = message_of([&] { MediaReader reader(c.url); });
    EXPECT_EQ(got, c.expected.empty() ? "(no failure)" : c.expected);
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

TEST(MediaReaderTest, SendsOnlyThePathQueryAndHostAndReadsTheBody) {
  SoundServer server(ok_answer("hello body"));
  MediaReader reader(server.url("/secret-name.mp3?k=v#fragment"));
  reader.open();
  EXPECT_EQ(read_all(reader), "hello body");
  EXPECT_EQ(reader.read(10), "");
  std::string request = server.request();
  EXPECT_EQ(request.rfind("GET /secret-name.mp3?k=v HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(request.find("fragment"), std::string::npos);
  EXPECT_EQ(request.find("User-Agent"), std::string::npos);
  EXPECT_EQ(request.find("Range"), std::string::npos);
}

TEST(MediaReaderTest, AnswersOtherThan200FailOpenWithTheirStatus) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
            "the sound could not be fetched (HTTP 301)"},
           {"HTTP/1.1 206 Partial\r\nContent-Length: 1\r\n\r\nx", "the sound could not be fetched (HTTP 206)"},
           {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "the sound could not be fetched (HTTP 404)"},
           {"SSH-2.0-nothing\r\n\r\n", "the sound could not be fetched: BadStatusLine"},
           {"", "the sound could not be fetched: RemoteDisconnected"},
       }) {
    SCOPED_TRACE(c.expected);
    SoundServer server(c.answer);
    MediaReader reader(server.url("/secret-name.mp3"));
    EXPECT_EQ(message_of([&] { reader.open(); }), c.expected);
  }
}

TEST(MediaReaderTest, BodiesEndingEarlyFailTheRead) {
  for (const std::string& answer : std::vector<std::string>{
           "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'a'),
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabcdefghijklmnop\r\n20\r\nabc",
       }) {
    SoundServer server(answer);
    MediaReader reader(server.url());
    reader.open();
    EXPECT_EQ(message_of([&] { read_all(reader); }), "the sound could not be read: IncompleteRead");
    ASSERT_TRUE(reader.failure());
    EXPECT_STREQ(reader.failure()->what(), "the sound could not be read: IncompleteRead");
  }
  SoundServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  MediaReader reader(chunked.url());
  reader.open();
  EXPECT_EQ(read_all(reader), "abcde");
}

TEST(MediaReaderTest, TheCapPassesABodyOfExactlyItsSize) {
  constexpr std::int64_t cap = 1048576;
  for (std::int64_t extra : {0, 1}) {
    SoundServer server(ok_answer(std::string(static_cast<std::size_t>(cap + extra), 'x')));
    MediaReader reader(server.url(), MEDIA_TIMEOUT_S, cap);
    reader.open();
    if (extra == 0) {
      EXPECT_EQ(read_all(reader).size(), static_cast<std::size_t>(cap));
      EXPECT_FALSE(reader.failure());
    } else {
      EXPECT_EQ(message_of([&] { read_all(reader); }), "the sound is larger than 1 MB");
      ASSERT_TRUE(reader.failure());
      EXPECT_STREQ(reader.failure()->what(), "the sound is larger than 1 MB");
    }
  }
}

TEST(MediaReaderTest, EachStepWaitsAtMostItsLimit) {
  SoundServer silent("", /*hold=*/true);
  MediaReader never_answers(silent.url(), 0.3);
  EXPECT_EQ(message_of([&] { never_answers.open(); }), "the sound could not be fetched: it timed out");

  SoundServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", /*hold=*/true);
  MediaReader stalls(stalling.url(), 0.3);
  stalls.open();
  EXPECT_EQ(stalls.read(100), "abc");
  EXPECT_EQ(message_of([&] { stalls.read(100); }), "the sound could not be read: it timed out");
}

// Each element of the answer (its head, a chunk's line, the trailers) has one step's limit for all the receives that
// bring it, so one trickled a byte at a time ends at the limit, and one trickled for most of the limit and then left
// silent ends at it too, never a step's limit after its last byte; a body that keeps coming, however it comes, is
// read on, each read returning within the limit; a TLS handshake trickled a byte at a time or flooded with messages
// ends at the limit of the connecting, and TLS records that carry no data (session tickets, key updates after the
// request) end the wait for the head at its limit. The reader runs on a processor shared with a busy thread; the
// servers keep theirs, and so their pace.
TEST(MediaReaderTest, EachElementOfTheAnswerEndsWithinItsStepLimitWhetherThePeerTricklesOrFloods) {
  constexpr double LIMIT_S = 1.0;
  constexpr double MARGIN_S = 4.0;
  constexpr double FOR_S = 12.0;  // the servers give up well past the limit and its margin
  constexpr int READS = 6;        // over more time than the limit, for a body that keeps coming
  struct Case {
    std::string name;
    halvane::test::Stream stream;
    std::string expected;  // the failure, or "" for a body still being read after READS reads
    bool tls = false;
    std::optional<halvane::test::TlsRecords> records = std::nullopt;  // a TLS server that floods these instead
    double within_s = LIMIT_S + MARGIN_S;                              // the longest a call may take
  };
  halvane::test::Stream trickled_then_silent = halvane::test::trickled_header(0.9 * LIMIT_S);
  trickled_then_silent.then_silent_s = FOR_S;
  const auto records = [](halvane::test::TlsRecords kind) { return std::optional<halvane::test::TlsRecords>(kind); };
  const std::vector<Case> cases = {
      {"flood", halvane::test::flooding_chunks(FOR_S), ""},
      {"chunk-every-half-second", halvane::test::chunk_every(0.5, FOR_S), ""},
      {"trickled-header", halvane::test::trickled_header(FOR_S), "the sound could not be fetched: it timed out"},
      {"trickled-chunk-line", halvane::test::trickled_chunk_line(FOR_S), "the sound could not be read: it timed out"},
      {"trickled-trailers", halvane::test::trickled_trailers(FOR_S), "the sound could not be read: it timed out"},
      {"trickled-handshake", halvane::test::trickled_tls_record(FOR_S), "the sound could not be fetched: it timed out",
       true},
      {"trickled-then-silent", trickled_then_silent, "the sound could not be fetched: it timed out", false,
       std::nullopt, LIMIT_S + 0.5},
      {"flood-in-the-handshake", halvane::test::flooding_hello_requests(FOR_S),
       "the sound could not be fetched: it timed out", true},
      {"session-tickets", {}, "the sound could not be fetched: it timed out", true,
       records(halvane::test::TlsRecords::session_tickets)},
      {"key-updates", {}, "the sound could not be fetched: it timed out", true,
       records(halvane::test::TlsRecords::key_updates)},
  };
  const halvane::test::TrustTestAuthority trust;
  std::vector<std::unique_ptr<SoundServer>> servers;
  std::vector<std::unique_ptr<halvane::test::TlsFloodPeer>> floods;
  std::vector<std::string> urls;
  for (const auto& c : cases) {
    if (c.records) {
      floods.push_back(std::make_unique<halvane::test::TlsFloodPeer>(
          halvane::test::TlsFloodOptions{.records = *c.records, .for_s = FOR_S}));
      urls.push_back(floods.back()->url("/sound.mp3"));
    } else {
      servers.push_back(std::make_unique<SoundServer>(c.stream, halvane::test::Place{.reads_request = !c.tls}));
      const std::string url = servers.back()->url();
      urls.push_back(c.tls ? "https" + url.substr(4) : url);
    }
  }
  halvane::test::SharedProcessor shared;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    MediaReader reader(urls[at], LIMIT_S);
    // Each call, timed: open, then reads until one fails, comes back empty, or READS have been made.
    std::string failure;
    double longest_s = 0;
    const auto timed = [&](const std::function<void()>& step) {
      const auto started = std::chrono::steady_clock::now();
      failure = message_of(step);
      const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      longest_s = std::max(longest_s, took_s);
      return failure == "(no failure)";
    };
    std::string body;
    if (timed([&] { reader.open(); })) {
      for (int read = 0; read < READS && timed([&] { body += reader.read(100); }); ++read) {
      }
    }
    EXPECT_EQ(failure, c.expected.empty() ? "(no failure)" : c.expected);
    if (c.expected.empty()) {
      EXPECT_GE(body.size(), static_cast<std::size_t>(READS));
      EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
    }
    EXPECT_LT(longest_s, c.within_s);
  }
}

// Over TLS too each read of the body has the limit of its own step, not one that ran out while the request went:
// a sound that keeps coming for longer than one step's limit is read to its end.
TEST(MediaReaderTest, AnHttpsSoundLongerInComingThanOneStepIsReadWhole) {
  const halvane::test::TrustTestAuthority trust;
  halvane::test::FakeAgentServer server({.tls = true});
  const std::string sound(10, 'x');
  server.on("GET", "/slow.mp3", halvane::test::Answer::text(200, sound, "audio/mpeg").trickled(0.25));
  MediaReader reader(server.url() + "/slow.mp3", 1.0);
  std::string got;
  EXPECT_EQ(message_of([&] {
              reader.open();
              got = read_all(reader);
            }),
            "(no failure)");
  EXPECT_EQ(got, sound);
}

TEST(MediaReaderTest, CloseStopsTheFetchFromAnyThread) {
  MediaReader unopened("http://127.0.0.1:1/secret-name.mp3");
  unopened.close();
  unopened.close();
  EXPECT_EQ(message_of([&] { unopened.open(); }), "the sound's fetch was stopped");
  EXPECT_EQ(message_of([&] { unopened.read(10); }), "the sound's fetch was stopped");
  ASSERT_TRUE(unopened.failure());

  SoundServer silent("", /*hold=*/true);
  MediaReader waiting(silent.url(), 30.0);
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    silent.request();
    waiting.close();
  });
  std::string got = message_of([&] { waiting.open(); });
  stopper.join();
  EXPECT_EQ(got.rfind("the sound could not be fetched: ", 0), 0u) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  SoundServer stalling("HTTP/1.1 200 OK\r\n\r\nabc", /*hold=*/true);
  MediaReader reading(stalling.url(), 30.0);
  reading.open();
  EXPECT_EQ(reading.read(100), "abc");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reading.close();
  });
  EXPECT_EQ(message_of([&] { reading.read(100); }), "the sound's fetch was stopped");
  closer.join();
}

TEST(MediaReaderTest, InterimAnswersAheadOfTheSoundAreReadPast) {
  SoundServer server("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" +
                     ok_answer("the sound"));
  MediaReader reader(server.url("/secret-name.mp3"));
  reader.open();
  EXPECT_EQ(read_all(reader), "the sound");
}

TEST(MediaReaderTest, HttpsIsVerifiedAgainstTheTrustedAuthoritiesAndTheHost) {
  using halvane::test::FakeAgentServer;
  FakeAgentServer by_name({.tls = true, .url_host = "localhost"});
  FakeAgentServer by_address({.tls = true});
  FakeAgentServer wrong_name({.tls = true, .identity = halvane::test::other_identity(), .url_host = "localhost"});
  for (auto* server : {&by_name, &by_address, &wrong_name}) {
    server->on("GET", "/secret-name.mp3", halvane::test::Answer::text(200, "the sound", "audio/mpeg"));
  }
  struct Case {
    FakeAgentServer* server;
    bool trusted;
    std::string expected;  // the body, or the failure
  };
  for (const Case& c : std::vector<Case>{
           {&by_name, true, "the sound"},
           {&by_address, true, "the sound"},
           {&wrong_name, true, "the sound could not be fetched: certificate verify failed"},
           {&by_name, false, "the sound could not be fetched: certificate verify failed"},
       }) {
    SCOPED_TRACE(c.server->url() + (c.trusted ? " trusted" : " untrusted"));
    std::optional<halvane::test::TrustTestAuthority> trust;
    if (c.trusted) trust.emplace();
    MediaReader reader(c.server->url() + "/secret-name.mp3");
    std::string got = message_of([&] { reader.open(); });
    if (got == "(no failure)") got = read_all(reader);
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(by_name.requests().at(0).header("Host"), "localhost:" + std::to_string(by_name.port()));
  EXPECT_TRUE(wrong_name.requests().empty());
}

}  // namespace
}  // namespace halvane::delivery::airplay::loopback
