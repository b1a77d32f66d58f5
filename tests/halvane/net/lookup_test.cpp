#include "halvane/net/lookup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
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

// The threads of this process, or none where the system does not list them.
std::size_t threads_now() {
  std::error_code unlisted;
  std::filesystem::directory_iterator tasks("/proc/self/task", unlisted);
  if (unlisted) return 0;
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Waits up to 10 s for `ready`.
bool within_10_s(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}


// A literal is its own one address, without the resolver: a limit of nothing would time a lookup out at once.
TEST(NetLookup, ALiteralIsTakenAsItIsAndANameAskedOfTheResolver) {
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("198.18.0.7", 8009, 0))), std::vector<std::string>{"198.18.0.7 8009"});
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("::1", 7000, 0))), std::vector<std::string>{"::1 7000"});
  const auto local = texts(test::run_async(tcp_endpoints("localhost", 7000, 5.0)));
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1 7000"), local.end());
  for (const std::string& entry : local) EXPECT_TRUE(entry == "127.0.0.1 7000" || entry == "::1 7000") << entry;
}

// Every address the resolver gives a name is kept, in its order and at the caller's port, for the connection that
// races them; the resolver is asked for the name alone.
TEST(NetLookup, ANameKeepsEveryAddressTheResolverGives) {
  // Owned by the resolver as well: a lookup job may outlive its caller.
  auto asked = std::make_shared<std::vector<std::string>>();
  const ResolverStandIn resolver([asked](const std::string& host, const std::string& service) {
    asked->push_back(host + " " + service);
    return std::vector<Resolved>{{"198.18.5.99", 0}, {"198.18.0.2", 0}, {"not an address", 0}, {"::1", 0}};
  });
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("two.test", 8009, 5.0))),
            (std::vector<std::string>{"198.18.5.99 8009", "198.18.0.2 8009", "::1 8009"}));
  EXPECT_EQ(*asked, std::vector<std::string>{"two.test 0"});
}

// Callers of one name while its lookup is in flight share it, whatever their port, each within its own limit: one
// that gives up leaves the others waiting, and those whose limits are longer than the limit of the caller that
// started it are answered after it has left. Nothing is kept once the lookup has answered.
TEST(NetLookup, CallersOfANameInFlightShareItsLookupEachWithinItsOwnLimit) {
  test::HungResolver resolver(ANSWER);
  test::run_async([&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto answers = std::make_shared<std::vector<std::string>>();
    std::vector<async::Task> askers;
    const std::vector<std::pair<std::uint16_t, double>> asks{{8009, 0.3}, {8009, 0.05}, {8009, 30.0}, {8010, 30.0}};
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
    while (answers->size() < 2) co_await async::sleep(0.005);
    EXPECT_EQ(*answers, (std::vector<std::string>{"timed out", "timed out"}));
    resolver.release();
    for (const async::Task& asker : askers) co_await asker.join();
    std::sort(answers->begin(), answers->end());
    EXPECT_EQ(*answers, (std::vector<std::string>{std::string(ANSWER) + " 8009", std::string(ANSWER) + " 8010",
                                                  "timed out", "timed out"}));
    co_await tcp_endpoints("hang.test", 8009, 30.0);
  });
  EXPECT_EQ(resolver.asked(), (std::vector<std::string>{"hang.test:0", "hang.test:0"}));
}

// Sixteen speakers' names that a hung resolver never answers, asked at once, are each asked of the resolver at once
// on their own, and a name it answers, asked after them, answers while they are still held. Once every caller has
// left and the resolver gives the names up, their threads end: the process is back to the threads it had.
TEST(NetLookup, NamesAHungResolverHoldsNeitherHoldTheNamesItAnswersNorKeepTheirThreads) {
  if (threads_now() == 0) GTEST_SKIP() << "this system does not list a process's threads";
  test::run_async([&]() -> async::Awaitable<void> { co_return; });
  const std::size_t resting = threads_now();
  {
    test::HungResolver resolver(ANSWER);
    test::run_async([&]() -> async::Awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      std::vector<async::Task> askers;
      auto answered = std::make_shared<int>(0);
      for (int i = 0; i < 16; ++i) {
        askers.push_back(async::Task::spawn(executor, "asker", [i, answered]() -> async::Awaitable<void> {
          co_await tcp_endpoints("hang" + std::to_string(i) + ".test", 8009, 30.0);
          ++*answered;
        }));
      }
      for (int wait = 0; wait < 2000 && resolver.held() < 16; ++wait) co_await async::sleep(0.005);
      EXPECT_EQ(resolver.held(), 16u);
      const auto good = co_await tcp_endpoints("good.test", 8009, 5.0);
      EXPECT_EQ(texts(good), std::vector<std::string>{std::string(ANSWER) + " 8009"});
      EXPECT_EQ(resolver.held(), 16u);
      EXPECT_GE(threads_now(), resting + 16);
      resolver.release();
      for (const async::Task& asker : askers) co_await asker.join();
      EXPECT_EQ(*answered, 16);
    });
  }
  EXPECT_TRUE(within_10_s([&] { return threads_now() <= resting; })) << threads_now() << " threads, " << resting
                                                                      << " before the lookups";
}

