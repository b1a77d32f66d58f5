#include "halvane/net/vetting.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "halvane/error_types.h"

namespace {

using halvane::net::internal_address;
using halvane::net::lan_not_served;
using halvane::net::Resolver;
using halvane::net::vetted;
using halvane::net::Address;

// A resolver that answers from a table and records every name it was asked for.
struct FakeResolver {
  std::vector<std::pair<std::string, std::vector<std::string>>> answers;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  Resolver resolver() const {
    return [answers = answers, asked = asked](const std::string& host) {
      asked->push_back(host);
      for (const auto& [name, texts] : answers) {
        if (name == host) return texts;
      }
      throw halvane::OSError("[Errno -2] Name or service not known");
    };
  }
};

std::optional<Address> addr(const char* text) { return Address::parse(text); }

std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

TEST(Vetting, JudgesEveryAnswerInBothModes) {
  FakeResolver fake{{{"mixed.test", {"8.8.8.8", "10.0.0.5"}},
                     {"rebind.test", {"8.8.4.4", "127.0.0.1"}},
                     {"127.1", {"127.0.0.1"}},
                     {"dup.test", {"8.8.8.8", "not an address", "8.8.8.8"}}}};
  struct Case {
    const char* host;
    bool public_only;
    std::vector<std::string> addresses;
    std::optional<Address> internal;
    std::optional<Address> not_public;
  };
  const Case cases[] = {
      {"127.0.0.1", false, {"127.0.0.1"}, addr("127.0.0.1"), std::nullopt},
      {"127.0.0.1", true, {"127.0.0.1"}, addr("127.0.0.1"), addr("127.0.0.1")},
      {"192.168.1.20", false, {"192.168.1.20"}, std::nullopt, std::nullopt},
      {"192.168.1.20", true, {"192.168.1.20"}, std::nullopt, addr("192.168.1.20")},
      {"8.8.8.8", true, {"8.8.8.8"}, std::nullopt, std::nullopt},
      {"[::1]", false, {"::1"}, addr("::1"), std::nullopt},
      {"[[::1]]", false, {"::1"}, addr("::1"), std::nullopt},
      {"[fe80::1%eth0]", false, {"fe80::1%eth0"}, addr("fe80::1%eth0"), std::nullopt},
      {"mixed.test", true, {"8.8.8.8", "10.0.0.5"}, std::nullopt, addr("10.0.0.5")},
      {"mixed.test", false, {"8.8.8.8", "10.0.0.5"}, std::nullopt, std::nullopt},
      {"rebind.test", false, {"8.8.4.4", "127.0.0.1"}, addr("127.0.0.1"), std::nullopt},
      {"rebind.test", true, {"8.8.4.4", "127.0.0.1"}, addr("127.0.0.1"), addr("127.0.0.1")},
      {"127.1", false, {"127.0.0.1"}, addr("127.0.0.1"), std::nullopt},
      {"dup.test", true, {"8.8.8.8", "8.8.8.8"}, std::nullopt, std::nullopt},
      {"nowhere.test", true, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.public_only ? " public-only" : ""));
    auto got = vetted(c.host, {.public_only = c.public_only, .resolver = fake.resolver()});
    EXPECT_EQ(texts(got.addresses), c.addresses);
    EXPECT_EQ(got.internal, c.internal);
    EXPECT_EQ(got.not_public, c.not_public);
  }
}

TEST(Vetting, ResolverSeesOnlyNonLiteralsAndSeesThemUnchanged) {
  FakeResolver fake{{{"[::1]:443", {"::1"}}}};
  for (auto host : {"127.0.0.1", "[::1]", "[[::1]]", "[fe80::1%eth0]"}) vetted(host, {.resolver = fake.resolver()});
  EXPECT_TRUE(fake.asked->empty());

  for (auto host : {"127.1", "[name.test]", "[::1]:443", " 10.0.0.1"}) vetted(host, {.resolver = fake.resolver()});
  EXPECT_EQ(*fake.asked, (std::vector<std::string>{"127.1", "[name.test]", "[::1]:443", " 10.0.0.1"}));

  fake.asked->clear();
  EXPECT_EQ(vetted(std::nullopt, {.resolver = fake.resolver()}), halvane::net::Vetted{});
  EXPECT_EQ(vetted("", {.public_only = true, .resolver = fake.resolver()}), halvane::net::Vetted{});
  EXPECT_TRUE(fake.asked->empty());
}

TEST(Vetting, ResolverFaultsOtherThanOsErrorsReachTheCaller) {
  Resolver broken = [](const std::string&) -> std::vector<std::string> { throw std::bad_alloc(); };
  EXPECT_THROW(vetted("name.test", {.resolver = broken}), std::bad_alloc);
  Resolver value_error = [](const std::string&) -> std::vector<std::string> { throw halvane::ValueError("x"); };
  EXPECT_THROW(vetted("name.test", {.resolver = value_error}), halvane::ValueError);
}

TEST(Vetting, InternalAddressIsTheTextOfTheFirstInternalAnswer) {
  FakeResolver fake{{{"rebind.test", {"8.8.4.4", "::ffff:127.0.0.1", "127.0.0.1"}}}};
  EXPECT_EQ(internal_address(std::nullopt, fake.resolver()), std::nullopt);
  EXPECT_EQ(internal_address("10.0.0.1", fake.resolver()), std::nullopt);
  EXPECT_EQ(internal_address("::ffff:127.0.0.1", fake.resolver()), "::ffff:127.0.0.1");
  EXPECT_EQ(internal_address("[fe80::1%eth0]", fake.resolver()), "fe80::1%eth0");
  EXPECT_EQ(internal_address("rebind.test", fake.resolver()), "::ffff:127.0.0.1");
}

// The one real name a test may resolve: it is answered from the hosts file, without the network.
TEST(Vetting, SystemResolverAnswersLocalhostAsInternal) {
  auto got = vetted("localhost", {.public_only = true});
  ASSERT_FALSE(got.addresses.empty());
  for (const auto& a : got.addresses) EXPECT_TRUE(a.text() == "127.0.0.1" || a.text() == "::1") << a.text();
  EXPECT_EQ(got.internal, got.addresses.front());
  EXPECT_EQ(got.not_public, got.addresses.front());
}

TEST(Vetting, LanNotServedIsTheForbiddenRefusal) {
  auto plain = lan_not_served();
  EXPECT_EQ(plain.code, halvane::ErrorCode::LAN_NOT_SERVED);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.message, "Halvane can't reach the speakers in your home from here.");
  EXPECT_STREQ(plain.what(), "Halvane can't reach the speakers in your home from here.");
  EXPECT_EQ(plain.field, std::nullopt);
  EXPECT_EQ(plain.details, std::nullopt);
  EXPECT_FALSE(plain.retryable);

  auto with_details = lan_not_served(halvane::json::Json{{"speaker", "kitchen"}});
  EXPECT_EQ(with_details.details, (halvane::json::Json{{"speaker", "kitchen"}}));
}

}  // namespace
