#include "halvane/net/mdns_socket.h"

#include <string>

#include <boost/asio/ip/multicast.hpp>

#include "halvane/fs/durable.h"
#include "halvane/net/mdns.h"
#include "halvane/net/native.h"
#include "halvane/net/sockets.h"

namespace halvane::net::mdns {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void check_socket_step(const error_code& ec) {
  if (ec) fs::raise_error_code(ec);
}

}  // namespace

void open_shared(asio::ip::udp::socket& socket, const std::vector<asio::ip::address_v4>& interfaces) {
  error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  check_socket_step(ec);
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  check_socket_step(ec);
#if defined(SO_REUSEPORT)
  // Where the system has it, sharing a port takes this too; on Windows the address reuse above is all it takes.
  int one = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    native::raise_socket_error(last_socket_error());
  }
#endif
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), PORT), ec);
  check_socket_step(ec);
  socket.set_option(asio::ip::multicast::hops(255), ec);
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  const auto group = asio::ip::make_address_v4(std::string(GROUP_V4));
  for (const auto& interface : interfaces) socket.set_option(asio::ip::multicast::join_group(group, interface), ec);
  if (interfaces.empty()) socket.set_option(asio::ip::multicast::join_group(group), ec);
}

}  // namespace halvane::net::mdns
