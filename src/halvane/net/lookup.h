// Where a connection goes: the TCP addresses of a host that a caller names by an IP literal or by a name. A literal
// is taken as it is; a name is asked of the system's resolver (sockets.h) on the worker pool whose jobs may be
// abandoned, since a lookup can hang for good and must hold neither the loop nor the workers that end soon. Callers
// that ask for one name and port while its lookup is in flight share that lookup, each waiting within its own limit;
// nothing is kept once it has answered. A lookup whose callers have all left before it started is never asked, and
// at most LOOKUPS_AT_ONCE lookups that someone waits for hold a worker at a time (one its callers left, still running,
// holds none until it is waited for again), so that names a hung resolver never answers leave workers for the names
// it does answer. Fails as the resolver does, or by the caller's limit.
#pragma once

#include <cstddef>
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

// Lookups waited for that hold a worker of the abandonable pool at once: half of its workers.
inline constexpr std::size_t LOOKUPS_AT_ONCE = 4;

// The addresses of `host` at `port`, in the resolver's order, for a connection that races them (connect.h): the
// one address of an IP literal (an IPv6 zone kept) without a lookup; else every one the resolver gives the name for
// TCP, waited for at most timeout_s (TimeoutError, the lookup left to end by itself). Throws ResolveError when the
// resolver fails, NoAddressError when it gives the name no address.
async::Awaitable<std::vector<boost::asio::ip::tcp::endpoint>> tcp_endpoints(std::string host, std::uint16_t port,
                                                                             double timeout_s);

// The resolver's answers for `host` at `port` for TCP, as resolve_tcp gives them, for blocking code on a worker
// thread: the same shared lookup, waited for at most timeout_s (TimeoutError). Throws ResolveError as the resolver
// does.
std::vector<Resolved> resolve_tcp_within(const std::string& host, std::uint16_t port, double timeout_s);

// Puts `resolver` (sockets.h) in the system resolver's place for the lookups that start while it lives (a test's resolver that
// never answers); one at a time.
class ResolverStandIn {
 public:
  explicit ResolverStandIn(TcpResolver resolver);
  ~ResolverStandIn();
  ResolverStandIn(const ResolverStandIn&) = delete;
  ResolverStandIn& operator=(const ResolverStandIn&) = delete;
};

}  // namespace halvane::net
