// How long each of the hub's four ways of connecting takes to reach a host whose first addresses get nowhere,
// beside the same host with its working address alone (argument 0: alone; 1: behind an IPv4 address that drops
// packets, a dead route in front of the working address; 2: behind three IPv6 addresses of a dead route, as a
// resolver gives a dual-stack host whose IPv6 is broken; 3: behind an address that refuses): the HTTPS pool's call,
// a Cast channel's opening, an AirPlay receiver's /info exchange, and the loopback sender's blocking connect. Each
// iteration's time (manual, in milliseconds) runs from the call to its end: the name's lookup through a table
// handed to the code, the racing connections, and for the first three what follows on the connection (TLS, the
// request and its answer). Run it inside the test network namespace (scripts/namespace-network), where the
// dropping addresses get neither a reply nor an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "halvane/delivery/airplay/info/exchange.h"
#include "halvane/delivery/cast/channel.h"
#include "halvane/http/http.h"
#include "halvane/net/blocking_socket.h"
#include "halvane/net/lookup.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/fake_agent_server.h"
#include "support/test_addresses.h"
#include "support/test_tls.h"

namespace {

using halvane::async::Awaitable;
namespace net = halvane::net;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* WORKING = "127.0.0.1";
// Nothing listens there at any port the benchmark's peers take.
constexpr const char* REFUSING = "127.0.0.2";
constexpr int RUNS = 5;

// The table the name is looked up in: the working address, behind what argument `in_front` names.
net::TcpResolver table(std::int64_t in_front) {
  return [in_front](const std::string&, const std::string& service) {
    const auto port = static_cast<std::uint16_t>(std::stoi(service));
    std::vector<net::Resolved> out;
    if (in_front == 1) out.push_back({halvane::test::DROPPING_ADDRESS, port});
    if (in_front == 2) {
      for (const char* address : halvane::test::DROPPING_IPV6_ADDRESSES) out.push_back({address, port});
    }
    if (in_front == 3) out.push_back({REFUSING, port});
    out.push_back({WORKING, port});
    return out;
  };
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_HttpsPoolCall(benchmark::State& state) {
  halvane::test::FakeAgentServer server({.tls = true, .url_host = "localhost"});
  server.on("GET", "/x", halvane::test::Answer::text(200, "here"));
  halvane::test::TrustTestAuthority trust;
  const net::ResolverStandIn stand_in(table(state.range(0)));
  // The loop outlives every pool and its connections.
  halvane::async::Loop loop;
  const halvane::test::RunOn run{loop};
  halvane::http::Request request;
  request.method = "GET";
  request.target = "/x";
  double taken_ms = 0;
  for (auto _ : state) {
    // A pool of its own each time, so that every call opens a connection.
    halvane::http::Pool pool({.base_url = server.url(), .user_agent = "bench"});
    const auto start = Clock::now();
    run(pool.send(request));
    taken_ms = milliseconds_since(start);
    state.SetIterationTime(taken_ms / 1000);
  }
}

void BM_CastChannelOpening(benchmark::State& state) {
  const net::ResolverStandIn stand_in(table(state.range(0)));
  double taken_ms = 0;
  for (auto _ : state) {
    halvane::test::run_async([&]() -> Awaitable<void> {
      // The device takes the connection and its handshake, and then holds it.
      halvane::test::TlsDevice device(co_await asio::this_coro::executor,
                                      [](halvane::test::TlsDevice::Stream&) -> Awaitable<void> {
                                        co_await halvane::async::sleep(5.0);
                                      });
      const auto uuid = halvane::time::Uuid::parse("0b8b2f6a-0000-4000-8000-000000000002");
      halvane::delivery::cast::Endpoint named{
          .address = "two.test", .port = device.port(), .uuid = *uuid, .model_name = std::nullopt, .friendly_name = "Hall"};
      const auto start = Clock::now();
      auto channel = co_await halvane::delivery::cast::Channel::open(named, {});
      taken_ms = milliseconds_since(start);
      channel.reset();
      co_await device.close();
    });
    state.SetIterationTime(taken_ms / 1000);
  }
}

// A receiver that answers each connection's /info request with an empty 200 and closes.
Awaitable<void> answer_info(tcp::acceptor& acceptor) {
  for (;;) {
    auto [accept_ec, connection] = co_await acceptor.async_accept(halvane::async::as_tuple_awaitable);
    if (accept_ec) co_return;
    asio::streambuf request;
    auto [read_ec, read] =
        co_await asio::async_read_until(connection, request, "\r\n\r\n", halvane::async::as_tuple_awaitable);
    (void)read;
    if (read_ec) continue;
    const std::string answer = "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(connection, asio::buffer(answer), halvane::async::as_tuple_awaitable);
  }
}

void BM_AirPlayInfoExchange(benchmark::State& state) {
  const net::ResolverStandIn stand_in(table(state.range(0)));
  double taken_ms = 0;
  for (auto _ : state) {
    halvane::test::run_async([&]() -> Awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(executor, {asio::ip::make_address(WORKING), 0});
      const int port = acceptor.local_endpoint().port();
      auto receiver = halvane::async::Task::spawn(executor, "receiver", [&]() { return answer_info(acceptor); });
      const auto start = Clock::now();
      co_await halvane::delivery::airplay::detail::ask("two.test", port, 3.0);
      taken_ms = milliseconds_since(start);
      acceptor.close();
      receiver.cancel();
      co_await receiver.join();
    });
    state.SetIterationTime(taken_ms / 1000);
  }
}

void BM_BlockingConnect(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor listening(io, {asio::ip::make_address(WORKING), 0});
  const auto port = listening.local_endpoint().port();
  const net::TcpResolver resolver = table(state.range(0));
  double taken_ms = 0;
  for (auto _ : state) {
    net::BlockingSocket socket(5.0);
    const auto start = Clock::now();
    socket.connect(resolver("two.test", std::to_string(port)));
    taken_ms = milliseconds_since(start);
    state.SetIterationTime(taken_ms / 1000);
    socket.close();
    listening.accept().close();
  }
}

BENCHMARK(BM_HttpsPoolCall)->DenseRange(0, 3)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CastChannelOpening)->DenseRange(0, 3)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AirPlayInfoExchange)->DenseRange(0, 3)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingConnect)->DenseRange(0, 3)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
