// The Windows walk over the adapter list (GetAdaptersAddresses of iphlpapi). The build picks this file for
// Windows; the guard keeps it empty elsewhere.
#if defined(_WIN32)

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// iphlpapi.h brings in the COM headers, whose `interface` macro would rename every variable of that name compiled
// after this file in the same unity source.
#undef interface

#include <vector>

#include "halvane/net/interfaces.h"

namespace halvane::net {

std::vector<InterfaceAddress> ipv4_interfaces() {
  std::vector<InterfaceAddress> found;
  constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only by asking; an adapter that comes between two asks makes it grow again.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status =
        ::GetAdaptersAddresses(AF_INET, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return found;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    const bool up = adapter->OperStatus == IfOperStatusUp;
    const bool multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      found.push_back({Address::v4(ntohl(in->sin_addr.s_addr)), up, multicast, loopback});
    }
  }
  return found;
}

}  // namespace halvane::net

#endif
