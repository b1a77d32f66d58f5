#include "halvane/net/reach.h"

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "support/test_addresses.h"

namespace {

using halvane::test::OWN_ADDRESS;

using halvane::net::INTERNAL_NETWORKS;
using halvane::net::internal_overlap;
using halvane::net::is_internal;
using halvane::net::is_public;
using halvane::net::is_public_ip;
using halvane::net::names_this_machine;
using halvane::net::Address;
using halvane::net::Network;

enum class Verdict { internal, lan, public_ };

const char* name(Verdict v) { return v == Verdict::internal ? "internal" : v == Verdict::lan ? "lan" : "public"; }

TEST(Reach, EveryAddressGetsExactlyOneVerdict) {
  struct Case {
    const char* address;
    Verdict verdict;
  };
  const Case cases[] = {
      // the service's own containers and the fixed IPv4 classes
      {"172.17.0.1", Verdict::internal},
      {"172.28.255.255", Verdict::internal},
      {"127.0.0.1", Verdict::internal},
      {"169.254.169.254", Verdict::internal},
      {"0.0.0.0", Verdict::internal},
      {"224.0.0.251", Verdict::internal},
      {"240.0.0.1", Verdict::internal},
      {"255.255.255.255", Verdict::internal},
      // the house's LAN and other non-public space
      {"172.18.0.1", Verdict::lan},
      {"10.0.0.1", Verdict::lan},
      {"192.168.20.5", Verdict::lan},
      {"0.0.0.1", Verdict::lan},
      {"100.64.0.1", Verdict::lan},
      {"192.0.0.8", Verdict::lan},
      {"192.0.0.170", Verdict::lan},
      {OWN_ADDRESS, Verdict::lan},
      {"203.0.113.9", Verdict::lan},
      // public, including the two exceptions inside 192.0.0.0/24
      {"8.8.8.8", Verdict::public_},
      {"192.0.0.9", Verdict::public_},
      {"192.0.0.10", Verdict::public_},
      {"172.32.0.1", Verdict::public_},
      // IPv4-mapped addresses fare as their IPv4 address
      {"::ffff:127.0.0.1", Verdict::internal},
      {"::ffff:172.17.0.2", Verdict::internal},
      {"::ffff:10.0.0.1", Verdict::lan},
      {"::ffff:8.8.8.8", Verdict::public_},
      // embedded IPv4: 6to4 and Teredo are judged by what they carry; NAT64 and compatible are reserved
      {"2002:7f00:1::", Verdict::internal},
      {"2002:ac1c:1::", Verdict::internal},
      {"2002:808:808::", Verdict::lan},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", Verdict::internal},
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", Verdict::lan},
      {"64:ff9b::808:808", Verdict::internal},
      {"::127.0.0.1", Verdict::internal},
      {"::8.8.8.8", Verdict::internal},
      // IPv6 classes
      {"::1", Verdict::internal},
      {"::", Verdict::internal},
      {"fe80::1", Verdict::internal},
      {"fe80::1%eth0", Verdict::internal},
      {"ff02::fb", Verdict::internal},
      {"fd00:ec2::254", Verdict::internal},
      {"fd00:ec2::254%eth0", Verdict::internal},
      {"fd00:ec2::253", Verdict::lan},
      {"fe00::1", Verdict::internal},
      {"4000::1", Verdict::internal},
      {"2001:db8::1", Verdict::lan},
      {"3fff::1", Verdict::lan},
      {"2001:2::1", Verdict::lan},
      {"64:ff9b:1::1", Verdict::internal},  // inside ::/8, reserved
      {"2001:4860:4860::8888", Verdict::public_},
      {"2001:1::1", Verdict::public_},
      {"2001:3::1", Verdict::public_},
      {"2001:4:112::1", Verdict::public_},
      {"2001:20::1", Verdict::public_},
      {"fec0::1", Verdict::public_},
  };
  for (const auto& c : cases) {
    auto address = Address::parse(c.address).value();
    bool internal = is_internal(address);
    bool public_ = is_public(address);
    Verdict got = internal ? Verdict::internal : public_ ? Verdict::public_ : Verdict::lan;
    EXPECT_FALSE(internal && public_) << c.address;
    EXPECT_STREQ(name(got), name(c.verdict)) << c.address;
  }
}

TEST(Reach, PublicIpJudgesTextAndDropsTheZone) {
  EXPECT_TRUE(is_public_ip("8.8.8.8%x"));
  EXPECT_TRUE(is_public_ip("2001:4860::8888%eth0"));
  EXPECT_FALSE(is_public_ip("10.0.0.1"));
  EXPECT_FALSE(is_public_ip("2002:808:808::"));  // not internal, yet never public
  EXPECT_TRUE(is_public_ip("::ffff:8.8.8.8"));
  for (const char* text : {"abc", "[2001:4860::8888]", "127.1", "", "8.8.8.8/32"}) {
    try {
      is_public_ip(text);
      ADD_FAILURE() << text;
    } catch (const halvane::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 address");
    }
  }
  try {
    is_public_ip("abc%eth0");
    ADD_FAILURE();
  } catch (const halvane::ValueError& error) {
    EXPECT_STREQ(error.what(), "'abc' does not appear to be an IPv4 or IPv6 address");
  }
  // Whatever the text holds, the message shows it escaped, never raw.
  try {
    is_public_ip("x\n{\"level\": \"it's\"}");
    ADD_FAILURE();
  } catch (const halvane::ValueError& error) {
    EXPECT_STREQ(error.what(), "'x\\n{\"level\": \"it\\'s\"}' does not appear to be an IPv4 or IPv6 address");
  }
}

TEST(Reach, InternalNetworksInTheirOrder) {
  std::vector<std::string> texts;
  for (const auto& n : INTERNAL_NETWORKS) texts.push_back(n.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.0/8", "169.254.0.0/16", "0.0.0.0/32", "224.0.0.0/4",
                                             "240.0.0.0/4", "172.28.0.0/16", "172.17.0.0/16", "::1/128", "fe80::/10",
                                             "::/128", "ff00::/8", "fd00:ec2::254/128"}));
}

