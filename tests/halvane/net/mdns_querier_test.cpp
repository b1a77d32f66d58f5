#include "halvane/net/mdns_querier.h"

#include <gtest/gtest.h>

#include "halvane/net/mdns_peer.h"
#include "support/async_test.h"

namespace halvane::net::mdns {
namespace {

using tests::run_async;

// The peer answers the group by multicast, and a question sent to its own address straight back; ahead of every
// answer it sends a packet whose name compression loops, which must cost nothing but that packet.
TEST(MdnsQuerier, HearsAnAnnouncedInstanceByGroupAndByHost) {
  const std::string tag = tests::unique_tag();
  const std::string name = "Speaker-" + tag;
  tests::MdnsSpeakers peer({{"airplay",
                             {{{"host", "host-" + tag},
                               {"address", "198.18.0.31"},
                               {"name", name},
                               {"deviceid", "AA:BB:CC:DD:EE:01"},
                               {"model", "AudioAccessory5,1"},
                               {"raop", false}}}},
                            {"garbage", true},
                            {"unicast", "198.18.0.33"}});
  const Name service = Name::parse("_airplay._tcp.local");
  for (bool by_host : {false, true}) {
    QueryOptions options = tests::namespace_only();
    if (by_host) options.hosts = std::vector<Address>{*Address::parse("198.18.0.33")};
    auto records = run_async(query({{service, type::PTR, false}}, 1.5, options));
    bool seen = false;
    for (const auto& instance : instances(records, service)) {
      if (instance.name.labels.front() != name) continue;
      seen = true;
      ASSERT_TRUE(instance.srv) << by_host;
      EXPECT_EQ(instance.srv->port, 7000);
      EXPECT_EQ(instance.addresses, std::vector<Address>{*Address::parse("198.18.0.31")});
      ASSERT_TRUE(instance.txt);
      EXPECT_EQ(txt_pairs(*instance.txt).front(), (std::pair<std::string, std::string>{"deviceid", "AA:BB:CC:DD:EE:01"}));
    }
    EXPECT_TRUE(seen) << (by_host ? "asked at the host" : "asked the group");
  }
}

TEST(MdnsQuerier, InstancesFollowTheirRecordsAndGoodbyes) {
  auto rec = [](std::string_view owner, std::uint16_t t, RecordData data, std::uint32_t ttl = 120) {
    return Record{Name::parse(owner), t, false, ttl, std::move(data)};
  };
  const Name service = Name::parse("_x._tcp.local");
  const std::vector<Record> records = {
      rec("_x._tcp.local", type::PTR, Ptr{Name::parse("B._x._tcp.local")}),
      rec("_x._tcp.local", type::PTR, Ptr{Name::parse("A._x._tcp.local")}),
      rec("_x._tcp.local", type::PTR, Ptr{Name::parse("gone._x._tcp.local")}, 0),
      rec("_X._TCP.local", type::PTR, Ptr{Name::parse("b._x._tcp.local")}),  // the same instance again
      rec("B._x._tcp.local", type::SRV, Srv{0, 0, 1, Name::parse("h.local")}),
      rec("B._x._tcp.local", type::SRV, Srv{0, 0, 2, Name::parse("h.local")}),
      rec("h.local", type::AAAA, Host{*Address::parse("fe80::2")}),
      rec("h.local", type::A, Host{*Address::parse("198.18.0.2")}),
      rec("h.local", type::A, Host{*Address::parse("198.18.0.2")}),
  };
  const auto found = instances(records, service);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, Name::parse("B._x._tcp.local"));
  EXPECT_EQ(found[0].srv->port, 2);  // the latest heard
  EXPECT_EQ(found[0].addresses,
            (std::vector<Address>{*Address::parse("198.18.0.2"), *Address::parse("fe80::2")}));
  EXPECT_EQ(found[1].name, Name::parse("A._x._tcp.local"));
  EXPECT_FALSE(found[1].srv);
}

}  // namespace
}  // namespace halvane::net::mdns
