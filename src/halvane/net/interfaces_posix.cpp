// The POSIX walk over the interface list. The build picks this file except on Windows; the guard keeps it empty
// there all the same.
#if !defined(_WIN32)

#include "halvane/net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace halvane::net {

std::vector<InterfaceAddress> ipv4_interfaces() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const unsigned flags = entry->ifa_flags;
    found.push_back({Address::v4(ntohl(in->sin_addr.s_addr)), (flags & IFF_UP) != 0, (flags & IFF_MULTICAST) != 0,
                     (flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace halvane::net

#endif
