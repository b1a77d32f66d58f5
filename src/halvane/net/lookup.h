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
#include <memory>
#include <optional>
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

// First lookups in flight at once (a name's family asked while none of its lookups is in flight; each name is asked
// once for each family), each a thread, those whose callers have left included: one more fails at once
// (ResolveError). Above every speaker of a household named in one moment, both families of each name hung in the
// resolver, which keeps such a lookup for minutes.
inline constexpr std::size_t LOOKUPS_IN_FLIGHT = 512;

// Repeats in flight at once, every name's together (the server's aside): beyond it, a caller joins its name's
// youngest lookup. Room for a dozen hung names asked every 10 s for as long as the resolver keeps each repeat.
inline constexpr std::size_t LOOKUP_REPEATS_IN_FLIGHT = 256;

// Lookups of one name's family in flight at once, its first and its repeats: beyond it, a caller joins the youngest.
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

// How long a race waits for a name's IPv6 addresses once its IPv4 ones have come (RFC 8305's Resolution Delay):
// IPv6 answered first, the race starts at once.
inline constexpr double RESOLUTION_DELAY_S = 0.05;

struct Flight;  // one lookup in flight (lookup.cpp)

// The family of a name still asked when its first addresses were handed out: a race takes its addresses in when
// they come.
class LateAddresses {
 public:
  LateAddresses() = default;
  LateAddresses(std::shared_ptr<Flight> flight, std::uint16_t port, std::chrono::steady_clock::time_point until)
      : flight_(std::move(flight)), port_(port), until_(until) {}

  // Whether a family is still to come.
  bool pending() const { return flight_ != nullptr; }
  // On an event loop: waits for the family's answer, at most until the limit of the caller who asked: its addresses
  // at the port (none when it failed, found none, or the limit came first).
  async::Awaitable<std::vector<Resolved>> wait() const;
  // From blocking code, never waiting: its addresses as wait() gives them once its answer has come (or the limit),
  // nullopt before.
  std::optional<std::vector<Resolved>> taken() const;

 private:
  std::shared_ptr<Flight> flight_;
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point until_{};
};

// A host's TCP addresses for a connection that races them (connect.h): those in hand, and a family still to come.
struct TcpAddresses {
  TcpAddresses() = default;
  // A whole list, nothing to come.
  TcpAddresses(std::vector<boost::asio::ip::tcp::endpoint> in_hand) : endpoints(std::move(in_hand)) {}  // NOLINT

  // The late family's addresses as endpoints, those that are no address left out.
  static std::vector<boost::asio::ip::tcp::endpoint> usable(const std::vector<Resolved>& late_answer);

  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  LateAddresses late;
};

// The addresses of `host` at `port` for a connection that races them (connect.h): the one address of an IP literal
// (an IPv6 zone kept) without a lookup; else the name's IPv4 and IPv6 addresses, each family asked of the resolver
// apart: as soon as IPv6 answers, or RESOLUTION_DELAY_S after IPv4 did, the addresses in hand (IPv6's first), the
// other family, when it has not answered, to come. Waited for at most timeout_s (TimeoutError, the lookups left to
// end by themselves). Throws ResolveError when both families fail (IPv4's failure told) or no lookup can start,
// NoAddressError when neither gives the name an address.
async::Awaitable<TcpAddresses> tcp_endpoints(std::string host, std::uint16_t port, double timeout_s,
                                             LookupFor asker = LookupFor::peer);

// The same for blocking code on a worker thread: the addresses in hand, in the resolver's form at `port`, and the
// family to come; the same shared lookups, waited for at most timeout_s (TimeoutError). A literal is read as it is.
// Throws ResolveError as the resolver does.
struct ResolvedAddresses {
  std::vector<Resolved> in_hand;
  LateAddresses late;
};
ResolvedAddresses resolve_tcp_within(const std::string& host, std::uint16_t port, double timeout_s);

// The moments the lookups' limits and spacing are kept by: the steady clock unless a test's stands in.
using LookupClock = std::function<std::chrono::steady_clock::time_point()>;

// Puts `resolver` (sockets.h) in the system resolver's place for the lookups that start while it lives (a test's
// resolver that never answers, or answers one family alone), and `clock`, when one is given, in the steady clock's for
// when a caller's limit ends and when a name may be asked again; one at a time.
class ResolverStandIn {
 public:
  explicit ResolverStandIn(FamilyResolver resolver, LookupClock clock = {});
  // A resolver of every family together, asked for each family and its answers of that family kept.
  explicit ResolverStandIn(TcpResolver resolver, LookupClock clock = {});
  ~ResolverStandIn();
  ResolverStandIn(const ResolverStandIn&) = delete;
  ResolverStandIn& operator=(const ResolverStandIn&) = delete;
};

}  // namespace halvane::net
