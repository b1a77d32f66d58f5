// Connecting to a host that has several addresses, as clients that reach dual-stack hosts do (RFC 8305's
// connection attempts): an address that drops packets (a dead IPv6 route in front of a working IPv4 address) holds
// its attempt only for a short delay before the next address is tried beside it, and the first connection made is
// the one kept. One form for the event loop's callers (the HTTP pool, a Cast channel, an AirPlay /info exchange) and
// one for blocking code on a worker thread (BlockingSocket, over the system's sockets).
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "halvane/async/async.h"
#include "halvane/net/lookup.h"
#include "halvane/net/race.h"

namespace halvane::net {

// Connects `socket` (closed) to the first of `endpoints` that answers, tried in the order race.h gives them (the
// families interleaved): each attempt starts when the last one started has not connected within attempt_delay_s, or
// at once when an attempt fails; the attempts under way race, the first to connect is moved into `socket`, and
// every other is closed. A family still to come (lookup.h) joins the race when it answers, and the race is not lost
// while it may. What it gives, as Asio's connect of a list does: success; beast::error::timeout when
// `deadline` came first; else the failure of the last attempt to fail (asio::error::not_found for an empty list). A cancellation of the calling task is delivered as
// async::Cancelled. Every attempt's socket is closed before it returns or throws.
async::Awaitable<boost::system::error_code> connect_first(boost::asio::ip::tcp::socket& socket,
                                                          const TcpAddresses& addresses,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          double attempt_delay_s = ATTEMPT_DELAY_S);

}  // namespace halvane::net
