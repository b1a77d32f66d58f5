#include "halvane/net/lookup.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "support/async_test.h"

namespace halvane::net {
namespace {

using boost::asio::ip::tcp;

std::vector<std::string> texts(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const tcp::endpoint& endpoint : endpoints) {
    out.push_back(endpoint.address().to_string() + " " + std::to_string(endpoint.port()));
  }
  return out;
}

// A literal is its own one address, without the resolver: a limit of nothing would time a lookup out at once.
TEST(NetLookup, ALiteralIsTakenAsItIsAndANameAskedOfTheResolver) {
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("198.18.0.7", 8009, 0))), std::vector<std::string>{"198.18.0.7 8009"});
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("::1", 7000, 0))), std::vector<std::string>{"::1 7000"});
  const auto local = texts(test::run_async(tcp_endpoints("localhost", 7000, 5.0)));
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1 7000"), local.end());
  for (const std::string& entry : local) EXPECT_TRUE(entry == "127.0.0.1 7000" || entry == "::1 7000") << entry;
}

// Every address the resolver gives a name is kept, in its order, for the connection that races them; the resolver
// is asked for the name and port as given.
TEST(NetLookup, ANameKeepsEveryAddressTheResolverGives) {
  // Owned by the resolver as well: a lookup job may outlive its caller.
  auto asked = std::make_shared<std::vector<std::string>>();
  const TcpResolver resolver = [asked](const std::string& host, const std::string& service) {
    asked->push_back(host + " " + service);
    return std::vector<Resolved>{{"198.18.5.99", 8009}, {"198.18.0.2", 8009}, {"not an address", 8009}, {"::1", 8009}};
  };
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("two.test", 8009, 5.0, resolver))),
            (std::vector<std::string>{"198.18.5.99 8009", "198.18.0.2 8009", "::1 8009"}));
  EXPECT_EQ(*asked, std::vector<std::string>{"two.test 8009"});
}

}  // namespace
}  // namespace halvane::net
