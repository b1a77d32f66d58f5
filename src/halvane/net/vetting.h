// Vetting a host that a household named before the server connects to it: the name is resolved once, every
// address it answers is judged by the address rules, and the caller connects to one of the judged addresses,
// never to the name again, so a name cannot answer one address to the judgement and another to the
// connection. Nothing is cached: each call asks the resolver afresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/errors.h"
#include "halvane/json/json.h"
#include "halvane/net/address.h"

namespace halvane::net {

// What a host answered and how it was judged.
struct Vetted {
  // Every address the host answered, in the resolver's order, repeats kept; the one address of a literal.
  std::vector<net::Address> addresses;
  // The first address inside the service's own reach (is_internal), if any.
  std::optional<net::Address> internal;
  // Public-only mode alone: the first address that is not on the public internet (is_public), if any.
  std::optional<net::Address> not_public;
  bool operator==(const Vetted&) const = default;
};

inline constexpr std::string_view LAN_NOT_SERVED_MESSAGE = "Halvane can't reach the speakers in your home from here.";

// A source of address texts for a host name. Fails with OSError when the system cannot resolve the name (no
// such name, a temporary failure, no address); any other error is a fault of its own and goes to the caller.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// The system resolver: one getaddrinfo call for the host with the service port 443, any address family, any
// socket type, TCP and no flags; the numeric text of every answer in its order (a scoped IPv6 answer keeps its
// zone). It blocks for as long as the system resolver takes, with no limit of its own: a caller on an event
// loop offloads it to a worker that it can abandon.
std::vector<std::string> system_resolve(const std::string& host);

struct VetOptions {
  // Judge `not_public` as well: for a household whose homes are not on the server's own network.
  bool public_only = false;
  // Where names are resolved; empty means system_resolve.
  Resolver resolver = {};
};

// Resolves `host` at most once and judges every answer. An absent or empty host, and a name that does not
// resolve, answer no addresses. A literal (brackets at either end are dropped first, zone kept) is answered
// without asking the resolver; anything else, brackets and ports included, goes to the resolver unchanged,
// and answers that are no address literal are skipped.
Vetted vetted(std::optional<std::string_view> host, const VetOptions& options = {});

// The text of the first internal address `host` answers (ordinary mode), or none.
std::optional<std::string> internal_address(std::optional<std::string_view> host, const Resolver& resolver = {});

// The refusal for a household whose homes the server's network does not serve: 403 LAN_NOT_SERVED with
// LAN_NOT_SERVED_MESSAGE and the given details, no field, not retryable. Built, never raised here.
HalvaneError lan_not_served(std::optional<json::Json> details = std::nullopt);

}  // namespace halvane::net
