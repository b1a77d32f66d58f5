#include "halvane/net/address.h"

#include <gtest/gtest.h>

namespace {

using halvane::net::Address;
using halvane::net::Family;
using halvane::net::Network;

TEST(Address, LiteralsReadAndWriteCanonically) {
  struct Case {
    const char* literal;
    const char* text;
    Family family;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", Family::v4},
      {"255.255.255.255", "255.255.255.255", Family::v4},
      {"192.168.20.5", "192.168.20.5", Family::v4},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", Family::v6},
      {"::FFFF:192.168.20.5", "::ffff:192.168.20.5", Family::v6},
      {"::ffff:a00:1", "::ffff:10.0.0.1", Family::v6},
      {"::7f00:1", "::7f00:1", Family::v6},
      {"::1.2.3.4", "::102:304", Family::v6},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", Family::v6},  // the longer run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", Family::v6},  // equal runs: the leftmost is compressed
      {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7", Family::v6},  // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", Family::v6},
      {"::", "::", Family::v6},
      {"::1", "::1", Family::v6},
      {"1::", "1::", Family::v6},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1", Family::v6},
      {"fe80::1%eth0", "fe80::1%eth0", Family::v6},
      {"FE80::1%Eth0", "fe80::1%Eth0", Family::v6},
      {"fe80::1%a b", "fe80::1%a b", Family::v6},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", Family::v6},
      {"64:ff9b::8.8.8.8", "64:ff9b::808:808", Family::v6},
  };
  for (const auto& c : cases) {
    auto address = Address::parse(c.literal);
    ASSERT_TRUE(address) << c.literal;
    EXPECT_EQ(address->text(), c.text) << c.literal;
    EXPECT_EQ(address->family(), c.family) << c.literal;
    EXPECT_EQ(Address::parse(address->text()), address) << c.literal;
  }
}

TEST(Address, RefusesWhatIsNoStrictLiteral) {
  for (const char* text : {
           "",
           "127.1",
           "0x7f.0.0.1",
           "010.0.0.1",
           "1.2.3.256",
           "1.2.3.04",
           "1.2.3.4.5",
           "1.2.3.",
           ".1.2.3",
           "1.2.3.4 ",
           " 1.2.3.4",
           "1.2.3.+4",
           "1.2.3.-0",
           "1.2.3.4%eth0",
           "1.2.3.4/32",
           "localhost",
           "１.2.3.4",
           ":",
           ":::",
           "1:2",
           "1::2::3",
           ":1::2",
           "1::2:",
           "1:2:3:4:5:6:7:8:9",
           "1::2:3:4:5:6:7:8",
           "1:2:3:4:5:6:7",
           "12345::",
           "g::1",
           "1:+2::",
           "1:-2::",
           "::0x1",
           "::1%",
           "fe80::1%a%b",
           "[::1]",
           "::1/128",
           "::1.2.3",
           "::1.2.3.4:5",
           "::01.2.3.4",
           "1:2:3:4:5:6:7:1.2.3.4",
           "::ffff:1.2.3.256",
           "::1 ",
       }) {
    EXPECT_FALSE(Address::parse(text)) << text;
  }
}

TEST(Address, ZoneIsKeptButStaysOutOfTheValue) {
  auto zoned = Address::parse("fe80::1%eth0").value();
  auto plain = Address::parse("fe80::1").value();
  EXPECT_EQ(zoned.zone(), "eth0");
  EXPECT_NE(zoned, plain);
  EXPECT_EQ(zoned.without_zone(), plain);
  EXPECT_TRUE(Network::parse("fe80::/10")->contains(zoned));
  EXPECT_LT(Address::parse("255.255.255.255").value(), Address::parse("::").value());
  EXPECT_LT(Address::parse("10.0.0.2").value(), Address::parse("10.0.0.10").value());
  EXPECT_EQ(Address::parse("::ffff:10.0.0.1")->ipv4_mapped(), Address::parse("10.0.0.1"));
  EXPECT_EQ(Address::parse("::10.0.0.1")->ipv4_mapped(), std::nullopt);
}

