// Finding AirPlay and Cast speakers without mDNS, which does not cross from one network segment to another: a
// sweep asks every host address of the subnets it is given who answers there (an AirPlay receiver's /info, a
// Cast device's description), many at once with short limits, and the identity operations beside it tell when
// two descriptions are one device and merge what mDNS heard with what a sweep found. A device is known by the
// names it reports about itself, never by its address. The sweep keeps no state between calls and writes
// nothing but log lines.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/records.h"
#include "halvane/net/address.h"

namespace halvane::delivery {

// Questions of one platform in flight at once within one sweep (so at most twice this many sockets).
inline constexpr std::size_t SWEEP_CONCURRENCY = 64;
// The whole AirPlay exchange with one address, and the limit of one Cast description.
inline constexpr double AIRPLAY_TIMEOUT_S = 1.0;
inline constexpr double CAST_TIMEOUT_S = 2.0;
// The widest network a sweep takes: a /22 of IPv4, as the speaker subnets setting allows.
inline constexpr std::size_t SWEEP_MAX_NETWORK_ADDRESSES = 1024;

// What a sweep found, in the order of the addresses (an address's AirPlay candidate before its Cast one), and
// every address it was to ask, once each, in order.
struct SweepResult {
  std::vector<Candidate> candidates;
  std::vector<std::string> probed{};
  friend bool operator==(const SweepResult&, const SweepResult&) = default;
};

// One network per CIDR text, in order, duplicates kept; host bits are cleared and a bare address is a network of
// one. Throws ValueError for a text that is not a network (surrounding blanks included).
std::vector<net::Network> networks(const std::vector<std::string>& subnets);

// Asks every host address of the networks (network and broadcast addresses left out but in a /31 or /32, the
// first IPv6 address left out but in a /127 or /128; an address inside the service's own reach or on the
// public internet never) the questions of `platforms` ("airplay", "cast"; other names ask nothing). A silent
// address, a refusal and a failed Cast description are simply no candidate; any other failure of an AirPlay
// question ends the sweep with it. Throws ValueError, before asking anything, for a network of more than
// SWEEP_MAX_NETWORK_ADDRESSES addresses. Cancelling it leaves no question running and no socket open.
async::Awaitable<SweepResult> sweep(std::vector<net::Network> subnets, std::vector<std::string> platforms);
// Both platforms.
async::Awaitable<SweepResult> sweep(std::vector<net::Network> subnets);

// Every stable name the device goes by, trimmed and lower-cased: its identifier and the "deviceid" and "pi" of
// its AirPlay TXT record; a name equal to its address is none.
std::set<std::string> identities(const Candidate& candidate);

// Whether the candidate is the speaker stored under `platform` and `identifier`.
bool same_device(std::string_view platform, std::string_view identifier, const Candidate& candidate);

// What mDNS heard joined with what a sweep found, one entry per device: a swept entry stands in for the heard
// entry of its device (it carries the /info details mDNS does not give), and what only the sweep found follows,
// each device once.
std::vector<Candidate> merged(const std::vector<Candidate>& heard, const std::vector<Candidate>& swept);

}  // namespace halvane::delivery
