// The media server's connection threads: each serves connections one after another on an event context of its own,
// and a connection accepted on the accept loop's context is moved to a thread's.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace halvane_agent::media_server {

// Moves the connection `from` holds, from `peer`, into `to` (closed), whose event context drives it from then on;
// `from` is closed afterwards. False where the system cannot move it: the connection is then ended as a refused one is
// (nothing more is written, then it is closed) rather than left in neither socket.
bool move_connection(boost::asio::ip::tcp::socket& from, const boost::asio::ip::tcp::endpoint& peer,
                     boost::asio::ip::tcp::socket& to);

}  // namespace halvane_agent::media_server
