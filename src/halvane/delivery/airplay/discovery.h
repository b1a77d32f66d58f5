// Same-subnet AirPlay discovery: every AirPlay device that answers mDNS on the hub's own network (or at given
// hosts) within five seconds, as candidates a person can add. mDNS does not cross from one network segment to
// another; a speaker elsewhere is added by its address through info.h instead. Nothing is kept between
// calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/sender.h"
#include "halvane/delivery/records.h"
#include "halvane/net/address.h"
#include "halvane/net/mdns_querier.h"

namespace halvane::delivery::airplay {

inline constexpr int SCAN_TIMEOUT_S = 5;

enum class Protocol { airplay, raop };

// One service a device announced.
struct Service {
  Protocol protocol = Protocol::airplay;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> properties;  // its TXT record
  bool operator==(const Service&) const = default;
};

// One AirPlay-capable device the scan heard. Its identifier is the "deviceid" its AirPlay service announces (a
// device with only a RAOP service: the MAC address its RAOP instance name starts with, written the same way);
// its name is its AirPlay instance name (else the name after the RAOP instance's "@"); its model the "model"
// (else the RAOP "am") it announces.
struct FoundDevice {
  std::optional<std::string> identifier;
  std::string name;
  net::Address address;
  std::optional<std::string> model;
  std::vector<Service> services;
  // The service of that protocol, or null.
  const Service* service(Protocol protocol) const;
  bool operator==(const FoundDevice&) const = default;
};

struct ScanOptions {
  double timeout_s = SCAN_TIMEOUT_S;
  net::mdns::QueryOptions mdns;  // where to ask (the scan's host list takes the place of mdns.hosts)
};

// The devices that `records` describe, in the order their AirPlay instances were first heard, devices with
// only a RAOP service after them. An instance whose host has no address is passed over.
std::vector<FoundDevice> found_devices(const std::vector<net::mdns::Record>& records);

// One scan of `timeout_s`: on the local network by multicast when `hosts` is none, else at those hosts only
// (IP literals; anything else is passed over, never resolved). The devices found that offer a RAOP service,
// in the scanner's order. Socket failures pass to the caller.
async::Awaitable<std::vector<FoundDevice>> scan(std::optional<std::vector<std::string>> hosts,
                                                ScanOptions options = {});

// The scan's devices that have an identifier, as candidates (platform "airplay", the address's text standing
// in for an empty name, no capabilities), in the scan's order: nothing merged, nothing removed.
async::Awaitable<std::vector<Candidate>> candidates(std::optional<std::vector<std::string>> hosts,
                                                    ScanOptions options = {});

}  // namespace halvane::delivery::airplay
