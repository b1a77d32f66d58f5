// Moving a connection accepted on one event context to a connection thread's: moved, it is served from the new
// socket; where it cannot be moved, it is ended at once and its descriptor closed, rather than left open with no
// socket holding it.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "halvane_agent/media_server/connection_threads.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using halvane_agent::media_server::move_connection;

// A loopback connection accepted on the loop's context, and the client's end of it.
struct Accepted {
  asio::io_context loop;
  asio::io_context thread;
  tcp::acceptor acceptor{loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{loop};
  tcp::socket from{loop};
  tcp::endpoint peer;
  tcp::socket to{thread};

  Accepted() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(from, peer);
  }

  // What the client receives until the server's side ends, waiting at most 5 s for each part.
  std::string received() {
    std::string bytes;
    pollfd readable{client.native_handle(), POLLIN, 0};
    while (::poll(&readable, 1, 5000) == 1) {
      char chunk[256];
      const ssize_t got = ::recv(client.native_handle(), chunk, sizeof chunk, 0);
      if (got <= 0) return bytes;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ADD_FAILURE() << "the connection was not ended";
    return bytes;
  }

  // Whether a byte the client sends now meets a reset within 5 s: it does once the server's descriptor is closed,
  // and not while it is only shut for sending, whatever socket holds it or none.
  bool reset_on_sending() {
    const char more = 'x';
    if (::send(client.native_handle(), &more, 1, MSG_NOSIGNAL) != 1) return true;
    pollfd reset{client.native_handle(), 0, 0};  // only an error or a hang-up ends the wait
    return ::poll(&reset, 1, 5000) == 1 && (reset.revents & (POLLERR | POLLHUP)) != 0;
  }
};

TEST(MediaConnectionMove, AMovedConnectionIsServedFromItsNewSocketAndOneThatCannotBeMovedIsEnded) {
  {
    Accepted moved;
    ASSERT_TRUE(move_connection(moved.from, moved.peer, moved.to));
    EXPECT_FALSE(moved.from.is_open());
    asio::write(moved.to, asio::buffer(std::string("served")));
    moved.to.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(moved.received(), "served");
  }
  {
    // A socket already open takes no other connection: the move fails after the connection has left `from`.
    Accepted stuck;
    stuck.to.open(tcp::v4());
    EXPECT_FALSE(move_connection(stuck.from, stuck.peer, stuck.to));
    EXPECT_FALSE(stuck.from.is_open());
    EXPECT_EQ(stuck.received(), "");
    EXPECT_TRUE(stuck.reset_on_sending()) << "the connection's descriptor was left open";
  }
}

}  // namespace
