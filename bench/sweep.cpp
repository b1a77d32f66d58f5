// The subnet sweep of a /24 against its wave timing: 64 questions per platform at a time, AirPlay bounded by 1 s
// and Cast by 2 s, so a /24 of mostly silent hosts should take about four Cast waves, 8 s or less. A few fake
// speakers answer (AirPlay /info at .7 and .9, a refusing receiver at .11, a Cast device's information at .13);
// every other host is silent: its address sits behind a veth link whose far end never answers ARP, so each
// question runs into its own limit as it would on a home LAN.
//
// Run it inside a network namespace of its own (as root there), never on a real network:
//   unshare -n bash -c 'ip link set lo up; ip link add v0 type veth peer name v1; ip link set v0 up;
//     ip link set v1 up; ip addr add 198.18.0.1/24 dev v0;
//     for h in 7 9 11 13; do ip addr add 198.18.0.$h/32 dev lo; done; build/asan/bench/bench_sweep'
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "halvane/async/async.h"
#include "halvane/delivery/sweep.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string rtsp(int status, const std::string& body) {
  return "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Forbidden") +
         "\r\nContent-Type: text/x-apple-plist+xml\r\nCSeq: 0\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string airplay_info(const std::string& device_id) {
  return rtsp(200,
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>name</key><string>Bench</string>"
              "<key>deviceID</key><string>" +
                  device_id + "</string></dict></plist>");
}

std::string cast_info(const std::string& uuid) {
  const std::string body = R"({"name":"Bench","device_info":{"ssdp_udn":")" + uuid + R"("}})";
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

asio::awaitable<void> answer_every_request(std::shared_ptr<tcp::acceptor> acceptor, std::string answer) {
  for (;;) {
    auto [accept_error, socket] = co_await acceptor->async_accept(halvane::async::as_tuple_awaitable);
    if (accept_error) co_return;
    asio::streambuf request;
    auto [read_error, read] =
        co_await asio::async_read_until(socket, request, "\r\n\r\n", halvane::async::as_tuple_awaitable);
    (void)read;
    if (!read_error) co_await asio::async_write(socket, asio::buffer(answer), halvane::async::as_tuple_awaitable);
  }
}

// The answering fakes, on a thread of their own.
class Speakers {
 public:
  Speakers() {
    listen("198.18.0.7", 7000, airplay_info("AA:BB:CC:DD:EE:07"));
    listen("198.18.0.9", 7000, airplay_info("AA:BB:CC:DD:EE:09"));
    listen("198.18.0.11", 7000, rtsp(403, ""));
    listen("198.18.0.13", 8008, cast_info("0b8b2f6a-0000-4000-8000-000000000013"));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Speakers() {
    io_.stop();
    thread_.join();
  }

 private:
  void listen(const std::string& address, unsigned short port, std::string answer) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address(address), port));
    asio::co_spawn(io_, answer_every_request(acceptor, std::move(answer)), asio::detached);
  }

  halvane::async::Loop io_;
  std::thread thread_;
};

void BM_SweepA24(benchmark::State& state) {
  Speakers speakers;
  const auto subnets = halvane::delivery::networks({"198.18.0.0/24"});
  std::size_t found = 0;
  for (auto _ : state) {
    halvane::async::Loop io;
    const auto result = halvane::async::run_until_complete(io, halvane::delivery::sweep(subnets));
    found = result.candidates.size();
    benchmark::DoNotOptimize(found);
  }
  if (found != 3)
    state.SkipWithError("the answering fakes were not all found: is this the namespace the header names?");
  state.counters["found"] = static_cast<double>(found);
  state.counters["wave_bound_s"] = 8.0;
}
BENCHMARK(BM_SweepA24)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
