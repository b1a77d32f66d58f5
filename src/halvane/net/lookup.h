// Where a connection goes: the TCP addresses of a host that a caller names by an IP literal or by a name. A literal
// is taken as it is; a name is asked of the system's resolver (sockets.h) on a thread of its own, started at once and
// left to end by itself once its callers' limits have passed, since a lookup can hang for good and must hold neither
// the loop, nor a worker, nor the lookup of any other name. Callers that ask for a name while its lookup is in flight
// share that lookup whatever port they want (the port is applied to each answer), each waiting within its own limit;
// nothing is kept once it has answered. A caller that comes after the lookup in flight has outlived the limit of the
// caller that started it starts a new one beside it, so that a lookup the resolver keeps does not stay the only
// answer for its name (an entry restored in the hosts file is read by the next call), up to LOOKUPS_PER_NAME of one
// name. Fails as the resolver does, by the caller's limit, or at once when LOOKUPS_IN_FLIGHT lookups are in flight.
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

// Lookups in flight at once, each a thread, those whose callers have left included: a lookup that would be one more
// fails at once (ResolveError). Far above what the speakers and the server of one household ask at once, even with
// every name hung in the resolver and asked again at each play.
inline constexpr std::size_t LOOKUPS_IN_FLIGHT = 128;

// Lookups of one name in flight at once: beyond it, a caller joins the youngest. Enough for a caller every 10 s
// (the connect limit) for as long as the resolver's own limits may keep a name.
inline constexpr std::size_t LOOKUPS_PER_NAME = 16;

// The addresses of `host` at `port`, in the resolver's order, for a connection that races them (connect.h): the
// one address of an IP literal (an IPv6 zone kept) without a lookup; else every one the resolver gives the name for
// TCP, waited for at most timeout_s (TimeoutError, the lookup left to end by itself). Throws ResolveError when the
// resolver fails or no lookup can start, NoAddressError when it gives the name no address.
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
