#include "halvane/net/reach.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/text/text.h"

namespace halvane::net {
namespace {

using net::Address;
using net::Network;

Network network(std::string_view text) { return Network::parse(text, /*strict=*/true).value(); }

std::vector<Network> parsed_networks(std::initializer_list<std::string_view> texts) {
  std::vector<Network> out;
  out.reserve(texts.size());
  for (auto text : texts) out.push_back(network(text));
  return out;
}

bool inside_any(const Address& address, const std::vector<Network>& list) {
  for (const auto& n : list) {
    if (n.contains(address)) return true;
  }
  return false;
}

// The address classes of the IANA special-purpose registries, as exact sets.
struct V4Classes {
  Network loopback = network("127.0.0.0/8");
  Network link_local = network("169.254.0.0/16");
  Network unspecified = network("0.0.0.0/32");
  Network multicast = network("224.0.0.0/4");
  Network reserved = network("240.0.0.0/4");
  Network shared = network("100.64.0.0/10");
  std::vector<Network> private_networks =
      parsed_networks({"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",
                       "192.0.0.170/31", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
                       "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32"});
  std::vector<Address> private_exceptions = {Address::v4(0xc0000009), Address::v4(0xc000000a)};  // 192.0.0.9, .10
};

struct V6Classes {
  Network loopback = network("::1/128");
  Network link_local = network("fe80::/10");
  Network unspecified = network("::/128");
  Network multicast = network("ff00::/8");
  std::vector<Network> reserved =
      parsed_networks({"::/8", "100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "4000::/3", "6000::/3",
                       "8000::/3", "a000::/3", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9"});
  std::vector<Network> private_networks =
      parsed_networks({"::1/128", "::/128", "::ffff:0:0/96", "64:ff9b:1::/48", "100::/64", "2001::/23", "2001:db8::/32",
                       "2002::/16", "3fff::/20", "fc00::/7", "fe80::/10"});
  std::vector<Network> private_exceptions = parsed_networks(
      {"2001:1::1/128", "2001:1::2/128", "2001:3::/32", "2001:4:112::/48", "2001:20::/28", "2001:30::/28"});
};

const V4Classes& v4_classes() {
  static const V4Classes classes;
  return classes;
}

const V6Classes& v6_classes() {
  static const V6Classes classes;
  return classes;
}

bool v4_private(const Address& a) {
  const auto& c = v4_classes();
  if (!inside_any(a, c.private_networks)) return false;
  for (const auto& exception : c.private_exceptions) {
    if (a == exception) return false;
  }
  return true;
}

bool v6_private(const Address& a) {
  const auto& c = v6_classes();
  return inside_any(a, c.private_networks) && !inside_any(a, c.private_exceptions);
}

// Loopback, link-local, unspecified, multicast or reserved: the classes that alone make an address internal.
bool v4_local_class(const Address& a) {
  const auto& c = v4_classes();
  return c.loopback.contains(a) || c.link_local.contains(a) || c.unspecified.contains(a) || c.multicast.contains(a) ||
         c.reserved.contains(a);
}

bool v6_local_class(const Address& a) {
  const auto& c = v6_classes();
  return c.loopback.contains(a) || c.link_local.contains(a) || c.unspecified.contains(a) || c.multicast.contains(a) ||
         inside_any(a, c.reserved);
}

// Global and in none of loopback, private, link-local, multicast, reserved, unspecified. For IPv4 the classes
// other than multicast and shared space all lie inside the private set; for IPv6 loopback, link-local and
// unspecified do.
bool public_by_class(const Address& address) {
  if (auto mapped = address.ipv4_mapped()) return public_by_class(*mapped);
  if (address.is_v4()) {
    const auto& c = v4_classes();
    return !v4_private(address) && !c.shared.contains(address) && !c.multicast.contains(address);
  }
  const auto& c = v6_classes();
  return !v6_private(address) && !c.multicast.contains(address) && !inside_any(address, c.reserved);
}

// The IPv4 address an IPv6 one hands its connection on to: mapped, 6to4, Teredo (the client, stored
// complemented) or NAT64. The four prefixes are disjoint.
std::optional<Address> embedded_ipv4(const Address& address) {
  if (!address.is_v6()) return std::nullopt;
  if (auto mapped = address.ipv4_mapped()) return mapped;
  if ((address.high() >> 48) == 0x2002) return Address::v4(static_cast<std::uint32_t>(address.high() >> 16));
  if ((address.high() >> 32) == 0x20010000) return Address::v4(~address.v4_value());
  if (NAT64_PREFIX.contains(address)) return Address::v4(address.v4_value());
  return std::nullopt;
}

}  // namespace

const Network COMPOSE_SUBNET = network("172.28.0.0/16");
const Network DOCKER_BRIDGE_SUBNET = network("172.17.0.0/16");
const Address CLOUD_METADATA_V6 = Address::parse("fd00:ec2::254").value();
const Network NAT64_PREFIX = network("64:ff9b::/96");
const std::array<Network, 12> INTERNAL_NETWORKS = {
    network("127.0.0.0/8"), network("169.254.0.0/16"), network("0.0.0.0/32"),
    network("224.0.0.0/4"), network("240.0.0.0/4"),    COMPOSE_SUBNET,
    DOCKER_BRIDGE_SUBNET,   network("::1/128"),        network("fe80::/10"),
    network("::/128"),      network("ff00::/8"),       Network::of(CLOUD_METADATA_V6, 128).value(),
};

bool is_internal(const Address& address) {
  if (auto mapped = address.ipv4_mapped()) return is_internal(*mapped);
  if (address.is_v4()) {
    return v4_local_class(address) || COMPOSE_SUBNET.contains(address) || DOCKER_BRIDGE_SUBNET.contains(address);
  }
  if (v6_local_class(address)) return true;
  if (address.without_zone() == CLOUD_METADATA_V6) return true;
  auto embedded = embedded_ipv4(address);
  return embedded && is_internal(*embedded);
}

bool is_public_ip(std::string_view address) {
  std::string_view text = address.substr(0, address.find('%'));
  auto parsed = Address::parse(text);
  if (!parsed) {
    // Quoted with escapes: the text may come from anyone and ends up in logs.
    throw ValueError(text::repr(text) + " does not appear to be an IPv4 or IPv6 address");
  }
  return public_by_class(*parsed);
}

bool is_public(const Address& address) { return public_by_class(address.without_zone()) && !is_internal(address); }

std::optional<Network> internal_overlap(const Network& candidate) {
  // A dual-stack connection to an IPv4-mapped address reaches the IPv4 address it maps, so the mapped part of
  // an IPv6 network is judged against the IPv4 entries as the IPv4 network it stands for.
  static const Network mapped_range = network("::ffff:0:0/96");
  std::optional<Network> as_v4;
  if (candidate.family() == net::Family::v6 && candidate.overlaps(mapped_range)) {
    if (candidate.prefix() >= mapped_range.prefix()) {
      as_v4 = Network::of(Address::v4(candidate.address().v4_value()), candidate.prefix() - mapped_range.prefix());
    } else {
      as_v4 = network("0.0.0.0/0");  // the candidate holds every mapped address
    }
  }
  for (const auto& entry : INTERNAL_NETWORKS) {
    if (entry.overlaps(candidate) || (as_v4 && entry.overlaps(*as_v4))) return entry;
  }
  return std::nullopt;
}

bool names_this_machine(std::string_view host) {
  if (host == "localhost") return true;
  auto address = Address::parse(host);
  if (!address) return false;
  if (auto mapped = address->ipv4_mapped()) address = mapped;
  return address->is_v4() ? v4_classes().loopback.contains(*address) : v6_classes().loopback.contains(*address);
}

}  // namespace halvane::net
