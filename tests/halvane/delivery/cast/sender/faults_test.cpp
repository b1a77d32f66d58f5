// The Cast sender facing devices that misbehave: a scripted device of ours that stays silent, sends frames too
// large, malformed or unreadable, drops the connection or stops answering. Each is that speaker's failed result,
// never a crash or a hang. Also the message codec's refusals.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/delivery/cast/channel.h"
#include "halvane/delivery/cast/message.h"
#include "halvane/delivery/cast/sender.h"
#include "halvane/errors.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/log_capture.h"

namespace halvane::delivery::cast {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class Misdeed { SILENT, OVERSIZE, MALFORMED, NOT_JSON, TOO_DEEP, DROP, FALL_SILENT };

// One device on the test's loop: it takes one TLS connection, answers the status request like a device with
// its media receiver running, and misbehaves as told once the media is loaded (SILENT: from the start).
class ScriptedDevice {
 public:
  ScriptedDevice(const async::Executor& executor, Misdeed misdeed)
      : misdeed_(misdeed), device_(executor, [this](test::TlsDevice::Stream& stream) { return serve(stream); }) {}

  std::uint16_t port() const { return device_.port(); }

  async::Awaitable<void> close() { co_await device_.close(); }

 private:
  async::Awaitable<void> write(asio::ssl::stream<tcp::socket>& stream, std::string bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), async::as_tuple_awaitable);
  }

  static std::string reply(std::string_view name_space, std::string payload) {
    return frame(CastMessage{"receiver-0", "sender-0", std::string(name_space), std::move(payload)});
  }

  async::Awaitable<void> serve(test::TlsDevice::Stream& stream) {
    bool quiet = misdeed_ == Misdeed::SILENT;
    for (;;) {
      std::array<unsigned char, 4> head{};
      auto [head_ec, head_read] = co_await asio::async_read(stream, asio::buffer(head), async::as_tuple_awaitable);
      if (head_ec) co_return;
      std::string body(frame_length(head.data()), '\0');
      auto [body_ec, body_read] = co_await asio::async_read(stream, asio::buffer(body), async::as_tuple_awaitable);
      if (body_ec) co_return;
      if (quiet) continue;
      CastMessage message = decode(body);
      json::Json payload = parse_payload(message.payload_utf8.value_or("{}"));
      const std::string type = payload.value("type", "");
      if (type == "GET_STATUS" && message.name_space == NS_RECEIVER) {
        co_await write(stream,
                       reply(NS_RECEIVER, R"({"type":"RECEIVER_STATUS","requestId":)" +
                                              std::to_string(payload.value("requestId", 0)) +
                                              R"(,"status":{"volume":{"level":0.5},"applications":[)"
                                              R"({"appId":"CC1AD845","sessionId":"s-1","transportId":"web-1"}]}})"));
      } else if (type == "LOAD") {
        switch (misdeed_) {
          case Misdeed::OVERSIZE:
            co_await write(stream, std::string("\x00\x10\x00\x00", 4));
            break;
          case Misdeed::MALFORMED:
            co_await write(stream, std::string("\x00\x00\x00\x03\x0a\xff\x01", 7));
            break;
          case Misdeed::NOT_JSON:
            co_await write(stream, reply(NS_MEDIA, "{not json"));
            break;
          case Misdeed::TOO_DEEP:
            co_await write(stream, reply(NS_MEDIA, R"({"type":"MEDIA_STATUS","status":)" + std::string(100, '[') +
                                                       std::string(100, ']') + "}"));
            break;
          case Misdeed::DROP:
            co_return;
          case Misdeed::FALL_SILENT:
            quiet = true;
            break;
          case Misdeed::SILENT:
            break;
        }
      }
    }
  }

  Misdeed misdeed_;
  test::TlsDevice device_;
};

SpeakerTarget speaker() {
  return SpeakerTarget{*time::Uuid::parse("6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10"), halvane::delivery::Platform::CAST, "Hall", "127.0.0.1",
                       "0b8b2f6a-0000-4000-8000-000000000001"};
}

