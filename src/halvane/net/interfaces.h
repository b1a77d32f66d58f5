// The IPv4 addresses of this machine's network interfaces, with the flags their users choose by: the one walk
// over the system's interface list, so that the mDNS parts and the HomeKit announcement read it alike.
#pragma once

#include <vector>

#include "halvane/net/address.h"

namespace halvane::net {

struct InterfaceAddress {
  Address address;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
};

// Every IPv4 address of every interface, in the system's order (an address may appear twice); empty when the list
// cannot be read.
std::vector<InterfaceAddress> ipv4_interfaces();

}  // namespace halvane::net
