#include "halvane/net/lookup.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/async_test.h"
#include "support/hung_resolver.h"
#include "support/test_addresses.h"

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

const char* const ANSWER = test::LOOKUP_ADDRESSES.at(83);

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
  const ResolverStandIn resolver([asked](const std::string& host, const std::string& service) {
    asked->push_back(host + " " + service);
    return std::vector<Resolved>{{"198.18.5.99", 8009}, {"198.18.0.2", 8009}, {"not an address", 8009}, {"::1", 8009}};
  });
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("two.test", 8009, 5.0))),
            (std::vector<std::string>{"198.18.5.99 8009", "198.18.0.2 8009", "::1 8009"}));
  EXPECT_EQ(*asked, std::vector<std::string>{"two.test 8009"});
}

// Sixteen speakers' names that a hung resolver never answers, all asked at once and each given up at its limit, and
// then all asked again, leave workers for a name the resolver answers at once: it answers within its own limit.
// Only the first lookups took a worker; the second time they held their places again, and those whose callers gave
// up soon after theirs were never asked, not even once the places were free.
TEST(NetLookup, NamesAHungResolverHoldsLeaveWorkersForTheNamesItAnswers) {
  test::HungResolver resolver(ANSWER);
  test::run_async([&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Twice, as two plays on the same speakers. Those without a place give up half a second after the first: long
    // enough for a worker to start any of them that a place went to.
    for (int round = 0; round < 2; ++round) {
      std::vector<async::Task> askers;
      auto timed_out = std::make_shared<int>(0);
      for (int i = 0; i < 16; ++i) {
        const double limit = i < static_cast<int>(LOOKUPS_AT_ONCE) ? 2.0 : 2.5;
        askers.push_back(async::Task::spawn(executor, "asker", [i, limit, timed_out]() -> async::Awaitable<void> {
          try {
            co_await tcp_endpoints("hang" + std::to_string(i) + ".test", 8009, limit);
          } catch (const TimeoutError&) {
            ++*timed_out;
          }
        }));
      }
      for (const async::Task& asker : askers) co_await asker.join();
      EXPECT_EQ(*timed_out, 16);
    }
    const auto good = co_await tcp_endpoints("good.test", 8009, 10.0);
    EXPECT_EQ(texts(good), std::vector<std::string>{std::string(ANSWER) + " 8009"});
    EXPECT_EQ(resolver.held(), LOOKUPS_AT_ONCE);
  });
  resolver.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for a lookup to be asked that should not
  std::vector<std::string> asked = resolver.asked();
  ASSERT_EQ(asked.size(), LOOKUPS_AT_ONCE + 1);
  EXPECT_EQ(asked.back(), "good.test:8009");
  asked.pop_back();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"hang0.test:8009", "hang1.test:8009", "hang2.test:8009",
                                             "hang3.test:8009"}));
}

// Callers of one name and port while its lookup is in flight share it, each within its own limit: one that gives up
// leaves the others waiting. Another port is a lookup of its own, and nothing is kept once the lookup has answered.
TEST(NetLookup, CallersOfANameInFlightShareItsLookupEachWithinItsOwnLimit) {
  test::HungResolver resolver(ANSWER);
  test::run_async([&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto answers = std::make_shared<std::vector<std::string>>();
    std::vector<async::Task> askers;
    const std::vector<std::pair<std::uint16_t, double>> asks{{8009, 30.0}, {8009, 0.05}, {8009, 30.0}, {8010, 30.0}};
    for (const auto& [port, limit] : asks) {
      askers.push_back(async::Task::spawn(executor, "asker", [port, limit, answers]() -> async::Awaitable<void> {
        try {
          const auto found = co_await tcp_endpoints("hang.test", port, limit);
          answers->push_back(texts(found).at(0));
        } catch (const TimeoutError&) {
          answers->push_back("timed out");
        }
      }));
    }
    while (answers->empty()) co_await async::sleep(0.005);
    EXPECT_EQ(*answers, std::vector<std::string>{"timed out"});
    resolver.release();
    for (const async::Task& asker : askers) co_await asker.join();
    std::sort(answers->begin(), answers->end());
    const std::string at_8009 = std::string(ANSWER) + " 8009";
    EXPECT_EQ(*answers, (std::vector<std::string>{at_8009, at_8009, std::string(ANSWER) + " 8010", "timed out"}));
    co_await tcp_endpoints("hang.test", 8009, 30.0);
  });
  std::vector<std::string> asked = resolver.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"hang.test:8009", "hang.test:8009", "hang.test:8010"}));
}

// Blocking code shares the lookups too and waits at most its limit.
TEST(NetLookup, ABlockingCallerWaitsForTheLookupAtMostItsLimit) {
  test::HungResolver resolver(ANSWER);
  EXPECT_THROW(resolve_tcp_within("hang.test", 80, 0.05), TimeoutError);
  const auto found = resolve_tcp_within("good.test", 80, 10.0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, ANSWER);
  EXPECT_EQ(found[0].port, 80);
}

}  // namespace
}  // namespace halvane::net
