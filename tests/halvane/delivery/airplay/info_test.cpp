#include "halvane/delivery/airplay/info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "halvane/delivery/airplay/info/description.h"
#include "halvane/delivery/airplay/info/exchange.h"
#include "halvane/net/lookup.h"
#include "support/async_test.h"
#include "support/limit_at_step.h"
#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace halvane::delivery::airplay {
namespace {

using halvane::test::AIRPLAY_INFO_ADDRESSES;

using detail::Answer;
using test::run_async;

const char* const RECEIVER_ADDRESS = AIRPLAY_INFO_ADDRESSES.at(16);

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/tests/fixtures/plist/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// A receiver that takes one connection on RECEIVER_ADDRESS, reads the request, sends `reply` and then either ends
// its side (the default) or stays silent; either way it waits for the asker to close and notes that it did.
class FakeReceiver {
 public:
  explicit FakeReceiver(std::string reply, bool silent = false, const char* at = RECEIVER_ADDRESS)
      : reply_(std::move(reply)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, at, &address.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on " << at << " (outside the test network namespace?)";
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeReceiver() {
    finish();
    ::close(listener_);
  }

  int port() const { return port_; }
  // What the asker wrote, and whether it closed; read after the exchange (waits for the receiver's end).
  std::string request() {
    finish();
    return request_;
  }
  bool asker_closed() {
    finish();
    return asker_closed_;
  }

 private:
  static bool readable(int descriptor) {
    pollfd probe{descriptor, POLLIN, 0};
    return ::poll(&probe, 1, 10'000) == 1;
  }

  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  void serve() {
    if (!readable(listener_)) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    char chunk[4096];
    while (request_.find("\r\n\r\n") == std::string::npos && readable(connection)) {
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request_.append(chunk, static_cast<std::size_t>(got));
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t wrote = ::send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    if (!silent_) ::shutdown(connection, SHUT_WR);
    while (readable(connection)) {
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) {
        asker_closed_ = true;
        break;
      }
    }
    ::close(connection);
  }

  std::string reply_;
  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  bool asker_closed_ = false;
  std::thread thread_;
};

std::optional<Answer> exchange(const std::string& reply, double timeout_s = 3.0) {
  FakeReceiver receiver(reply);
  auto answer = run_async(detail::ask(RECEIVER_ADDRESS, receiver.port(), timeout_s));
  EXPECT_TRUE(receiver.asker_closed());
  return answer;
}

std::string ok(std::string_view body) {
  return "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(AirPlayInfoExchange, StatusLines) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"RTSP/1.0 200 OK\r\n", 200},
      {"RTSP/1.1 200\n", 200},
      {"HTTP/1.1 403 Forbidden\r\n", 403},
      {"HTTP/1.0 404 \r\n", 404},
      {"RTSP/1.0 000\r\n", 0},
      {"RTSP/1.0 099 x\n", 99},
      {"RTSP/1.0 999 x\n", 999},
      {"RTSP/1.0 +20 OK\r\n", std::nullopt},
      {"RTSP/1.0 -20 OK\r\n", std::nullopt},
      {"RTSP/1.0 2a0 OK\r\n", std::nullopt},
      {"RTSP/1.0 \xD9\xA2\xD9\xA0 OK\r\n", std::nullopt},  // Arabic-Indic digits
      {"RTSP/2.0 200 OK\r\n", std::nullopt},
      {"rtsp/1.0 200 OK\r\n", std::nullopt},
      {"RTSP/1.0 2000 OK\r\n", std::nullopt},
      {"RTSP/1.0 20 OK\r\n", std::nullopt},
      {"RTSP/1.0 200OK\r\n", std::nullopt},
      {"RTSP/1.0  200 OK\r\n", std::nullopt},
      {"RTSP/1.0 200 OK", std::nullopt},
      {"RTSP/1.0 200 O\rK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(detail::status_of(line), status) << line;
}

TEST(AirPlayInfoExchange, ContentLength) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"12", 12},
      {"007", 7},
      {"0", 0},
      {"262144", 262144},
      {"262145", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"5 5", std::nullopt},
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [value, length] : cases) {
    EXPECT_EQ(detail::content_length({{"content-length", value}}), length) << value;
  }
  EXPECT_EQ(detail::content_length({{"x-note", "a:b"}}), std::nullopt);
}

TEST(AirPlayInfoExchange, SendsTheFixedRequestOnceAndClosesAfterEveryAnswer) {
  FakeReceiver receiver(ok("abc"));
  auto answer = run_async(detail::ask(RECEIVER_ADDRESS, receiver.port(), 3.0));
  EXPECT_EQ(answer, (Answer{200, "abc"}));
  EXPECT_EQ(receiver.request(), "GET /info RTSP/1.0\r\nUser-Agent: AirPlay/550.10\r\nCSeq: 0\r\n\r\n");
  EXPECT_EQ(INFO_REQUEST.size(), 59u);
  EXPECT_TRUE(receiver.asker_closed());
}

TEST(AirPlayInfoExchange, AnswerFraming) {
  std::string headers_63;
  for (int i = 0; i < 63; ++i) headers_63 += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string long_value(65536 - 3, 'a');  // "X: " and the value: 65,536 bytes before the LF
  const std::string big_body(262144, 'b');
  const std::vector<std::tuple<std::string, std::string, std::optional<Answer>>> cases = {
      {"200 with its body", ok("abc"), Answer{200, "abc"}},
      {"LF line ends", "RTSP/1.1 200\nContent-Length: 2\n\nhi", Answer{200, "hi"}},
      {"names in any case and spacing", "RTSP/1.0 200 OK\r\nCONTENT-LENGTH :  12\r\n\r\n0123456789ab",
       Answer{200, "0123456789ab"}},
      {"the last length counts", "RTSP/1.0 200 OK\r\nContent-Length: 9\r\ncontent-length:2\r\n\r\nhi",
       Answer{200, "hi"}},
      // Names and values lose Latin-1's white space at their ends, byte by byte.
      {"Latin-1 white space around", "RTSP/1.0 200 OK\r\n\x85\xA0\x1c Content-Length\x0b\x1f:\xA0\x0c 2\x1d\r\n\r\nhi",
       Answer{200, "hi"}},
      {"no white space beyond Latin-1's", "RTSP/1.0 200 OK\r\nContent-Length: 2\xC2\r\n\r\nhi", std::nullopt},
      {"a byte that is not white space", "RTSP/1.0 200 OK\r\nContent-Length: 2\x81\r\n\r\nhi", std::nullopt},
      {"a colon inside a value", "RTSP/1.0 200 OK\r\nX-Note: a:b\r\nContent-Length: 0\r\n\r\n", Answer{200, ""}},
      {"body past the length is not read", "RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", Answer{200, "abc"}},
      {"a refusal's body is not read", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nhello", Answer{403, ""}},
      {"a refusal without a length", "RTSP/1.0 404 Not Found\r\n\r\n", Answer{404, ""}},
      {"63 header lines", "RTSP/1.0 403\r\n" + headers_63 + "\r\n", Answer{403, ""}},
      {"64 header lines", "RTSP/1.0 403\r\n" + headers_63 + "X-Last: v\r\n\r\n", std::nullopt},
      {"the longest line", "RTSP/1.0 403\r\nX: " + long_value + "\n\r\n", Answer{403, ""}},
      {"a line too long", "RTSP/1.0 403\r\nX: " + long_value + "a\n\r\n", std::nullopt},
      {"the largest body", ok(big_body), Answer{200, big_body}},
      {"a body too large", "RTSP/1.0 200 OK\r\nContent-Length: 262145\r\n\r\n", std::nullopt},
      {"no length", "RTSP/1.0 200 OK\r\n\r\nabc", std::nullopt},
      {"a bad length", "RTSP/1.0 200 OK\r\nContent-Length: +5\r\n\r\nabcde", std::nullopt},
      {"a body cut short", "RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'x'), std::nullopt},
      {"a header without a colon", "RTSP/1.0 200 OK\r\nContent-Length 3\r\n\r\nabc", std::nullopt},
      {"a refusal whose headers never end", "RTSP/1.0 403\r\nContent-Length: 0\r\n", std::nullopt},
      {"a bad status line", "RTSP/1.0  200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"a status line cut by the end", "RTSP/1.0 200 OK", std::nullopt},
      {"a blank line first", "\r\nRTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"nothing at all", "", std::nullopt},
  };
  for (const auto& [name, reply, answer] : cases) EXPECT_EQ(exchange(reply), answer) << name;
}

TEST(AirPlayInfoExchange, SilenceTimesOutAndARefusedConnectIsAConnectionError) {
  FakeReceiver silent("RTSP/1.0 200 OK\r\n", /*silent=*/true);
  try {
    run_async(detail::ask(RECEIVER_ADDRESS, silent.port(), 0.3));
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_EQ(describe(error), "TimeoutError: ");
  }
  EXPECT_TRUE(silent.asker_closed());

  int closed_port;
  {
    FakeReceiver gone("");  // a port that was just free: nothing listens on it once the fake is gone
    closed_port = gone.port();
    run_async(detail::ask(RECEIVER_ADDRESS, closed_port, 3.0));
  }
  try {
    run_async(detail::ask(RECEIVER_ADDRESS, closed_port, 3.0));
    ADD_FAILURE() << "no connection error";
  } catch (const OSError& error) {
    EXPECT_EQ(describe(error), "ConnectionRefusedError: [Errno 111] Connect call failed ('" +
                                   std::string(RECEIVER_ADDRESS) + "', " + std::to_string(closed_port) + ")");
  }
}

// A limit that passes just as a step of the exchange has succeeded, before the exchange goes on (forced through the
// closer's seam), fails it by time, and nothing more is done on the connection it closed; the connection is closed.
TEST(AirPlayInfoExchange, ALimitThatPassesAtTheEndOfAStepThatSucceededFailsByTime) {
  using http::wire::Step;
  const std::pair<const char*, Step> rows[] = {
      {"connecting", Step::connect}, {"the request", Step::write}, {"the read of the answer", Step::read}};
  for (const auto& [name, step] : rows) {
    SCOPED_TRACE(name);
    FakeReceiver receiver(ok("abc"));
    test::LimitAtStep limit(step);
    try {
      run_async(detail::ask(RECEIVER_ADDRESS, receiver.port(), 3.0));
      ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& error) {
      EXPECT_EQ(describe(error), "TimeoutError: ");
    }
    EXPECT_TRUE(limit.fired());
    EXPECT_TRUE(limit.steps_on_closed().empty());
    EXPECT_TRUE(receiver.asker_closed());
  }
}

// A receiver named by host name: the name is resolved, and each address it has tried in turn (::1 among them where
// the system gives it, on which nobody listens).
TEST(AirPlayInfoExchange, AsksAReceiverNamedByItsHostName) {
  FakeReceiver receiver(ok("abc"), /*silent=*/false, "127.0.0.1");
  EXPECT_EQ(run_async(detail::ask("localhost", receiver.port(), 3.0)), (Answer{200, "abc"}));
  EXPECT_TRUE(receiver.asker_closed());
}

// A receiver named by a name whose first address drops packets: the second address gets its turn within the
// exchange's deadline, and the receiver is asked there.
TEST(AirPlayInfoExchange, AsksTheReceiverBehindAnAddressThatDropsPackets) {
  FakeReceiver receiver(ok("abc"));
  const auto port = static_cast<std::uint16_t>(receiver.port());
  const net::ResolverStandIn resolver([port](const std::string&, const std::string&) {
    return std::vector<net::Resolved>{{test::DROPPING_ADDRESS, port}, {RECEIVER_ADDRESS, port}};
  });
  EXPECT_EQ(run_async(detail::ask("two.test", receiver.port(), 3.0)), (Answer{200, "abc"}));
  EXPECT_TRUE(receiver.asker_closed());
}

TEST(AirPlayInfoExchange, ACancelledAskEndsAsCancelledAfterClosing) {
  FakeReceiver silent("", /*silent=*/true);
  const int port = silent.port();
  const std::exception_ptr outcome = run_async([&]() -> async::Awaitable<std::exception_ptr> {
    auto task =
        async::Task::spawn(co_await boost::asio::this_coro::executor, "ask",
                           [port]() -> async::Awaitable<void> { co_await detail::ask(RECEIVER_ADDRESS, port, 10.0); });
    co_await async::sleep(0.2);
    task.cancel();
    co_return co_await task.join();
  });
  EXPECT_TRUE(test::is_cancelled(outcome));
  EXPECT_TRUE(silent.asker_closed());
}

TEST(AirPlayInfo, InfoReadsTheDescriptionOrSaysWhyNot) {
  test::LogCapture logs;
  {
    FakeReceiver receiver(ok(fixture("receiver.bplist")));
    auto description = run_async(info(RECEIVER_ADDRESS, {.port = receiver.port()}));
    ASSERT_TRUE(description);
    EXPECT_EQ(*description->find("model")->get<std::string>(), "AudioAccessory5,1");
    EXPECT_EQ(*description->find("initialVolume")->get<double>(), -20.5);
  }
  {
    FakeReceiver receiver(ok(fixture("list.bplist")));
    EXPECT_EQ(run_async(info(RECEIVER_ADDRESS, {.port = receiver.port()})), std::nullopt);
  }
  EXPECT_TRUE(logs.records().empty());
  for (const std::string body : {"<html>not a list</html>", ""}) {
    FakeReceiver receiver(ok(body));
    EXPECT_EQ(run_async(info(RECEIVER_ADDRESS, {.port = receiver.port()})), std::nullopt);
    auto lines = logs.events("delivery.airplay_info.unreadable");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["address"], RECEIVER_ADDRESS);
    EXPECT_EQ(lines[0]["length"], body.size());
    EXPECT_EQ(lines[0]["level"], "info");
    logs.clear();
  }
  FakeReceiver refusing("RTSP/1.0 403 Forbidden\r\n\r\n");
  try {
    run_async(info(RECEIVER_ADDRESS, {.port = refusing.port()}));
    ADD_FAILURE() << "no refusal";
  } catch (const InfoRefusedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "the AirPlay receiver at " + std::string(RECEIVER_ADDRESS) + " answered /info with 403");
    EXPECT_EQ(error.status(), 403);
    EXPECT_EQ(error.address(), RECEIVER_ADDRESS);
  }
}

TEST(AirPlayInfo, CandidateFromTheDescription) {
  {
    FakeReceiver receiver(ok(fixture("receiver.bplist")));
    auto found = run_async(candidate(RECEIVER_ADDRESS, {.port = receiver.port()}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->to_json().dump(),
              "{\"platform\":\"airplay\",\"name\":\"Kitchen \xF0\x9F\x94\x8A\",\"model\":\"AudioAccessory5,1\","
              R"("address":"198.18.0.16","identifier":"AA:BB:CC:DD:EE:FF","capabilities":)"
              R"({"airplay_features":"0x1c340405d4a00","airplay_txt":{"acl":"0","deviceid":"AA:BB:CC:DD:EE:FF",)"
              R"("rsf":"0"}}})");
  }
  {
    // Blank name, empty deviceID: the address names it and "pi" identifies it; no model, no capabilities.
    FakeReceiver receiver(
        ok("<plist><dict><key>name</key><string>  </string><key>deviceID</key><string/>"
           "<key>pi</key><string>a1b2</string></dict></plist>"));
    auto found = run_async(candidate(RECEIVER_ADDRESS, {.port = receiver.port()}));
    EXPECT_EQ(found, (Candidate{"airplay", RECEIVER_ADDRESS, std::nullopt, RECEIVER_ADDRESS, "a1b2"}));
  }
  {
    FakeReceiver receiver(ok("<plist><dict/></plist>"));
    auto found = run_async(candidate(RECEIVER_ADDRESS, {.port = receiver.port()}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identifier, RECEIVER_ADDRESS);
  }
  {
    FakeReceiver refusing("RTSP/1.0 403 Forbidden\r\n\r\n");
    EXPECT_THROW(run_async(candidate(RECEIVER_ADDRESS, {.port = refusing.port()})), InfoRefusedError);
  }
  test::LogCapture logs;
  FakeReceiver silent("", /*silent=*/true);
  EXPECT_EQ(run_async(candidate(RECEIVER_ADDRESS, {.port = silent.port(), .timeout_s = 0.2})), std::nullopt);
  auto lines = logs.events("delivery.airplay_info.no_answer");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["error"], "TimeoutError: ");
}

TEST(AirPlayInfo, ReachableCountsAnyWellFormedAnswer) {
  test::LogCapture logs;
  {
    FakeReceiver receiver("RTSP/1.0 403 Forbidden\r\n\r\n");
    EXPECT_TRUE(run_async(reachable(RECEIVER_ADDRESS, receiver.port())));
  }
  {
    FakeReceiver receiver("RTSP/1.0 200 OK\r\n\r\n");
    EXPECT_FALSE(run_async(reachable(RECEIVER_ADDRESS, receiver.port())));
  }
  EXPECT_TRUE(logs.records().empty());
  int closed_port;
  {
    FakeReceiver gone("");
    closed_port = gone.port();
    run_async(reachable(RECEIVER_ADDRESS, closed_port));
  }
  logs.clear();
  EXPECT_FALSE(run_async(reachable(RECEIVER_ADDRESS, closed_port)));
  auto lines = logs.events("delivery.airplay_info.unreachable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["address"], RECEIVER_ADDRESS);
  EXPECT_THAT(lines[0]["error"].get<std::string>(), ::testing::StartsWith("ConnectionRefusedError: [Errno 111]"));
}

// ---- What the description becomes ----------------------------------------------------------------------------
std::string txt(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

TEST(AirPlayInfoDescription, TxtEntries) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::tuple<std::string, std::string, Entries>> cases = {
      {"value holding =",
       "\x05"
       "a=b=c",
       {{"a", "b=c"}}},
      {"no =",
       "\x04"
       "flag",
       {}},
      {"empty key",
       "\x02"
       "=x",
       {}},
      {"zero length",
       txt({std::string(1, '\0'),
            "\x03"
            "a=1"}),
       {{"a", "1"}}},
      {"length past the end",
       "\x03"
       "a=1\x09"
       "b=2",
       {{"a", "1"}}},
      {"repeat keeps the first place",
       "\x03"
       "b=1\x03"
       "a=2\x03"
       "b=3",
       {{"b", "3"}, {"a", "2"}}},
      {"NUL",
       txt({"\x04"
            "k=",
            std::string(1, '\0'), "x"}),
       {}},
      {"DEL",
       "\x03"
       "k=\x7F",
       {}},
      {"no-break space",
       "\x03"
       "k=\xA0",
       {}},
      {"soft hyphen",
       "\x03"
       "k=\xAD",
       {}},
      {"Latin-1 letter",
       "\x03"
       "k=\xE9",
       {{"k", "\xC3\xA9"}}},
      {"Latin-1's first and last printable above ASCII",
       "\x04"
       "k=\xA1\xFF",
       {{"k", "\xC2\xA1\xC3\xBF"}}},
      {"empty value",
       "\x02"
       "k=",
       {{"k", ""}}},
      {"blanks kept",
       "\x05"
       " k = ",
       {{" k ", " "}}},
      {"empty record", "", {}},
  };
  for (const auto& [name, record, entries] : cases) EXPECT_EQ(detail::txt_entries(record), entries) << name;
}

TEST(AirPlayInfoDescription, Capabilities) {
  auto features = [](plist::Value value) {
    plist::Dict description;
    description.set("features", std::move(value));
    return detail::capabilities(description).to_json();
  };
  const plist::Int128 two_63 = plist::Int128{1} << 63;
  const std::vector<std::pair<plist::Value, json::Json>> cases = {
      {plist::Integer{446}, {{"airplay_features", "0x1be"}}},
      {plist::Integer{0}, {{"airplay_features", "0x0"}}},
      {plist::Integer{-1}, {{"airplay_features", "0xffffffffffffffff"}}},
      {plist::Integer{-two_63}, {{"airplay_features", "0x8000000000000000"}}},
      {plist::Integer{two_63 * 2}, {{"airplay_features", "0x10000000000000000"}}},
      {plist::Integer{-two_63 * 4}, {{"airplay_features", "-0x10000000000000000"}}},
      {true, json::Json::object()},
      {1.0, json::Json::object()},
      {std::string("446"), json::Json::object()},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(features(value), expected) << expected.dump();

  plist::Dict description;
  EXPECT_EQ(detail::capabilities(description), SpeakerCapabilities{});
  description.set("txtAirPlay", plist::Data{"\x04"
                                            "flag"});
  EXPECT_EQ(detail::capabilities(description), SpeakerCapabilities{});
  description.set("txtAirPlay", plist::Data{"\x05"
                                            "acl=0\x05"
                                            "rsf=1\x05"
                                            "acl=2"});
  description.set("features", plist::Integer{7});
  const json::Json both = detail::capabilities(description).to_json();
  EXPECT_EQ(both.dump(), R"({"airplay_features":"0x7","airplay_txt":{"acl":"2","rsf":"1"}})");
}

TEST(AirPlayInfoDescription, Text) {
  const std::vector<std::pair<plist::Value, std::optional<std::string>>> cases = {
      {std::string("  Kitchen  "), "Kitchen"}, {std::string("\xC2\xA0\xE2\x80\xA8 x \t"), "x"},
      {std::string("   "), std::nullopt},      {std::string(""), std::nullopt},
      {plist::Integer{5}, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(detail::text(&value), expected);
  EXPECT_EQ(detail::text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace halvane::delivery::airplay
