// Which IP addresses a connection made on a household's say-so may go to. Every such connection starts inside
// the service's own containers, so an address that leads back into them (loopback, the container networks,
// link-local, multicast, reserved ranges, the cloud metadata address) is told apart from the house's own LAN,
// which is a fair target, and from the public internet. Pure functions over fixed tables: nothing here resolves
// a name or touches the network.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "halvane/net/address.h"

namespace halvane::net {

extern const net::Network COMPOSE_SUBNET;        // 172.28.0.0/16, the network the service's containers share
extern const net::Network DOCKER_BRIDGE_SUBNET;  // 172.17.0.0/16, the container engine's bridge
extern const net::Address CLOUD_METADATA_V6;     // fd00:ec2::254
extern const net::Network NAT64_PREFIX;          // 64:ff9b::/96
// Every network inside the service's own reach, in the order internal_overlap answers them.
extern const std::array<net::Network, 12> INTERNAL_NETWORKS;

// True when a connection to the address would stay inside the service's own reach. The zone plays no part.
bool is_internal(const net::Address& address);

// True for an address on the public internet. What follows the first "%" is dropped before parsing, whatever
// the family. Throws ValueError "<quoted text> does not appear to be an IPv4 or IPv6 address" when the rest is
// no address literal.
bool is_public_ip(std::string_view address);

// On the public internet and outside the service's own reach.
bool is_public(const net::Address& address);

// The first entry of INTERNAL_NETWORKS that the network overlaps (entries of the other family never do).
std::optional<net::Network> internal_overlap(const net::Network& network);

// True when a URL's host (as split_url gives it) is this machine itself: "localhost", or a loopback address literal
// (127.0.0.0/8, ::1, an IPv4-mapped address judged as the IPv4 one it maps), the zone playing no part. The one rule
// for where plain http may go, for the settings and the client alike.
bool names_this_machine(std::string_view host);

}  // namespace halvane::net
