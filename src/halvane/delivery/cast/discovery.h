// Which Google Cast devices announce themselves on the local network right now: one listening window over mDNS
// (the "_googlecast._tcp" service), one candidate per device heard. Each call asks afresh and keeps nothing.
#pragma once

#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/net/mdns.h"
#include "halvane/net/mdns_querier.h"

namespace halvane::delivery::cast {

struct DiscoveryOptions {
  double window_s = DISCOVERY_TIMEOUT_S;  // always listened to the end, however many devices answer
  net::mdns::QueryOptions mdns;           // where to ask
};

// The Cast devices that `records` describe, one per device UUID (the TXT "id"; an instance without a readable
// one, or whose host has no address, is passed over), in the order first heard: platform "cast", the friendly
// name ("fn"; the host address when empty), the model ("md"; none when empty), the host address, the UUID in
// canonical text, no capabilities. A device heard again keeps its place and takes what was heard last.
std::vector<Candidate> cast_devices(const std::vector<net::mdns::Record>& records);

// Listens for one window and answers the devices heard. Socket failures pass to the caller.
async::Awaitable<std::vector<Candidate>> candidates(DiscoveryOptions options = {});

}  // namespace halvane::delivery::cast
