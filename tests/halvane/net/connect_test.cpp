// Racing the connections to a host's addresses: an address that drops packets gives way to the next after the
// attempt delay, one that refuses at once, the families take turns, the first connection is kept and the rest
// closed, and the race ends by its deadline or the task's cancellation with no attempt left open.
#include "halvane/net/connect.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include "support/async_test.h"
#include "support/hung_resolver.h"
#include "support/open_sockets.h"
#include "support/test_addresses.h"

namespace halvane::net {
namespace {

using test::CONNECTING_ADDRESSES;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

tcp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// A port at `address` that nothing listens on: a connection there is refused at once.
std::uint16_t refusing_port(const char* address) {
  asio::io_context io;
  tcp::acceptor probe(io, at(address, 0));
  return probe.local_endpoint().port();
}

Clock::time_point in(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// What one race gave: its error, where the socket it handed back leads, and how many other sockets it left open
// on the loop it ran on.
struct Raced {
  error_code error;
  std::optional<tcp::endpoint> peer;
  int left_open = 0;
};

Raced race(std::vector<tcp::endpoint> endpoints, Clock::time_point deadline, double delay_s = ATTEMPT_DELAY_S) {
  return test::run_async([&]() -> async::Awaitable<Raced> {
    tcp::socket socket(co_await asio::this_coro::executor);
    Raced raced;
    const int before = test::open_sockets();
    raced.error = co_await connect_first(socket, endpoints, deadline, delay_s);
    if (socket.is_open()) raced.peer = socket.remote_endpoint();
    raced.left_open = test::open_sockets() - before - (socket.is_open() ? 1 : 0);
    co_return raced;
  });
}

TEST(NetConnect, EachAddressGetsItsTurnWithinTheDeadline) {
  asio::io_context io;
  tcp::acceptor listening(io, at(CONNECTING_ADDRESSES.at(75), 0));
  const tcp::endpoint working = listening.local_endpoint();
  const tcp::endpoint refusing = at(CONNECTING_ADDRESSES.at(77), refusing_port(CONNECTING_ADDRESSES.at(77)));
  const tcp::endpoint dropping = at(test::DROPPING_ADDRESS, 9);
  const tcp::endpoint dropping_too = at(test::SECOND_DROPPING_ADDRESS, 9);
  std::vector<tcp::endpoint> dead_ipv6;
  for (const char* address : test::DROPPING_IPV6_ADDRESSES) dead_ipv6.push_back(at(address, working.port()));
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    double delay_s;
    double deadline_s;
    error_code error;
    std::optional<tcp::endpoint> peer;
  };
  const Case cases[] = {
      {"a dropping address gives way after the delay", {dropping, working}, ATTEMPT_DELAY_S, 10.0, {}, working},
      // IPv4's turn comes second, one delay in, however many IPv6 addresses come before it.
      {"three dead IPv6 routes before IPv4",
       {dead_ipv6[0], dead_ipv6[1], dead_ipv6[2], working},
       ATTEMPT_DELAY_S,
       0.3,
       {},
       working},
      // The delay is far beyond the deadline: only a refusal's starting the next at once reaches the listener.
      {"a refused address gives way at once", {refusing, working}, 60.0, 10.0, {}, working},
      {"two that drop until the deadline", {dropping, dropping_too}, ATTEMPT_DELAY_S, 0.5,
       boost::beast::error::timeout, std::nullopt},
      {"every address refuses", {refusing, refusing}, 60.0, 10.0, asio::error::connection_refused, std::nullopt},
      {"no address", {}, ATTEMPT_DELAY_S, 10.0, asio::error::not_found, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Raced raced = race(c.endpoints, in(c.deadline_s), c.delay_s);
    EXPECT_EQ(raced.error, c.error) << raced.error.message();
    EXPECT_EQ(raced.peer, c.peer);
    EXPECT_EQ(raced.left_open, 0);
  }
}

// Both attempts start at once and both listeners take a connection: the one not handed back is closed, so its
// listener reads the end of it (or never saw it), while the kept one stays open.
TEST(NetConnect, TheFirstConnectionIsKeptAndTheOthersClosed) {
  test::run_async([&]() -> async::Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor first(executor, at(CONNECTING_ADDRESSES.at(75), 0));
    tcp::acceptor second(executor, at(CONNECTING_ADDRESSES.at(76), 0));
    tcp::socket socket(executor);
    // Named, not braced inside the co_await expression (g++ 12 mishandles such temporaries).
    const std::vector<tcp::endpoint> both{first.local_endpoint(), second.local_endpoint()};
    const error_code error = co_await connect_first(socket, both, in(10.0), /*attempt_delay_s=*/0.0);
    EXPECT_FALSE(error) << error.message();
    if (error) co_return;
    tcp::acceptor& kept = socket.remote_endpoint() == first.local_endpoint() ? first : second;
    tcp::acceptor& other = &kept == &first ? second : first;
    auto [kept_ec, kept_end] = co_await kept.async_accept(async::as_tuple_awaitable);
    EXPECT_FALSE(kept_ec) << kept_ec.message();
    other.non_blocking(true);
    error_code accepted;
    tcp::socket other_end = other.accept(accepted);
    if (!accepted) {
      char byte = 0;
      auto [read_ec, read] = co_await asio::async_read(other_end, asio::buffer(&byte, 1), async::as_tuple_awaitable);
      EXPECT_EQ(read, 0U);
      EXPECT_TRUE(read_ec == asio::error::eof || read_ec == asio::error::connection_reset) << read_ec.message();
    }
    kept_end.non_blocking(true);
    char byte = 0;
    error_code still_open;
    kept_end.read_some(asio::buffer(&byte, 1), still_open);
    EXPECT_EQ(still_open, asio::error::would_block);
  });
}

// Its attempts, still under way, are closed with it: none waits on the loop for the loop's end.
TEST(NetConnect, ACancelledRaceEndsAsCancelled) {
  int left_open = -1;
  const std::exception_ptr outcome = test::run_async([&]() -> async::Awaitable<std::exception_ptr> {
    const auto executor = co_await asio::this_coro::executor;
    const int before = test::open_sockets();
    auto task = async::Task::spawn(executor, "race", [executor]() -> async::Awaitable<void> {
      tcp::socket socket(executor);
      const std::vector<tcp::endpoint> dropping{at(test::DROPPING_ADDRESS, 9), at(test::SECOND_DROPPING_ADDRESS, 9)};
      co_await connect_first(socket, dropping, in(60.0));
    });
    co_await async::sleep(0.4);
    task.cancel();
    std::exception_ptr ended = co_await task.join();
    left_open = test::open_sockets() - before;
    co_return ended;
  });
  EXPECT_TRUE(test::is_cancelled(outcome));
  EXPECT_EQ(left_open, 0);
}

// A name's families are asked apart: one whose question is dropped holds no connection to the other's addresses, a
// family that answers after the race has started joins it, IPv6 answering within the resolution delay of IPv4 goes
// first, and a name both families answer at once connects as before; each well inside the 5 s limit that a lookup
// waiting for the dropped family would reach.
TEST(NetConnect, ANameConnectsByTheFamilyThatAnswers) {
  asio::io_context io;
  tcp::acceptor listening_v4(io, at("127.0.0.1", 0));
  const std::uint16_t port = listening_v4.local_endpoint().port();
  tcp::acceptor listening_v6(io, at("::1", port));
  using Answer = test::FamilyAnswers::Answer;
  const Answer dropped{.addresses = {}, .after_s = 0, .dropped = true};
  struct Case {
    const char* name;
    Answer v6;
    Answer v4;
    const char* reached;
  };
  const Case cases[] = {
      {"the AAAA question dropped", dropped, {{"127.0.0.1"}}, "127.0.0.1"},
      {"the A question dropped where IPv6 works", {{"::1"}}, dropped, "::1"},
      {"both answered at once", {{"::1"}}, {{"127.0.0.1"}}, "::1"},
      {"IPv6 within the resolution delay of IPv4", {{"::1"}, 0.02}, {{"127.0.0.1"}}, "::1"},
      {"IPv6 joining the race behind a dropping IPv4 address", {{"::1"}, 0.1}, {{test::DROPPING_ADDRESS}}, "::1"},
      {"IPv4 joining the race behind a dead IPv6 route",
       {{test::DROPPING_IPV6_ADDRESSES[0]}},
       {{"127.0.0.1"}, 0.1},
       "127.0.0.1"},
  };
  // A name of its own for each case: a lookup of the case before may still be ending, and a caller of its name
  // would join it.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = "both" + std::to_string(index++) + ".test";
    const test::FamilyAnswers resolver(c.v6, c.v4);
    const auto start = Clock::now();
    const Raced raced = test::run_async([&]() -> async::Awaitable<Raced> {
      const TcpAddresses addresses = co_await tcp_endpoints(host, port, 5.0);
      tcp::socket socket(co_await asio::this_coro::executor);
      Raced out;
      out.error = co_await connect_first(socket, addresses, in(5.0));
      if (socket.is_open()) out.peer = socket.remote_endpoint();
      co_return out;
    });
    const double taken_s = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(raced.error) << raced.error.message();
    EXPECT_EQ(raced.peer ? raced.peer->address().to_string() : "(none)", c.reached);
    EXPECT_LT(taken_s, 2.0);
  }
}

}  // namespace
}  // namespace halvane::net
