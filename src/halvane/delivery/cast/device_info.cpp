#include "halvane/delivery/cast/device_info.h"

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/async/async.h"
#include "halvane/http/wire.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/time/span.h"

namespace halvane::delivery::cast {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = http::wire;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024;
constexpr int MAX_ANSWER_DEPTH = 16;
// Where an answer's body is read into; the largest body taken fits whole.
constexpr std::size_t ANSWER_ROOM = 16 * 1024;

std::atomic<std::size_t> tls_streams{0};

// The two tries of one description, run at once: the first good answer is kept and closes the other try's
// connection, so a port that takes the connection and never answers costs nothing once the other has answered.
struct Race {
  std::array<beast::tcp_stream*, 2> streams{};  // each try's connection while it is open
  std::optional<DeviceInfo> first;
};

// Keeps a try's connection in the race for as long as the try holds it.
struct Entered {
  Race& race;
  std::size_t slot;
  ~Entered() { race.streams[slot] = nullptr; }
};

// One GET on an open stream, read as the hub reads every answer, by the deadline the stream's expiry already has;
// the body of a 200 answer, else nothing.
template <class Stream>
async::Awaitable<std::optional<std::string>> exchange(Stream& stream, const std::string& host,
                                                      SteadyClock::time_point deadline) {
  http::Request request;
  request.method = "GET";
  request.target = DEVICE_INFO_TARGET;
  request.max_body_bytes = MAX_ANSWER_BYTES;
  request.body_only_for = 200;
  const auto message = wire::message(request.method, request.target, host, {{"Connection", "close"}});
  const auto room = std::make_unique<char[]>(ANSWER_ROOM);
  wire::AnswerReader reader(request, MAX_ANSWER_BYTES, {room.get(), ANSWER_ROOM});
  beast::flat_buffer buffer;
  try {
    co_await wire::exchange(stream, buffer, message, reader, [deadline] { return deadline; });
  } catch (const http::TransportError&) {
    co_return std::nullopt;
  }
  http::Response answer = reader.finish();
  if (answer.status != 200) co_return std::nullopt;
  co_return std::move(answer.body);
}

async::Awaitable<std::optional<std::string>> ask(const asio::ip::address& address, std::uint16_t port, bool tls,
                                                 SteadyClock::time_point deadline, Race& race, std::size_t slot) {
  if (race.first) co_return std::nullopt;
  const std::string host =
      (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + std::to_string(port);
  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream plain(executor);
  race.streams[slot] = &plain;
  const Entered entered{race, slot};
  // The expiry bounds each wait that is still pending at the deadline; the closer bounds the rest, such as a TLS
  // handshake a device keeps fed without end.
  plain.expires_at(deadline);
  wire::Closer closer(executor, deadline);
  closer.watch(&plain);
  async::throw_if_cancelled();
  auto [connected] = co_await plain.async_connect(tcp::endpoint(address, port), async::as_tuple_awaitable);
  async::throw_if_cancelled(connected);
  if (closer.outcome(wire::Step::connect, connected)) co_return std::nullopt;
  std::optional<std::string> body;
  if (tls) {
    // The TLS side is made only for a connection that opened, from the one context every device's try shares: a
    // sweep asks hundreds of addresses, and most never answer.
    wire::TlsStream secure(std::move(plain), wire::unchecked_context());
    ++tls_streams;
    race.streams[slot] = &beast::get_lowest_layer(secure);
    closer.watch(race.streams[slot]);
    auto [handshaken] = co_await secure.async_handshake(asio::ssl::stream_base::client, async::as_tuple_awaitable);
    async::throw_if_cancelled(handshaken);
    if (closer.outcome(wire::Step::handshake, handshaken)) co_return std::nullopt;
    // The exchange's own closer keeps the same deadline from here on, and the outcome of each of its steps.
    closer.watch(nullptr);
    body = co_await exchange(secure, host, deadline);
  } else {
    closer.watch(nullptr);
    body = co_await exchange(plain, host, deadline);
  }
  // A read cut short by the caller's cancellation is no answer but the cancellation.
  if (!body) async::throw_if_cancelled();
  co_return body;
}

async::Awaitable<void> try_port(asio::ip::address address, std::uint16_t port, bool tls,
                                SteadyClock::time_point deadline, Race& race, std::size_t slot) {
  auto body = co_await ask(address, port, tls, deadline, race, slot);
  if (!body || race.first) co_return;
  race.first = read_device_info(*body);
  if (!race.first) co_return;
  if (beast::tcp_stream* other = race.streams[1 - slot]) other->close();
}

}  // namespace

std::optional<DeviceInfo> read_device_info(std::string_view body) {
  json::Json answer;
  try {
    answer = json::parse(body, MAX_ANSWER_BYTES, MAX_ANSWER_DEPTH);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!answer.is_object()) return std::nullopt;
  const json::Json* details = json::find_member(answer, "device_info");
  if (details != nullptr && !details->is_object()) details = nullptr;
  // Firmware puts the identity at the top or inside device_info, depending on its age.
  auto either = [&](std::string_view key) {
    auto top = json::text_member(answer, key);
    if (!top && details != nullptr) top = json::text_member(*details, key);
    return top;
  };
  DeviceInfo info;
  if (auto udn = either("ssdp_udn")) info.uuid = time::Uuid::parse(*udn);
  info.friendly_name = json::text_member(answer, "name").value_or("");
  info.model_name = either("model_name");
  return info;
}

async::Awaitable<std::optional<DeviceInfo>> device_info(std::string address, double timeout_s) {
  error_code parse_ec;
  const auto literal = asio::ip::make_address(address, parse_ec);
  if (parse_ec) co_return std::nullopt;
  const auto deadline = SteadyClock::now() + time::seconds_span(timeout_s, time::DAY_S);
  // The children end before when_all does, cancelled or not, so they may share this frame's race.
  Race race;
  std::vector<async::Awaitable<void>> tries;
  tries.push_back(try_port(literal, DEVICE_INFO_TLS_PORT, true, deadline, race, 0));
  tries.push_back(try_port(literal, DEVICE_INFO_PLAIN_PORT, false, deadline, race, 1));
  co_await async::when_all(std::move(tries));
  co_return race.first;
}

std::size_t tls_streams_made() { return tls_streams.load(); }

}  // namespace halvane::delivery::cast