// A name whose lookup the resolver keeps is asked again by a caller that comes after the limit of the caller that
// started it, so that the resolver's later answer (the name restored in the hosts file) reaches that caller; one that
// comes within that limit shares the lookup. Beyond LOOKUPS_PER_NAME lookups of the name in flight, a caller joins
// the youngest.
TEST(NetLookup, ACallerAfterTheLimitOfALookupsStarterAsksTheNameAgain) {
  struct Kept {
    std::mutex mutex;
    std::condition_variable changed;
    bool restored = false;
    bool ended = false;
    int asked = 0;
  };
  auto kept = std::make_shared<Kept>();
  {
    const ResolverStandIn resolver([kept](const std::string&, const std::string&) {
      std::unique_lock lock(kept->mutex);
      ++kept->asked;
      if (!kept->restored) kept->changed.wait(lock, [&] { return kept->ended; });
      return std::vector<Resolved>{{ANSWER, 0}};
    });
    test::run_async([&]() -> async::Awaitable<void> {
      EXPECT_THROW(co_await tcp_endpoints("srv.test", 443, 0.05), TimeoutError);
      {
        std::lock_guard lock(kept->mutex);
        kept->restored = true;
      }
      const auto found = co_await tcp_endpoints("srv.test", 443, 10.0);
      EXPECT_EQ(texts(found), std::vector<std::string>{std::string(ANSWER) + " 443"});
    });
    std::lock_guard lock(kept->mutex);
    EXPECT_EQ(kept->asked, 2);
  }
  {
    std::lock_guard lock(kept->mutex);
    kept->ended = true;
  }
  kept->changed.notify_all();

  test::HungResolver resolver(ANSWER);
  test::run_async([&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Within the starter's limit: one lookup.
    auto starter = async::Task::spawn(executor, "starter", []() -> async::Awaitable<void> {
      EXPECT_THROW(co_await tcp_endpoints("hang.test", 80, 0.5), TimeoutError);
    });
    for (int wait = 0; wait < 2000 && resolver.held() == 0; ++wait) co_await async::sleep(0.005);
    EXPECT_THROW(co_await tcp_endpoints("hang.test", 81, 0.05), TimeoutError);
    co_await starter.join();
    for (std::size_t i = 1; i < LOOKUPS_PER_NAME + 2; ++i) {
      EXPECT_THROW(co_await tcp_endpoints("hang.test", 80, 0.05), TimeoutError);
    }
  });
  EXPECT_EQ(resolver.held(), LOOKUPS_PER_NAME);
  EXPECT_EQ(resolver.asked(), std::vector<std::string>(LOOKUPS_PER_NAME, "hang.test:0"));
}

// Past LOOKUPS_IN_FLIGHT lookups in flight, those whose callers left included, a name not in flight fails at once
// with words that say why, while a name in flight is still joined; once the resolver answers them, names are
// looked up again.
TEST(NetLookup, ALookupPastTheCeilingFailsAtOnceUntilTheLookupsInFlightEnd) {
  test::HungResolver resolver(ANSWER);
  test::run_async([&]() -> async::Awaitable<void> {
    for (std::size_t i = 0; i < LOOKUPS_IN_FLIGHT; ++i) {
      EXPECT_THROW(co_await tcp_endpoints("hang" + std::to_string(i) + ".test", 80, 0.0), TimeoutError);
    }
    EXPECT_EQ(resolver.held_at_least(LOOKUPS_IN_FLIGHT), LOOKUPS_IN_FLIGHT);
    try {
      co_await tcp_endpoints("good.test", 80, 10.0);
      ADD_FAILURE() << "a lookup past the ceiling started";
    } catch (const ResolveError& error) {
      EXPECT_STREQ(error.what(), "too many name lookups in flight (128, the resolver answering none of them yet)");
    }
    EXPECT_THROW(co_await tcp_endpoints("hang0.test", 80, 0.05), TimeoutError);
    EXPECT_THROW(resolve_tcp_within("good.test", 80, 10.0), ResolveError);
    resolver.release();
    EXPECT_TRUE(within_10_s([&] { return resolver.held() == 0; }));
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 100 && found.empty(); ++attempt) {
      try {
        found = texts(co_await tcp_endpoints("good.test", 80, 10.0));
      } catch (const ResolveError&) {  // the last of the lookups not ended yet
      }
      if (found.empty()) co_await async::sleep(0.01);
    }
    EXPECT_EQ(found, std::vector<std::string>{std::string(ANSWER) + " 80"});
  });
}

// Blocking code shares the lookups too and waits at most its own limit, be it shorter or longer than the limit of
// the caller that started the lookup.
TEST(NetLookup, ABlockingCallerWaitsForTheLookupAtMostItsLimit) {
  test::HungResolver resolver(ANSWER);
  EXPECT_THROW(resolve_tcp_within("hang.test", 80, 0.05), TimeoutError);
  std::thread starter([] { EXPECT_THROW(resolve_tcp_within("hang2.test", 80, 0.3), TimeoutError); });
  EXPECT_EQ(resolver.held_at_least(2), 2u);
  auto joiner = std::async(std::launch::async, [] { return resolve_tcp_within("hang2.test", 81, 30.0); });
  starter.join();
  resolver.release();
  const auto later = joiner.get();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].port, 81);
  const auto found = resolve_tcp_within("good.test", 80, 10.0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, ANSWER);
  EXPECT_EQ(found[0].port, 80);
}

}  // namespace
}  // namespace halvane::net
