// The AirPlay receiver's /info asked on Windows, run under wine (or on Windows) by the Windows tests' program, on
// loopback only: a refused connection reads as Python's asyncio reads it there, the Winsock number in its text and
// the kind of the errno that stands for it. Built for Windows only.
#include <winsock2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/info/exchange.h"
#include "halvane/error_types.h"

namespace halvane::delivery::airplay {
namespace {

// A loopback port that was just free: nothing listens on it once its acceptor is gone.
int closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  return taken.local_endpoint().port();
}

TEST(WindowsAirPlayInfo, ARefusedConnectionIsAConnectionRefusedErrorNumberedByWinsock) {
  const int port = closed_port();
  async::Loop loop;
  try {
    async::run_until_complete(loop, detail::ask("127.0.0.1", port, 3.0));
    ADD_FAILURE() << "no connection error";
  } catch (const OSError& error) {
    EXPECT_EQ(std::string(error.kind()), "ConnectionRefusedError");
    EXPECT_EQ(std::string(error.what()), "[Errno " + std::to_string(WSAECONNREFUSED) +
                                             "] Connect call failed ('127.0.0.1', " + std::to_string(port) + ")");
  }
}

}  // namespace
}  // namespace halvane::delivery::airplay