TEST(CastFaults, AMisbehavingDeviceIsThatSpeakersFailure) {
  struct Case {
    Misdeed misdeed;
    ErrorCode code;
    std::string error_start;
    bool restore_failed;  // connected, then lost: the level from before cannot be put back, and that is said
  };
  const Case cases[] = {
      {Misdeed::SILENT, ErrorCode::SPEAKER_UNREACHABLE, "TimeoutError: the device did not report its status in time",
       false},
      {Misdeed::OVERSIZE, ErrorCode::SPEAKER_PLAY_FAILED, "CastError: the device sent a message of 1048576 bytes",
       true},
      {Misdeed::MALFORMED, ErrorCode::SPEAKER_PLAY_FAILED, "CastError: the device broke the protocol: malformed", true},
      {Misdeed::NOT_JSON, ErrorCode::SPEAKER_PLAY_FAILED, "CastError: the device broke the protocol", true},
      {Misdeed::TOO_DEEP, ErrorCode::SPEAKER_PLAY_FAILED, "CastError: the device broke the protocol", true},
      {Misdeed::DROP, ErrorCode::SPEAKER_PLAY_FAILED, "CastError: the device closed the connection", true},
      {Misdeed::FALL_SILENT, ErrorCode::SPEAKER_PLAY_FAILED, "TimeoutError: the device stopped answering", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.misdeed));
    halvane::test::LogCapture capture("info");
    const auto started = std::chrono::steady_clock::now();
    PlayResult result = test::run_async([&]() -> async::Awaitable<PlayResult> {
      ScriptedDevice device(co_await asio::this_coro::executor, c.misdeed);
      Limits limits;
      limits.port = device.port();
      limits.connect_s = 0.5;
      limits.heartbeat_s = 0.1;
      limits.silence_s = 1.0;
      // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
      auto playing =
          play({.target = speaker(), .media_url = "http://198.18.0.1/a.mp3", .volume = 40, .timeout_s = 5.0}, limits);
      PlayResult outcome = co_await std::move(playing);
      co_await device.close();
      co_return outcome;
    });
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.error.value_or("").rfind(c.error_start, 0), 0u) << result.error.value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    const auto restore = capture.events("delivery.cast.restore_failed");
    EXPECT_EQ(restore.size(), c.restore_failed ? 1u : 0u);
    if (!restore.empty()) {
      const std::string said = restore[0].value("error", "");
      EXPECT_EQ(said.rfind(c.error_start.substr(c.error_start.find(": ") + 2), 0), 0u) << said;
    }
  }
}

TEST(CastMessageCodec, RoundTripsAndRefusesWhatIsMalformed) {
  const CastMessage message{"sender-0", "receiver-0", std::string(NS_RECEIVER), R"({"type":"GET_STATUS"})"};
  EXPECT_EQ(decode(encode(message)), message);
  const std::string framed = frame(message);
  EXPECT_EQ(frame_length(reinterpret_cast<const unsigned char*>(framed.data())), framed.size() - 4);

  const std::string good = encode(message);
  const std::string cases[] = {
      good.substr(0, good.size() - 3),        // cut inside the payload
      std::string("\x08\x01", 2) + good.substr(2),  // protocol version 1
      good.substr(2),                          // no protocol version
      good + std::string("\x0b", 1),           // a field of wire type 3
      good + std::string("\x32\xff\xff\xff\xff\x0f", 6),  // a length past the end
  };
  for (const auto& bytes : cases) EXPECT_THROW(decode(bytes), ValueError);
  EXPECT_THROW(parse_payload("[1]"), ValueError);
  EXPECT_THROW(parse_payload(std::string(40, '[') + std::string(40, ']')), ValueError);
}

// A connection failure is named as every other system failure of the hub is named, whatever the error number.
TEST(CastSocketErrors, NameTheErrorNumberAsTheFileLayerDoes) {
  const std::pair<int, const char*> cases[] = {
      {ECONNREFUSED, "ConnectionRefusedError"},
      {ECONNRESET, "ConnectionResetError"},
      {ECONNABORTED, "ConnectionAbortedError"},
      {EPIPE, "BrokenPipeError"},
      {ESHUTDOWN, "BrokenPipeError"},
      {ETIMEDOUT, "TimeoutError"},
      {EHOSTUNREACH, "OSError"},
  };
  for (const auto& [number, kind] : cases) {
    const CastError error = socket_error(boost::system::error_code(number, boost::system::system_category()));
    EXPECT_EQ(error.kind(), std::string_view(kind)) << number;
    EXPECT_EQ(error.what(), "[Errno " + std::to_string(number) + "] " + std::strerror(number));
  }
}

}  // namespace
}  // namespace halvane::delivery::cast
