#include "halvane/delivery/airplay/discovery.h"

#include <gtest/gtest.h>

#include "support/async_test.h"
#include "support/mdns_peer.h"
#include "support/test_addresses.h"

namespace halvane::delivery::airplay {
namespace {

using halvane::test::AIRPLAY_DISCOVERY_ADDRESSES;

using test::run_async;

template <class T>
std::vector<T> own(std::vector<T> all, const std::string& tag) {
  std::erase_if(all, [&](const T& item) { return item.name.find(tag) == std::string::npos; });
  return all;
}

TEST(AirPlayDiscovery, CandidatesAreTheDevicesWithRaopAndAnIdentifier) {
  const std::string tag = test::unique_tag();
  auto speaker = [&](std::string name, std::string address, std::optional<std::string> deviceid, bool raop) {
    nlohmann::json entry = {{"host", "h" + name + tag},
                            {"address", address},
                            {"name", name + "-" + tag},
                            {"model", "AudioAccessory5,1"},
                            {"raop", raop}};
    if (deviceid) entry["deviceid"] = *deviceid;
    return entry;
  };
  test::MdnsSpeakers peer(
      nlohmann::json{{"airplay",
                      {speaker("Kitchen", AIRPLAY_DISCOVERY_ADDRESSES.at(41), "AA:BB:CC:00:00:41", true),
                       speaker("NoRaop", AIRPLAY_DISCOVERY_ADDRESSES.at(42), "AA:BB:CC:00:00:42", false),
                       speaker("NoId", AIRPLAY_DISCOVERY_ADDRESSES.at(43), std::nullopt, true)}}});
  ScanOptions options{.timeout_s = 1.5, .mdns = test::namespace_only()};

  const auto devices = own(run_async(scan(std::nullopt, options)), tag);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Kitchen-" + tag);
  EXPECT_NE(devices[0].service(Protocol::airplay), nullptr);
  EXPECT_NE(devices[0].service(Protocol::raop), nullptr);
  EXPECT_EQ(devices[1].name, "NoId-" + tag);
  EXPECT_EQ(devices[1].identifier, std::nullopt);

  const auto found = own(run_async(candidates(std::nullopt, options)), tag);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Candidate{"airplay", "Kitchen-" + tag, "AudioAccessory5,1", AIRPLAY_DISCOVERY_ADDRESSES.at(41),
                                 "AA:BB:CC:00:00:41"}));
  EXPECT_FALSE(found[0].to_json().contains("capabilities"));

  // A host list that names no address: nobody is asked (a name is never resolved), nothing is found.
  EXPECT_TRUE(run_async(candidates(std::vector<std::string>{"kitchen.local"}, options)).empty());
}

TEST(AirPlayDiscovery, RaopOnlyDevicesAndMatching) {
  using namespace net::mdns;
  auto rec = [](std::string_view owner, std::uint16_t t, RecordData data) {
    return Record{Name::parse(owner), t, false, 120, std::move(data)};
  };
  const std::vector<Record> records = {
      rec("_airplay._tcp.local", type::PTR, Ptr{Name::parse("Den._airplay._tcp.local")}),
      rec("Den._airplay._tcp.local", type::SRV, Srv{0, 0, 7000, Name::parse("den.local")}),
      rec("Den._airplay._tcp.local", type::TXT, Txt{{"deviceid=aa:bb:cc:dd:ee:01", "model=AppleTV3,2"}}),
      rec("den.local", type::A, Host{*net::Address::parse(AIRPLAY_DISCOVERY_ADDRESSES.at(51))}),
      // Den's RAOP instance on another host name, matched by its MAC address.
      rec("_raop._tcp.local", type::PTR, Ptr{Name::parse("AABBCCDDEE01@Den._raop._tcp.local")}),
      rec("AABBCCDDEE01@Den._raop._tcp.local", type::SRV, Srv{0, 0, 5000, Name::parse("den-2.local")}),
      rec("den-2.local", type::A, Host{*net::Address::parse(AIRPLAY_DISCOVERY_ADDRESSES.at(51))}),
      // An AirPort Express: RAOP only.
      rec("_raop._tcp.local", type::PTR, Ptr{Name::parse("0011223344AA@Express._raop._tcp.local")}),
      rec("0011223344AA@Express._raop._tcp.local", type::SRV, Srv{0, 0, 5000, Name::parse("express.local")}),
      rec("0011223344AA@Express._raop._tcp.local", type::TXT, Txt{{"am=AirPort10,115"}}),
      rec("express.local", type::A, Host{*net::Address::parse(AIRPLAY_DISCOVERY_ADDRESSES.at(52))}),
  };
  const auto devices = found_devices(records);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].identifier, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(devices[0].model, "AppleTV3,2");
  ASSERT_NE(devices[0].service(Protocol::raop), nullptr);
  EXPECT_EQ(devices[0].service(Protocol::raop)->port, 5000);
  EXPECT_EQ(devices[1], (FoundDevice{"00:11:22:33:44:AA",
                                     "Express",
                                     *net::Address::parse(AIRPLAY_DISCOVERY_ADDRESSES.at(52)),
                                     "AirPort10,115",
                                     {Service{Protocol::raop, 5000, {{"am", "AirPort10,115"}}}}}));
}

}  // namespace
}  // namespace halvane::delivery::airplay
