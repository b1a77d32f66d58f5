#include "halvane/net/lookup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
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

// The addresses in hand and, waited for, those of the family still to come.
async::Awaitable<std::vector<std::string>> every_text(TcpAddresses addresses) {
  const auto late = TcpAddresses::usable(co_await addresses.late.wait());
  addresses.endpoints.insert(addresses.endpoints.end(), late.begin(), late.end());
  co_return texts(addresses.endpoints);
}

// Each name is asked of the resolver once for each family.
constexpr std::size_t FAMILIES = 2;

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
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("198.18.0.7", 8009, 0)).endpoints),
            std::vector<std::string>{"198.18.0.7 8009"});
  EXPECT_EQ(texts(test::run_async(tcp_endpoints("::1", 7000, 0)).endpoints), std::vector<std::string>{"::1 7000"});
  const auto local = test::run_async(every_text(test::run_async(tcp_endpoints("localhost", 7000, 5.0))));
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1 7000"), local.end());
  for (const std::string& entry : local) EXPECT_TRUE(entry == "127.0.0.1 7000" || entry == "::1 7000") << entry;
}

// Every address the resolver gives a name is kept, IPv6's first and each family in its order, at the caller's port,
// for the connection that races them; the resolver is asked for the name alone, once for each family.
TEST(NetLookup, ANameKeepsEveryAddressTheResolverGives) {
  // Owned by the resolver as well: a lookup job may outlive its caller. The families' lookups ask it at once, each
  // on its own thread.
  struct Asked {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  auto asked = std::make_shared<Asked>();
  const ResolverStandIn resolver([asked](const std::string& host, const std::string& service) {
    const std::lock_guard lock(asked->mutex);
    asked->names.push_back(host + " " + service);
    return std::vector<Resolved>{{"198.18.5.99", 0}, {"198.18.0.2", 0}, {"not an address", 0}, {"::1", 0}};
  });
  EXPECT_EQ(test::run_async(every_text(test::run_async(tcp_endpoints("two.test", 8009, 5.0)))),
            (std::vector<std::string>{"::1 8009", "198.18.5.99 8009", "198.18.0.2 8009"}));
  const std::lock_guard lock(asked->mutex);
  EXPECT_EQ(asked->names, std::vector<std::string>(FAMILIES, "two.test 0"));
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
          const auto found = co_await tcp_endpoints("hang-shared.test", port, limit);
          answers->push_back(texts(found.endpoints).at(0));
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
    co_await tcp_endpoints("hang-shared.test", 8009, 30.0);
  });
  EXPECT_EQ(resolver.asked(), std::vector<std::string>(2 * FAMILIES, "hang-shared.test:0"));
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
          co_await tcp_endpoints("hang-held" + std::to_string(i) + ".test", 8009, 30.0);
          ++*answered;
        }));
      }
      for (int wait = 0; wait < 2000 && resolver.held() < 16 * FAMILIES; ++wait) co_await async::sleep(0.005);
      EXPECT_EQ(resolver.held(), 16 * FAMILIES);
      const auto good = co_await tcp_endpoints("good.test", 8009, 5.0);
      EXPECT_EQ(texts(good.endpoints), std::vector<std::string>{std::string(ANSWER) + " 8009"});
      EXPECT_EQ(resolver.held(), 16 * FAMILIES);
      EXPECT_GE(threads_now(), resting + 16);
      resolver.release();
      for (const async::Task& asker : askers) co_await asker.join();
      EXPECT_EQ(*answered, 16);
    });
  }
  EXPECT_TRUE(within_10_s([&] { return threads_now() <= resting; })) << threads_now() << " threads, " << resting
                                                                      << " before the lookups";
}

// The lookups' clock as a test moves it: the steady clock, ahead by what the test has skipped.
class SkippingClock {
 public:
  LookupClock clock() const {
    return [ahead = ahead_] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load()); };
  }
  void skip(double seconds) { *ahead_ += static_cast<long long>(seconds * 1000); }

 private:
  std::shared_ptr<std::atomic<long long>> ahead_ = std::make_shared<std::atomic<long long>>(0);
};