TEST(Reach, OverlapAnswersTheFirstEntryTouched) {
  struct Case {
    const char* network;
    const char* entry;  // nullptr: none
  };
  const Case cases[] = {
      {"10.0.1.0/24", nullptr},
      {"192.168.20.0/24", nullptr},
      {"172.17.5.0/24", "172.17.0.0/16"},
      {"172.16.0.0/12", "172.28.0.0/16"},
      {"127.0.0.0/22", "127.0.0.0/8"},
      {"0.0.0.0/22", "0.0.0.0/32"},
      {"0.0.0.0/0", "127.0.0.0/8"},
      {"198.18.0.0/24", nullptr},
      {"fe80::/64", "fe80::/10"},
      {"fd00:ec2::/64", "fd00:ec2::254/128"},
      {"::/0", "127.0.0.0/8"},  // it holds every IPv4-mapped address
      {"2001:db8::/32", nullptr},
      {"fd00:ec2::255/128", nullptr},
      // IPv4-mapped networks fare as the IPv4 networks they map
      {"::ffff:0:0/96", "127.0.0.0/8"},
      {"::ffff:127.0.0.1/128", "127.0.0.0/8"},
      {"::ffff:169.254.0.0/112", "169.254.0.0/16"},
      {"::ffff:172.28.0.0/112", "172.28.0.0/16"},
      {"::ffff:192.168.20.0/120", nullptr},
      {"::fffe:0:0/95", "127.0.0.0/8"},
  };
  for (const auto& c : cases) {
    auto answer = internal_overlap(Network::parse(c.network).value());
    if (c.entry == nullptr) {
      EXPECT_EQ(answer, std::nullopt) << c.network;
    } else {
      ASSERT_TRUE(answer) << c.network;
      EXPECT_EQ(answer->text(), c.entry) << c.network;
    }
  }
}

// The one rule for plain http, which the settings and the client both ask: a host that is this machine itself.
TEST(Reach, ThisMachineIsLocalhostOrALoopbackLiteralMappedOrNot) {
  struct Case {
    const char* host;  // as split_url gives it: lower case, without brackets
    bool this_machine;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::1%lo", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.3.2.1", true},
      {"::ffff:7f00:1", true},
      {"localhost.", false},
      {"127.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: no loopback
      {"::ffff:128.0.0.1", false},
      {"::ffff:0:1", false},
      {"128.0.0.1", false},
      {"192.168.1.10", false},
      {"fe80::1%lo", false},
      {"localhost.example.test", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_this_machine(c.host), c.this_machine) << c.host;
}

}  // namespace
