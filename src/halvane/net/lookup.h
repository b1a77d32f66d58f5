// Where a connection of the event loop goes: the TCP addresses of a host that a caller names by an IP literal or
// by a name. A literal is taken as it is; a name is asked of the system's resolver (sockets.h) on the worker pool
// whose jobs may be abandoned, since a lookup can hang for good and must hold neither the loop nor the workers
// that end soon. Fails as the resolver does, or by the caller's limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "halvane/async/async.h"
#include "halvane/net/sockets.h"

namespace halvane::net {

// The resolver answered, but with no address that a connection can use.
class NoAddressError : public ResolveError {
 public:
  explicit NoAddressError(std::source_location where = std::source_location::current())
      : ResolveError("the name has no address", false, where) {}
};

// The addresses of `host` at `port`, in the resolver's order, for a connection that races them (connect.h): the
// one address of an IP literal (an IPv6 zone kept) without a lookup; else every one the resolver gives the name for
// TCP, waited for at most timeout_s (TimeoutError, the lookup left to end by itself). `resolver` is asked in place
// of the system's when given. Throws ResolveError when the resolver fails, NoAddressError when it gives the name no
// address.
async::Awaitable<std::vector<boost::asio::ip::tcp::endpoint>> tcp_endpoints(std::string host, std::uint16_t port,
                                                                             double timeout_s,
                                                                             TcpResolver resolver = {});

}  // namespace halvane::net