// A name whose lookup the resolver keeps is asked again by a caller that comes after the limit of the caller that
// started it and LOOKUP_REPEAT_SPACING_S after it started, so that the resolver's later answer (the name restored in
// the hosts file) reaches that caller; one that comes sooner shares the youngest lookup, which may answer while an
// older one still hangs. Beyond LOOKUPS_PER_NAME lookups of the name in flight, a caller joins the youngest.
TEST(NetLookup, ACallerAfterTheLimitOfALookupsStarterAndTheSpacingAsksTheNameAgain) {
  struct Kept {
    std::mutex mutex;
    std::condition_variable changed;
    bool second_may_answer = false;
    bool ended = false;
    int asked = 0;
  };
  auto kept = std::make_shared<Kept>();
  SkippingClock skipping;
  {
    // The first lookup hangs to the end; the second answers once the test lets it.
    const ResolverStandIn resolver(
        [kept](const std::string&, const std::string&, Family family) {
          if (family == Family::v6) return std::vector<Resolved>{};
          std::unique_lock lock(kept->mutex);
          const int call = ++kept->asked;
          kept->changed.notify_all();
          kept->changed.wait(lock, [&] { return kept->ended || (call > 1 && kept->second_may_answer); });
          return std::vector<Resolved>{{ANSWER, 0}};
        },
        skipping.clock());
    test::run_async([&]() -> async::Awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      EXPECT_THROW(co_await tcp_endpoints("srv.test", 443, 0.05), TimeoutError);
      // Past the starter's limit, within the spacing: the same lookup.
      EXPECT_THROW(co_await tcp_endpoints("srv.test", 443, 0.05), TimeoutError);
      skipping.skip(LOOKUP_REPEAT_SPACING_S);
      auto asker = async::Task::spawn(executor, "asker", []() -> async::Awaitable<void> {
        const auto found = co_await tcp_endpoints("srv.test", 443, 10.0);
        EXPECT_EQ(texts(found.endpoints), std::vector<std::string>{std::string(ANSWER) + " 443"});
      });
      const auto asked = [&] {
        std::lock_guard lock(kept->mutex);
        return kept->asked;
      };
      for (int wait = 0; wait < 2000 && asked() < 2; ++wait) co_await async::sleep(0.005);
      // Within the second's starter's limit: joins it, the youngest, not the first that still hangs.
      auto joiner = async::Task::spawn(executor, "joiner", []() -> async::Awaitable<void> {
        const auto found = co_await tcp_endpoints("srv.test", 8443, 5.0);
        EXPECT_EQ(texts(found.endpoints), std::vector<std::string>{std::string(ANSWER) + " 8443"});
      });
      co_await async::sleep(0.05);
      {
        std::lock_guard lock(kept->mutex);
        kept->second_may_answer = true;
      }
      kept->changed.notify_all();
      for (const async::Task* task : {&asker, &joiner}) {
        const std::exception_ptr failure = co_await task->join();
        EXPECT_FALSE(failure) << "a caller of the youngest lookup was not answered";
      }
    });
    std::lock_guard lock(kept->mutex);
    EXPECT_EQ(kept->asked, 2);
  }
  {
    std::lock_guard lock(kept->mutex);
    kept->ended = true;
  }
  kept->changed.notify_all();

  test::HungResolver resolver(ANSWER, skipping.clock());
  test::run_async([&]() -> async::Awaitable<void> {
    for (std::size_t i = 0; i < LOOKUPS_PER_NAME + 2; ++i) {
      EXPECT_THROW(co_await tcp_endpoints("hang-again.test", 80, 0.05), TimeoutError);
      EXPECT_THROW(co_await tcp_endpoints("hang-again.test", 81, 0.0), TimeoutError);
      skipping.skip(LOOKUP_REPEAT_SPACING_S);
    }
  });
  EXPECT_EQ(resolver.held(), LOOKUPS_PER_NAME * FAMILIES);
  EXPECT_EQ(resolver.asked(), std::vector<std::string>(LOOKUPS_PER_NAME * FAMILIES, "hang-again.test:0"));
}

