// Asking the LAN over multicast DNS for one window of time and gathering what answers: the querier that Cast and
// AirPlay discovery share. It listens on the mDNS port beside any responder the host already runs (both ask the
// system to share the port), asks on the chosen IPv4 interfaces, asks again within the window, and adds
// questions for what the answers leave open. What it hears is untrusted: a packet it cannot read is dropped,
// and the window bounds the whole call however much is heard.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/net/address.h"
#include "halvane/net/mdns.h"

namespace halvane::net::mdns {

struct QueryOptions {
  // IPv4 addresses of the interfaces to ask on; empty: every IPv4 interface that is up, takes multicast and is
  // not the loopback.
  std::vector<Address> interfaces;
  // Ask these hosts directly (unicast to their mDNS port, from a port of our own) instead of the group.
  std::optional<std::vector<Address>> hosts;
  // Most records kept from one window; later ones are dropped.
  std::size_t max_records = 4096;
};

// Asks `questions` at once, again after 1 s and 3 s while the window lasts (each time with the questions
// ask_packets adds for what is still open, over as many packets as they need), and listens for `window_s` in all. The
// records of every response heard, in arrival order (answers, authorities and additionals alike). Socket failures
// (OSError) go to the caller; a cancellation ends the wait at once.
async::Awaitable<std::vector<Record>> query(std::vector<Question> questions, double window_s,
                                            QueryOptions options = {});

// The packets of one ask: `questions`, then the questions `heard` leaves open (the SRV and TXT records of each
// instance heard without them, the addresses of each SRV target heard without any), as many to a packet as
// surely fit within MAX_PACKET_BYTES, so that however much is heard every question still goes out. Throws
// MdnsError only when `questions` themselves cannot be written.
std::vector<std::string> ask_packets(const std::vector<Question>& questions, const std::vector<Record>& heard);

// One service instance as the records describe it.
struct Instance {
  Name name;                    // e.g. "Kitchen._airplay._tcp.local"
  std::optional<Srv> srv;       // the latest heard
  std::optional<Txt> txt;       // the latest heard
  std::vector<Address> addresses;  // of the SRV target: IPv4 first, each once
  bool operator==(const Instance&) const = default;
};

// The instances of `service` that PTR records name, in the order first heard; a record with a TTL of 0 (a
// goodbye) counts as not heard.
std::vector<Instance> instances(const std::vector<Record>& records, const Name& service);

}  // namespace halvane::net::mdns
