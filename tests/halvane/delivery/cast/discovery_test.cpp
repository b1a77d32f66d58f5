#include "halvane/delivery/cast/discovery.h"

#include <gtest/gtest.h>

#include "support/async_test.h"
#include "support/mdns_peer.h"
#include "support/test_addresses.h"

namespace halvane::delivery::cast {
namespace {

using halvane::test::CAST_DISCOVERY_ADDRESSES;

TEST(CastDiscovery, OneCandidatePerDeviceHeard) {
  const std::string tag = test::unique_tag();
  const std::string den_id = "a1b2c3d4e5f64a7b8c9d0e1f2a" + tag;
  const std::string blank_id = "0f1e2d3c4b5a49687766554433" + tag;
  test::MdnsSpeakers peer(nlohmann::json{{"cast",
                                          {{{"host", "den-" + tag},
                                            {"address", CAST_DISCOVERY_ADDRESSES.at(53)},
                                            {"id", den_id},
                                            {"fn", "Den"},
                                            {"md", "Google Home"}},
                                           {{"host", "blank-" + tag},
                                            {"address", CAST_DISCOVERY_ADDRESSES.at(54)},
                                            {"id", blank_id},
                                            {"fn", ""},
                                            {"md", ""}}}}});
  auto found = test::run_async(candidates({.window_s = 1.5, .mdns = test::namespace_only()}));
  std::erase_if(found, [&](const Candidate& c) { return c.identifier.find(tag) == std::string::npos; });
  auto canonical = [](const std::string& hex) {
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  };
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Candidate{"cast", "Den", "Google Home", CAST_DISCOVERY_ADDRESSES.at(53), canonical(den_id)}));
  EXPECT_EQ(found[1], (Candidate{"cast", CAST_DISCOVERY_ADDRESSES.at(54), std::nullopt, CAST_DISCOVERY_ADDRESSES.at(54),
                                 canonical(blank_id)}));
  EXPECT_FALSE(found[0].to_json().contains("capabilities"));
}

TEST(CastDiscovery, DevicesWithoutAUuidOrAddressArePassedOver) {
  using namespace net::mdns;
  auto rec = [](std::string_view owner, std::uint16_t t, RecordData data) {
    return Record{Name::parse(owner), t, false, 120, std::move(data)};
  };
  const std::string id = "id=0123456789ABCDEF0123456789abcdef";
  const std::vector<Record> records = {
      rec("_googlecast._tcp.local", type::PTR, Ptr{Name::parse("a._googlecast._tcp.local")}),
      rec("_googlecast._tcp.local", type::PTR, Ptr{Name::parse("b._googlecast._tcp.local")}),
      rec("_googlecast._tcp.local", type::PTR, Ptr{Name::parse("c._googlecast._tcp.local")}),
      rec("_googlecast._tcp.local", type::PTR, Ptr{Name::parse("d._googlecast._tcp.local")}),
      rec("a._googlecast._tcp.local", type::SRV, Srv{0, 0, 8009, Name::parse("a.local")}),
      rec("a._googlecast._tcp.local", type::TXT, Txt{{id, "fn=First"}}),
      rec("b._googlecast._tcp.local", type::SRV, Srv{0, 0, 8009, Name::parse("a.local")}),
      rec("b._googlecast._tcp.local", type::TXT, Txt{{"id=not-a-uuid", "fn=B"}}),
      rec("c._googlecast._tcp.local", type::SRV, Srv{0, 0, 8009, Name::parse("nowhere.local")}),
      rec("c._googlecast._tcp.local", type::TXT, Txt{{id, "fn=C"}}),
      rec("d._googlecast._tcp.local", type::SRV, Srv{0, 0, 8009, Name::parse("a.local")}),
      rec("d._googlecast._tcp.local", type::TXT, Txt{{id, "fn=Same device, renamed"}}),
      rec("a.local", type::A, Host{*net::Address::parse(CAST_DISCOVERY_ADDRESSES.at(55))}),
  };
  EXPECT_EQ(cast_devices(records),
            (std::vector<Candidate>{{"cast", "Same device, renamed", std::nullopt, CAST_DISCOVERY_ADDRESSES.at(55),
                                     "01234567-89ab-cdef-0123-456789abcdef"}}));
  EXPECT_TRUE(cast_devices({}).empty());
}

}  // namespace
}  // namespace halvane::delivery::cast
