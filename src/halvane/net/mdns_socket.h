// The socket our mDNS querier and our mDNS responder listen on: the mDNS port, shared with the host's own
// responder and with every other querier or responder on this host (each asks the system to share it).
#pragma once

#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace halvane::net::mdns {

// Opens `socket` for IPv4 on the shared mDNS port, sends to the group at the hop limit mDNS asks and loops what
// it sends back to this host, and joins the group on each of `interfaces` (on the system's choice when there is
// none; joining one interface twice fails harmlessly). Failing to open, share or bind the port raises SystemError.
void open_shared(boost::asio::ip::udp::socket& socket, const std::vector<boost::asio::ip::address_v4>& interfaces);

}  // namespace halvane::net::mdns