// A hung name's first lookup, its repeats and the server's names count against ceilings apart. Every name hung but
// those asked to answer, as a resolver that never answers holds them, and the lookups' clock skipped through minutes:
// the names the resolver answers are answered every time, the ceilings are never reached but where a case fills one
// on purpose, a name restored is answered within 30 s of its return, and once the resolver lets the hung names go
// their threads end.
TEST(NetLookup, HungNamesNeverTakeThePlacesOfTheNamesThatAnswer) {
  if (threads_now() == 0) GTEST_SKIP() << "this system does not list a process's threads";
  test::run_async([&]() -> async::Awaitable<void> { co_return; });
  const std::size_t resting = threads_now();
  const auto hung = [](std::size_t i) { return "hang-ceiling" + std::to_string(i) + ".test"; };
  const auto answers = [](const std::string& name, LookupFor asker = LookupFor::peer) -> async::Awaitable<bool> {
    const auto found = co_await tcp_endpoints(name, 8009, 5.0, asker);
    co_return texts(found.endpoints) == std::vector<std::string>{std::string(ANSWER) + " 8009"};
  };
  {
    SkippingClock skipping;
    test::HungResolver resolver(ANSWER, skipping.clock());
    test::run_async([&]() -> async::Awaitable<void> {
      // A moment on two hundred hung names, a good one first and one last; the good ones again later.
      {
        const bool answered = co_await answers("good.test");
        EXPECT_TRUE(answered);
      }
      for (std::size_t i = 0; i < 200; ++i) EXPECT_THROW(co_await tcp_endpoints(hung(i), 8009, 0.0), TimeoutError);
      {
        const bool answered = co_await answers("good2.test");
        EXPECT_TRUE(answered);
      }
      EXPECT_EQ(resolver.held_at_least(200 * FAMILIES), 200 * FAMILIES);
      for (const double later_s : {5.0, 20.0, 15.0, 20.0, 40.0}) {
        skipping.skip(later_s);
        {
        const bool answered = co_await answers("good.test");
        EXPECT_TRUE(answered);
      }
        {
        const bool answered = co_await answers("third.test");
        EXPECT_TRUE(answered);
      }
      }
      // Twelve hung names and a good one in one order every 10.5 s for five minutes; one of the twelve restored
      // after three minutes.
      const double restored_at_s = 180.0;
      std::optional<double> answered_at_s;
      for (double at_s = 0; at_s < 300.0; at_s += 10.5) {
        if (at_s >= restored_at_s) resolver.restore(hung(3));
        for (std::size_t i = 0; i < 12; ++i) {
          try {
            // The restored name's caller waits for its answer, the others leave at once.
            co_await tcp_endpoints(hung(i), 8009, i == 3 && at_s >= restored_at_s ? 2.0 : 0.0);
            if (i == 3 && !answered_at_s) answered_at_s = at_s;
          } catch (const TimeoutError&) {
          }
        }
        {
        const bool answered = co_await answers("good.test");
        EXPECT_TRUE(answered) << "at " << at_s << " s";
      }
        skipping.skip(10.5);
      }
      EXPECT_LE(answered_at_s.value_or(1e9) - restored_at_s, 30.0);
      // The first lookups' ceiling filled with hung speakers' names: a new one fails at once, and says why, while the
      // server's name, hung as well, is looked up and looked up again on its own places.
      for (std::size_t i = 200; i < LOOKUPS_IN_FLIGHT / FAMILIES; ++i) {
        EXPECT_THROW(co_await tcp_endpoints(hung(i), 8009, 0.0), TimeoutError);
      }
      try {
        co_await tcp_endpoints("good.test", 80, 10.0);
        ADD_FAILURE() << "a lookup past the ceiling started";
      } catch (const ResolveError& error) {
        EXPECT_STREQ(error.what(), "too many name lookups in flight (512, the resolver answering none of them yet)");
      }
      EXPECT_THROW(resolve_tcp_within("good.test", 80, 10.0), ResolveError);
      {
        const bool answered = co_await answers("server.test", LookupFor::server);
        EXPECT_TRUE(answered);
      }
      for (int ask = 0; ask < 3; ++ask) {
        EXPECT_THROW(co_await tcp_endpoints("hang-server.test", 443, 0.0, LookupFor::server), TimeoutError);
        skipping.skip(LOOKUP_REPEAT_SPACING_S);
      }
      const auto server_lookups = [&] {
        const auto asked = resolver.asked();
        return std::count(asked.begin(), asked.end(), "hang-server.test:0");
      };
      EXPECT_TRUE(within_10_s([&] { return server_lookups() == 3 * FAMILIES; })) << server_lookups();
      resolver.restore("hang-server.test");
      {
        const bool answered = co_await answers("hang-server.test", LookupFor::server);
        EXPECT_TRUE(answered);
      }
    });
  }
  EXPECT_TRUE(within_10_s([&] { return threads_now() <= resting; })) << threads_now() << " threads, " << resting
                                                                      << " before the lookups";
}

// Blocking code shares the lookups too and waits at most its own limit, be it shorter or longer than the limit of
// the caller that started the lookup.
TEST(NetLookup, ABlockingCallerWaitsForTheLookupAtMostItsLimit) {
  test::HungResolver resolver(ANSWER);
  EXPECT_THROW(resolve_tcp_within("hang-blocking.test", 80, 0.05), TimeoutError);
  std::thread starter([] { EXPECT_THROW(resolve_tcp_within("hang-blocking2.test", 80, 0.3), TimeoutError); });
  EXPECT_EQ(resolver.held_at_least(2 * FAMILIES), 2 * FAMILIES);
  auto joiner = std::async(std::launch::async, [] { return resolve_tcp_within("hang-blocking2.test", 81, 30.0); });
  starter.join();
  resolver.release();
  const auto later = joiner.get();
  ASSERT_EQ(later.in_hand.size(), 1u);
  EXPECT_EQ(later.in_hand[0].port, 81);
  const auto found = resolve_tcp_within("good.test", 80, 10.0).in_hand;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, ANSWER);
  EXPECT_EQ(found[0].port, 80);
}

}  // namespace
}  // namespace halvane::net
