// The mDNS speakers peer (tests/peers/mdns_speakers.js, on the npm multicast-dns package) run for one test: it
// answers on the test network namespace's loopback (198.18.0.1) for the devices the JSON configuration lists,
// and is killed when the object goes. The suite's shards share the namespace, so every test gives its devices
// names and identities of its own (see unique_tag) and looks only at those.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "halvane/net/address.h"
#include "halvane/net/mdns_querier.h"
#include "support/node_peer.h"
#include "support/test_addresses.h"

namespace halvane::test {

// Six hex digits that tell this test process's devices from another shard's.
inline std::string unique_tag() {
  std::ostringstream out;
  out << std::hex << ((static_cast<unsigned>(::getpid()) * 2654435761u) & 0xFFFFFFu);
  std::string tag = out.str();
  return std::string(6 - tag.size(), '0') + tag;
}

// Where the queriers of these tests ask: the namespace's own address on the loopback.
inline net::mdns::QueryOptions namespace_only() {
  net::mdns::QueryOptions options;
  options.interfaces = {*net::Address::parse(OWN_ADDRESS)};
  return options;
}

class MdnsSpeakers {
 public:
  explicit MdnsSpeakers(const nlohmann::json& config) : peer_("mdns_speakers.js", {config.dump()}, "ready") {}

 private:
  NodePeer peer_;
};

}  // namespace halvane::test