TEST(Network, TextsReadIntoCanonicalCidr) {
  struct Case {
    const char* text;
    const char* cidr;
  };
  const Case cases[] = {
      {"192.168.20.7/24", "192.168.20.0/24"},
      {"192.168.20.7/255.255.255.0", "192.168.20.0/24"},
      {"192.168.20.7/0.0.0.255", "192.168.20.0/24"},
      {"192.168.20.5", "192.168.20.5/32"},
      {"10.0.0.0/024", "10.0.0.0/24"},
      {"10.1.2.3/0.0.0.0", "0.0.0.0/0"},
      {"10.1.2.3/255.255.255.255", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"2001:DB8::1/32", "2001:db8::/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"::ffff:10.0.0.1/120", "::ffff:10.0.0.0/120"},
      {"fe80::1%eth0/64", "fe80::%eth0/64"},
      {"ff00::/8", "ff00::/8"},
      {"::/0", "::/0"},
  };
  for (const auto& c : cases) {
    auto network = Network::parse(c.text);
    ASSERT_TRUE(network) << c.text;
    EXPECT_EQ(network->text(), c.cidr) << c.text;
  }
}

TEST(Network, RefusesWhatIsNoNetwork) {
  for (const char* text : {
           "192.168.20.0/33",
           "192.168.20.0/24/24",
           "192.168.20.0/",
           "192.168.20.0/-1",
           "192.168.20.0/+24",
           "192.168.20.0/-0",
           "192.168.20.0/ 24",
           "192.168.20.0/255.0.255.0",
           "192.168.20.0/0.255.255.1",
           "192.168.20.0/255.255.255.00",
           "2001:db8::/129",
           "2001:db8::/ffff::",
           "127.1/8",
           "/24",
           "",
           "192.168.20.0/99999999999999999999",
       }) {
    EXPECT_FALSE(Network::parse(text)) << text;
  }
  EXPECT_FALSE(Network::parse("192.168.20.7/24", /*strict=*/true));
  EXPECT_TRUE(Network::parse("192.168.20.0/24", /*strict=*/true));
  EXPECT_FALSE(Network::of(Address::parse("::").value(), 129));
}

TEST(Network, MasksBoundsMembershipAndOverlap) {
  auto n = Network::parse("192.168.20.0/22").value();
  EXPECT_EQ(n.netmask().text(), "255.255.252.0");
  EXPECT_EQ(n.hostmask().text(), "0.0.3.255");
  EXPECT_EQ(n.last().text(), "192.168.23.255");
  EXPECT_EQ(n.host_bits(), 10);
  EXPECT_EQ(n.at(257).text(), "192.168.21.1");
  EXPECT_TRUE(n.contains(Address::parse("192.168.23.4").value()));
  EXPECT_FALSE(n.contains(Address::parse("192.168.24.0").value()));
  EXPECT_FALSE(n.contains(Address::parse("::ffff:192.168.20.1").value()));

  auto v6 = Network::parse("2001:db8::/63").value();
  EXPECT_EQ(v6.netmask().text(), "ffff:ffff:ffff:fffe::");
  EXPECT_EQ(v6.last().text(), "2001:db8:0:1:ffff:ffff:ffff:ffff");
  EXPECT_EQ(Network::parse("::/0")->last().text(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(Network::parse("2001:db8::/120")->at(0x1ff).text(), "2001:db8::ff");

  struct Pair {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Pair pairs[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},   {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/24", "10.0.1.0/24", false}, {"0.0.0.0/0", "255.255.255.255/32", true},
      {"::/0", "0.0.0.0/0", false},          {"fe80::/64", "fe80::/10", true},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(Network::parse(p.a)->overlaps(*Network::parse(p.b)), p.overlap) << p.a << " " << p.b;
  }
}

}  // namespace
