// Where a connection goes: the TCP addresses of a host that a caller names by an IP literal or by a name. A literal
// is taken as it is; a name is asked of the system's resolver (sockets.h) on a thread of its own, started at once and
// left to end by itself once its callers' limits have passed, since a lookup can hang for good and must hold neither
// the loop, nor a worker, nor the lookup of any other name. Callers that ask for a name while its lookup is in flight
// share that lookup whatever port they want (the port is applied to each answer), each waiting within its own limit;
// nothing is kept once it has answered. A caller that comes after the lookup in flight has outlived the limit of the
// caller that started it starts a new one beside it (a repeat), so that a lookup the resolver keeps does not stay the
// only answer for its name (an entry restored in the hosts file is read by the next call): at most one every
// LOOKUP_REPEAT_SPACING_S and LOOKUPS_PER_NAME of one name, else the caller joins the youngest. A name's first lookup
// and its repeats have ceilings apart, so that names that hang, asked again and again, never take the places the
// first lookup of another name needs; the server's names have places of their own besides (LookupFor). Fails as the
// resolver does, by the caller's limit, or at once when LOOKUPS_IN_FLIGHT first lookups are in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// First lookups of names in flight at once (a name asked while none of its lookups is in flight), each a thread,
// those whose callers have left included: one more fails at once (ResolveError). Above every speaker of a household
// named in one moment with each name hung in the resolver, which keeps such a lookup for minutes.
inline constexpr std::size_t LOOKUPS_IN_FLIGHT = 512;

// Repeats in flight at once, every name's together (the server's aside): beyond it, a caller joins its name's
// youngest lookup. Room for a dozen hung names asked every 10 s for as long as the resolver keeps each repeat.
inline constexpr std::size_t LOOKUP_REPEATS_IN_FLIGHT = 256;

// Lookups of one name in flight at once, its first and its repeats: beyond it, a caller joins the youngest.
inline constexpr std::size_t LOOKUPS_PER_NAME = 16;

// The least time between the starts of two lookups of one name: a caller who comes sooner joins the youngest. A name
// restored in the resolver is read by the next repeat, so within this spacing of a caller that keeps asking.
inline constexpr double LOOKUP_REPEAT_SPACING_S = 20.0;

// The stack of a lookup's thread. The system's resolver goes 11 KiB deep through the hosts file, 19 KiB through DNS
// and 80 KiB through mDNS (its modules loaded on the way); this leaves three times the deepest.
inline constexpr std::size_t LOOKUP_STACK_BYTES = 256 * 1024;

// Whose lookup it is. The server's names have places of their own, apart from the ceilings that the speakers' names
// share, so that no number of hung speakers' names refuses the server's; one name's lookups stay bounded by
// LOOKUPS_PER_NAME.
enum class LookupFor { peer, server };

// The addresses of `host` at `port`, in the resolver's order, for a connection that races them (connect.h): the
// one address of an IP literal (an IPv6 zone kept) without a lookup; else every one the resolver gives the name for
// TCP, waited for at most timeout_s (TimeoutError, the lookup left to end by itself). Throws ResolveError when the
// resolver fails or no lookup can start, NoAddressError when it gives the name no address.
async::Awaitable<std::vector<boost::asio::ip::tcp::endpoint>> tcp_endpoints(std::string host, std::uint16_t port,
                                                                             double timeout_s,
                                                                             LookupFor asker = LookupFor::peer);

// The resolver's answers for `host` at `port` for TCP, as resolve_tcp gives them, for blocking code on a worker
// thread: the same shared lookup, waited for at most timeout_s (TimeoutError). Throws ResolveError as the resolver
// does.
std::vector<Resolved> resolve_tcp_within(const std::string& host, std::uint16_t port, double timeout_s);

// The moments the lookups' limits and spacing are kept by: the steady clock unless a test's stands in.
using LookupClock = std::function<std::chrono::steady_clock::time_point()>;

// Puts `resolver` (sockets.h) in the system resolver's place for the lookups that start while it lives (a test's
// resolver that never answers), and `clock`, when one is given, in the steady clock's for when a caller's limit ends
// and when a name may be asked again; one at a time.
class ResolverStandIn {
 public:
  explicit ResolverStandIn(TcpResolver resolver, LookupClock clock = {});
  ~ResolverStandIn();
  ResolverStandIn(const ResolverStandIn&) = delete;
  ResolverStandIn& operator=(const ResolverStandIn&) = delete;
};

}  // namespace halvane::net
