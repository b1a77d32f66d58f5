// Moving a connection between event contexts, for the connection threads.
#include "halvane_agent/media_server/connection_threads.h"

#include <boost/asio/detail/socket_ops.hpp>

namespace halvane_agent::media_server {

bool move_connection(boost::asio::ip::tcp::socket& from, const boost::asio::ip::tcp::endpoint& peer,
                     boost::asio::ip::tcp::socket& to) {
  namespace socket_ops = boost::asio::detail::socket_ops;
  boost::system::error_code error;
  const auto handle = from.release(error);
  if (error) {
    // Still held by `from`: ended there.
    from.shutdown(boost::asio::socket_base::shutdown_send, error);
    from.close(error);
    return false;
  }
  to.assign(peer.protocol(), handle, error);
  if (!error) return true;
  // No socket holds it now, and putting it back could fail the same way: ended by its descriptor alone.
  socket_ops::state_type state = 0;
  socket_ops::shutdown(handle, boost::asio::socket_base::shutdown_send, error);
  socket_ops::close(handle, state, false, error);
  return false;
}

}  // namespace halvane_agent::media_server
