// The test network namespace's addresses (198.18.0.0/24, every one of them local on lo there), one block per test
// that listens, answers, sweeps or is asked at addresses of its own. The suite's shards run at once in the one
// namespace, so two tests that took the same address would find its port taken, or each other's fake speakers in
// a sweep: a test takes its addresses from its own block here, and an address outside the block it names fails
// that test at once. A new test that needs addresses takes a free block and names itself beside it.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace halvane::test {

// The addresses 198.18.0.<first> to 198.18.0.<last>.
struct AddressBlock {
  int first;
  int last;

  // 198.18.0.<host>, which must lie in the block (text that lives as long as the program, so that it serves
  // where a test's tables hold plain C strings).
  const char* at(int host) const {
    static const std::array<std::string, 256> texts = [] {
      std::array<std::string, 256> out;
      for (int i = 0; i < 256; ++i) out[static_cast<std::size_t>(i)] = "198.18.0." + std::to_string(i);
      return out;
    }();
    if (host < first || host > last) {
      throw std::logic_error("198.18.0." + std::to_string(host) + " is outside the test's block of addresses");
    }
    return texts[static_cast<std::size_t>(host)].c_str();
  }
  // 198.18.0.<host>/<prefix>, a network that must lie in the block.
  std::string network(int host, int prefix) const {
    const int size = 1 << (32 - prefix);
    at(host);
    at(host + size - 1);
    return std::string(at(host)) + "/" + std::to_string(prefix);
  }
};

// The namespace's own address (198.18.0.1/24 is put on lo). Servers that take a port the system picks (port 0, or
// unused_port) share it: the mDNS peers and queriers, HomeKit bridges, media servers, the hub of the binary-level
// tests.
inline constexpr const char* OWN_ADDRESS = "198.18.0.1";
// The namespace's whole network, as settings and the sweep's "/24 around an address" name it.
inline constexpr const char* TEST_NETWORK = "198.18.0.0/24";
// Addresses in 198.18.5.0/24, which the namespace routes into lo where nothing answers (scripts/namespace-network):
// a connection there gets neither a reply nor an error, as one to a host behind a dead route does. Put first in an
// address list, it holds a connection that tries only the first address until that step's limit.
inline constexpr const char* DROPPING_ADDRESS = "198.18.5.99";
inline constexpr const char* SECOND_DROPPING_ADDRESS = "198.18.5.98";
// An address the namespace has no route to: a connection there fails at once (ENETUNREACH), nothing sent.
inline constexpr const char* UNROUTED_ADDRESS = "198.18.6.99";
// Addresses in 2001:2:0:5::/64, which the namespace routes to a tunnel nobody holds (scripts/namespace-network): as
// silent as the dropping addresses above, for a host whose IPv6 addresses sit behind a dead route.
inline constexpr std::array<const char*, 3> DROPPING_IPV6_ADDRESSES{"2001:2:0:5::99", "2001:2:0:5::98",
                                                                    "2001:2:0:5::97"};

// Addresses written in records, settings and command lines that nothing listens at and nothing is asked at: the
// tests of records, firing, the senders' command lines, settings, the platforms, the media server's URLs, the
// codecs.
inline constexpr AddressBlock RECORD_ADDRESSES{2, 15};
// airplay_info_test: a receiver answering /info on port 7000.
inline constexpr AddressBlock AIRPLAY_INFO_ADDRESSES{16, 19};
// firing_e2e_test: Cast receivers on port 8009 and the AirPlay speaker of the hub's plays.
inline constexpr AddressBlock FIRING_E2E_ADDRESSES{20, 25};
// orders_e2e_test: Cast receivers on port 8009.
inline constexpr AddressBlock ORDERS_E2E_ADDRESSES{26, 30};
// mdns_querier_test: devices announced by the mDNS peer, its unicast responder, a querier's own socket.
inline constexpr AddressBlock MDNS_QUERIER_ADDRESSES{31, 36};
// stored_plan_e2e_test: the Cast receiver on port 8009 of the plan fetched again after its stored text went bad.
inline constexpr AddressBlock STORED_PLAN_E2E_ADDRESSES{37, 40};
// airplay_discovery_test: speakers announced by the mDNS peer.
inline constexpr AddressBlock AIRPLAY_DISCOVERY_ADDRESSES{41, 52};
// cast_discovery_test: Cast devices announced by the mDNS peer.
inline constexpr AddressBlock CAST_DISCOVERY_ADDRESSES{53, 60};
// cast/sender/describe_test: Cast device information pages on 8443 and 8008, and silent listeners.
inline constexpr AddressBlock CAST_DESCRIBE_ADDRESSES{61, 69};
// full_disk_ack_e2e_test: the Cast receiver on port 8009 that plays while the acknowledgement is held in memory
// (.70), and the ones that must not play the plan whose acknowledgement was refused, one for each refusal (.71-.74).
inline constexpr AddressBlock FULL_DISK_ACK_E2E_ADDRESSES{70, 74};
// net/connect_test, net/blocking_socket_test, http_test, cast/channel_test, airplay/info_test: listeners reached
// behind a dropping address, addresses that refuse, and the listener plain http must never reach under a name;
// wire_test: the Cast device whose plain port takes an endless answer (.81).
inline constexpr AddressBlock CONNECTING_ADDRESSES{75, 82};
// net/lookup_test and blocking_socket_test: what a stand-in resolver answers names with; the hung lookups' e2e test:
// the name server that never answers (.84) and the speaker a name in the hosts file gives (.85).
inline constexpr AddressBlock LOOKUP_ADDRESSES{83, 86};
// The hung lookups' e2e test of sixteen hung names before one the hosts file gives: its own name server that never
// answers (.87) and its speaker (.88).
inline constexpr AddressBlock CROWDED_LOOKUP_ADDRESSES{87, 88};
// The hung lookups' e2e test of rounds of hung names for five minutes: its name server (.89), the speaker the hosts
// file names from the start (.90) and the one it names once the test restores it (.91).
inline constexpr AddressBlock ROUNDS_LOOKUP_ADDRESSES{89, 91};
// The hung lookups' e2e test whose server the hosts file names: its name server (.92) and its speaker (.93).
inline constexpr AddressBlock NAMED_SERVER_LOOKUP_ADDRESSES{92, 93};
// diagnostics/speakers_test: fake speakers asked who they are.
inline constexpr AddressBlock SPEAKER_REPORT_ADDRESSES{96, 127};
// sweep_test's cancellation: mute listeners on 7000 and 8443 across a whole /27.
inline constexpr AddressBlock SWEEP_CANCEL_ADDRESSES{128, 159};
// refind_test: fake speakers that move, and the /29s of the block its tests sweep for them, one a test.
inline constexpr AddressBlock REFIND_ADDRESSES{160, 191};
// sweep_test: fake speakers in the /27 it sweeps, and a /28 of it with nobody home.
inline constexpr AddressBlock SWEEP_ADDRESSES{192, 223};
// orders/search_test: fake speakers in the /27 the search sweeps, and stored addresses nobody answers at.
inline constexpr AddressBlock SEARCH_ADDRESSES{224, 255};

}  // namespace halvane::test
