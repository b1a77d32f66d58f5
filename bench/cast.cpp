// The time from a Cast play being called to its LOAD request sent, against a Cast device of our own on the
// loopback: the connect, TLS handshake, virtual connection, status exchange and volume request that come first.
// The device already runs its media receiver, as a speaker that played a moment ago does, so nothing is launched.
#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "halvane/async/async.h"
#include "halvane/delivery/cast/message.h"
#include "halvane/delivery/cast/sender.h"
#include "halvane/logging.h"
#include "halvane/process/process.h"

namespace {

namespace asio = boost::asio;
namespace cast = halvane::delivery::cast;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// A self-signed identity made with openssl in a fresh temporary folder.
std::filesystem::path make_identity() {
  auto dir = std::filesystem::temp_directory_path() / ("halvane-bench-cast-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  halvane::process::run_dropping_output(
      halvane::process::Command{"/usr/bin/openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
                                 "1", "-subj", "/CN=bench"}},
      std::chrono::seconds(30));
  return dir;
}

std::string reply(std::string_view name_space, std::string payload) {
  return cast::frame(cast::CastMessage{"receiver-0", "sender-0", std::string(name_space), std::move(payload)});
}

// Serves one connection: a receiver status with the media receiver running, then, at LOAD, notes the time and
// plays the sound to its end at once.
halvane::async::Awaitable<void> serve(tcp::acceptor& acceptor, asio::ssl::context& ssl,
                                      SteadyClock::time_point& loaded) {
  auto [accept_ec, socket] = co_await acceptor.async_accept(halvane::async::as_tuple_awaitable);
  if (accept_ec) co_return;
  asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
  auto [handshake_ec] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, halvane::async::as_tuple_awaitable);
  if (handshake_ec) co_return;
  for (;;) {
    std::array<unsigned char, 4> head{};
    auto [head_ec, head_read] =
        co_await asio::async_read(stream, asio::buffer(head), halvane::async::as_tuple_awaitable);
    if (head_ec) co_return;
    std::string body(cast::frame_length(head.data()), '\0');
    auto [body_ec, body_read] =
        co_await asio::async_read(stream, asio::buffer(body), halvane::async::as_tuple_awaitable);
    if (body_ec) co_return;
    auto message = cast::decode(body);
    auto payload = cast::parse_payload(message.payload_utf8.value_or("{}"));
    const std::string type = payload.value("type", "");
    const std::string id = std::to_string(payload.value("requestId", 0));
    std::string out;
    if (message.name_space == cast::NS_RECEIVER && type == "GET_STATUS") {
      out = reply(cast::NS_RECEIVER, R"({"type":"RECEIVER_STATUS","requestId":)" + id +
                                         R"(,"status":{"volume":{"level":0.5},"applications":[)"
                                         R"({"appId":"CC1AD845","sessionId":"s-1","transportId":"web-1"}]}})");
    } else if (type == "LOAD") {
      loaded = SteadyClock::now();
      out = reply(cast::NS_MEDIA, R"({"type":"MEDIA_STATUS","requestId":)" + id +
                                      R"(,"status":[{"mediaSessionId":1,"playerState":"PLAYING"}]})") +
            reply(cast::NS_MEDIA, R"({"type":"MEDIA_STATUS","requestId":0,"status":[)"
                                  R"({"mediaSessionId":1,"playerState":"IDLE","idleReason":"FINISHED"}]})");
    }
    if (!out.empty()) co_await asio::async_write(stream, asio::buffer(out), halvane::async::as_tuple_awaitable);
  }
}

void BM_PlayToLoadSent(benchmark::State& state) {
  halvane::logging::configure_logging("warning");
  const auto identity = make_identity();
  asio::ssl::context ssl(asio::ssl::context::tls_server);
  ssl.use_certificate_chain_file((identity / "cert.pem").string());
  ssl.use_private_key_file((identity / "key.pem").string(), asio::ssl::context::pem);
  halvane::async::Loop io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cast::Limits limits;
  limits.port = acceptor.local_endpoint().port();
  const halvane::delivery::SpeakerTarget target{*halvane::time::Uuid::parse("6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10"),
                                                halvane::delivery::Platform::CAST, "Bench", "127.0.0.1", "0b8b2f6a-0000-4000-8000-000000000001"};
  for (auto _ : state) {
    SteadyClock::time_point called, loaded;
    bool ok = halvane::async::run_until_complete(io, [&]() -> halvane::async::Awaitable<bool> {
      auto device =
          halvane::async::Task::spawn(io.get_executor(), "device", [&] { return serve(acceptor, ssl, loaded); });
      called = SteadyClock::now();
      auto playing = cast::play(
          {.target = target, .media_url = "http://127.0.0.1/a.mp3", .volume = 40, .timeout_s = 10.0}, limits);
      auto result = co_await std::move(playing);
      co_await device.join();
      co_return result.ok;
    }());
    if (!ok) state.SkipWithError("the play failed");
    state.SetIterationTime(std::chrono::duration<double>(loaded - called).count());
  }
  std::filesystem::remove_all(identity);
}
BENCHMARK(BM_PlayToLoadSent)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
