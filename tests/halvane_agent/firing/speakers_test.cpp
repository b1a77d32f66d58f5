/*
 * Drives the registry that hands out one lock per speaker and keeps the play, stop and halt marks
 * and the re-found addresses. The lock tests spawn coroutines that wait on hold and move a fake
 * clock by hand, so the 60 s waiting limit is checked to the second without real waiting. Letting
 * spawned tasks settle before time moves or another task is queued is what fixes their order. The
 * last two tests need no passing time: one sets and clears marks, the other turns JSON speaker
 * entries into targets, including how a re-found address replaces the entry's own.
 */
#include "halvane_agent/firing/speakers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "halvane/error_types.h"
#include "halvane/json/json.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/test_addresses.h"
#include "support/virtual_time.h"

namespace {

using halvane::test::RECORD_ADDRESSES;

namespace async = halvane::async;
using halvane::json::Json;
using halvane::test::FakeClock;
using halvane::test::run_async;
using halvane::test::VirtualTime;
using halvane::time::Uuid;
using halvane_agent::firing::Speakers;

const Uuid SPEAKER_S1 = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
const Uuid S2 = *Uuid::parse("0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01");

// Member order matters: the virtual time is built on the clock and the registry takes its sleep
// from the virtual time, so each must come after the one it uses. They are destroyed in the
// reverse order.
struct Registry {
  FakeClock clock;
  VirtualTime time{clock};
  Speakers speakers{time.sleep()};
};

TEST(SpeakerRegistry, HoldsOfOneSpeakerTakeItInWaitingOrderAndAnotherSpeakerIsFree) {
  run_async([]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Registry r;
    std::vector<std::string> order;
    // One event per task, so that each holder can be let go at a chosen moment.
    async::Event release[3];
    std::vector<async::Task> holders;
    for (int i = 0; i < 3; ++i) {
      // The index is captured by value because the loop changes it while the task is still
      // suspended; the registry, the order and the events are shared by reference and outlive the
      // tasks, which are joined below.
      holders.push_back(async::Task::spawn(executor, "hold", [&, i]() -> async::Awaitable<void> {
        auto held = co_await r.speakers.hold(SPEAKER_S1);
        // An empty hold means the wait ran out, so the same line records both outcomes.
        order.push_back(held ? "took " + std::to_string(i) : "busy " + std::to_string(i));
        co_await release[i].wait();
      }));
      // Lets this task reach its hold before the next is spawned; the queue is then surely 0, 1,
      // 2.
      co_await VirtualTime::settle();
    }
    // The same speaker written in capitals is the same lock; another speaker is free at once.
    auto other = co_await r.speakers.hold(S2);
    EXPECT_TRUE(other);
    EXPECT_EQ(order, std::vector<std::string>{"took 0"});

    // 30 s is inside the waiting limit, so both waiters are still queued when the first holder
    // lets go, and only the one that came first may take over.
    co_await r.time.advance(30);
    release[0].set();
    co_await VirtualTime::settle();
    EXPECT_EQ(order, (std::vector<std::string>{"took 0", "took 1"}));
    // The third has waited since the start and gives up at 60 s; the second, which took the lock in time,
    // keeps it past its own limit.
    co_await r.time.advance(29);
    // At 59 s the third is still waiting; the next second brings its limit.
    EXPECT_EQ(order.size(), 2u);
    co_await r.time.advance(1);
    EXPECT_EQ(order, (std::vector<std::string>{"took 0", "took 1", "busy 2"}));
    // The second took the lock at 30 s, so by 160 s it has held it for 130 s. The limit counts for
    // waiting only, not for holding.
    co_await r.time.advance(100);
    EXPECT_EQ(order.size(), 3u);
    release[1].set();
    // The third task waits for its event even though it was told busy, so without this the joins
    // below would not end.
    release[2].set();
    for (auto& task : holders) co_await task.join();
    auto again = co_await r.speakers.hold(*Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(again);
  });
}

TEST(SpeakerRegistry, AWaiterThatGaveUpNeverTakesTheLockAndTheNextIsNotDelayed) {
  run_async([]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Registry r;
    auto holder = co_await r.speakers.hold(SPEAKER_S1);
    std::vector<std::string> order;
    // The name is copied into the coroutine, since the parameter is gone once this function
    // returns the task.
    auto waiter = [&](std::string name) {
      return async::Task::spawn(executor, name, [&, name]() -> async::Awaitable<void> {
        auto held = co_await r.speakers.hold(SPEAKER_S1);
        // The clock starts at 1000, so the recorded number less 1000 is the seconds since the test
        // began.
        order.push_back(name + (held ? " took" : " busy") + " at " + std::to_string(int(r.clock.monotonic())));
      });
    };
    async::Task impatient = waiter("impatient");
    co_await r.time.advance(10);
    async::Task later = waiter("later");
    // The first waiter queued at 1000 and gives up at 1060. The second queued at 1010 and could
    // wait until 1070, so it is still there at 1061 when the holder lets go, and it must get the
    // lock at once although the entry ahead of it in the queue has expired.
    co_await r.time.advance(51);  // the holder keeps it 61 s
    holder->release();
    co_await impatient.join();
    co_await later.join();
    EXPECT_EQ(order, (std::vector<std::string>{"impatient busy at 1060", "later took at 1061"}));
  });
}

TEST(SpeakerRegistry, LeavingAHoldByErrorOrCancellationReleasesTheLock) {
  run_async([]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Registry r;
    // Never set, so the task waiting on it can end only by being cancelled.
    async::Event never;
    async::Task failing = async::Task::spawn(executor, "failing", [&]() -> async::Awaitable<void> {
      auto held = co_await r.speakers.hold(SPEAKER_S1);
      // Suspends once while holding, so the error is thrown after the task has been resumed and
      // the lock must be given back by unwinding the coroutine.
      co_await VirtualTime::settle();
      throw halvane::RuntimeError("the play broke");
    });
    async::Task cancelled = async::Task::spawn(executor, "cancelled", [&]() -> async::Awaitable<void> {
      auto held = co_await r.speakers.hold(S2);
      co_await never.wait();
    });
    // A waiter cancelled before it got the lock leaves the queue with the lock not taken.
    async::Task cancelled_waiter = async::Task::spawn(executor, "waiter", [&]() -> async::Awaitable<void> {
      auto held = co_await r.speakers.hold(S2);
      ADD_FAILURE() << "a cancelled waiter took the lock";
    });
    co_await VirtualTime::settle();
    // The waiter is cancelled before the holder, while the lock is still taken; in the other order
    // the lock could be passed to it first.
    cancelled_waiter.cancel();
    cancelled.cancel();
    // Joining hands back how the task ended instead of throwing, so the three outcomes can be
    // compared.
    const auto failed = co_await failing.join();
    const auto stopped = co_await cancelled.join();
    const auto withdrawn = co_await cancelled_waiter.join();
    EXPECT_TRUE(halvane::test::holds<halvane::RuntimeError>(failed));
    EXPECT_TRUE(halvane::test::is_cancelled(stopped));
    EXPECT_TRUE(halvane::test::is_cancelled(withdrawn));
    // Taking both speakers again shows that neither the error nor the cancellations left a lock
    // behind.
    for (const Uuid& id : {SPEAKER_S1, S2}) {
      auto held = co_await r.speakers.hold(id);
      EXPECT_TRUE(held);
    }
    // The cancelled waiter's time limit must not stay behind as a pending sleep.
    EXPECT_EQ(r.time.sleeping(), 0u);
  });
}

TEST(SpeakerRegistry, MarksStopsAndHaltsLastExactlyAsLongAsTheyShould) {
  run_async([]() -> async::Awaitable<void> {
    Registry r;
    Speakers& s = r.speakers;
    auto held = co_await s.hold(SPEAKER_S1);
    EXPECT_FALSE(s.playing(SPEAKER_S1));  // held, but no play mark yet
    {
      auto moment = s.play(SPEAKER_S1);
      EXPECT_TRUE(s.playing(SPEAKER_S1));
      EXPECT_FALSE(s.playing(SPEAKER_S1, "job-1"));  // a moment's play is no order's
    }
    EXPECT_FALSE(s.playing(SPEAKER_S1));
    {
      auto order = s.play(SPEAKER_S1, "job-1");
      EXPECT_TRUE(s.playing(SPEAKER_S1, "job-1"));
      EXPECT_FALSE(s.playing(SPEAKER_S1, "job-2"));
      EXPECT_FALSE(s.playing(S2));
      // Ending the mark by hand works before the object goes out of scope.
      order.end();
      EXPECT_FALSE(s.playing(SPEAKER_S1));
    }

    s.not_stopped(SPEAKER_S1);  // unmarked: nothing changes
    EXPECT_FALSE(s.take_stopped(SPEAKER_S1));
    s.stopped(SPEAKER_S1);
    // Taking the stop mark also clears it, so one Stop is reported once and the second call
    // answers false.
    EXPECT_TRUE(s.take_stopped(SPEAKER_S1));
    EXPECT_FALSE(s.take_stopped(SPEAKER_S1));
    s.stopped(SPEAKER_S1);
    s.not_stopped(SPEAKER_S1);
    EXPECT_FALSE(s.take_stopped(SPEAKER_S1));

    s.forget("job-1");  // never halted: nothing changes
    s.halt("job-1");
    EXPECT_TRUE(s.halted("job-1"));
    EXPECT_FALSE(s.halted("job-2"));
    // A play without an order is not halted, even while some order is.
    EXPECT_FALSE(s.halted(std::nullopt));
    s.forget("job-1");
    EXPECT_FALSE(s.halted("job-1"));
  });
}

TEST(SpeakerRegistry, TargetsOfSpeakerEntries) {
  // The capabilities are null, the model is absent and the room is a member the target has no use
  // for; all three must be accepted.
  const Json base = Json::parse(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","platform":"airplay","name":"K",
      "address":"198.18.0.5","identifier":"X","capabilities":null,"room":"ignored"})");
  Speakers speakers;
  auto target = speakers.target(base);
  EXPECT_EQ(target.id, SPEAKER_S1);
  EXPECT_EQ(target.platform, halvane::delivery::Platform::AIRPLAY);
  EXPECT_EQ(target.name, "K");
  EXPECT_EQ(target.address, RECORD_ADDRESSES.at(5));
  EXPECT_EQ(target.identifier, "X");
  EXPECT_EQ(target.model, std::nullopt);
  EXPECT_EQ(target.capabilities, halvane::delivery::SpeakerCapabilities{});
  EXPECT_EQ(target.credentials, std::nullopt);
  // A platform this hub does not know keeps the name the server gave it.
  Json unknown = base;
  unknown["platform"] = "Alexa";
  EXPECT_EQ(speakers.target(unknown).platform, halvane::delivery::Platform::OTHER);
  EXPECT_EQ(speakers.target(unknown).platform_name(), "Alexa");

  Json full = base;
  full["model"] = "Nest Mini";
  // The numeric 2 becomes the text "2", and the whole "txt" member is dropped.
  full["capabilities"] = Json{{"txt", {{"pk", "ab"}}}, {"airplay_txt", {{"pk", "ab"}, {"n", 2}}}};
  target = speakers.target(full);
  EXPECT_EQ(target.model, "Nest Mini");
  // Read as the senders use them: members they do not read are left behind.
  EXPECT_EQ(target.capabilities,
            (halvane::delivery::SpeakerCapabilities{.airplay_txt = {{"pk", "ab"}, {"n", "2"}}}));

  // A null address is accepted as none, but leaving the key out is an error, as the cases below
  // show.
  Json no_address = base;
  no_address["address"] = nullptr;
  EXPECT_EQ(speakers.target(no_address).address, std::nullopt);

  // A re-found address wins over every later entry's, for that speaker only.
  speakers.moved(SPEAKER_S1, RECORD_ADDRESSES.at(9));
  EXPECT_EQ(speakers.target(base).address, RECORD_ADDRESSES.at(9));
  // The re-found address also fills in where the entry has none.
  EXPECT_EQ(speakers.target(no_address).address, RECORD_ADDRESSES.at(9));
  Json other = base;
  other["id"] = S2.text();
  EXPECT_EQ(speakers.target(other).address, RECORD_ADDRESSES.at(5));
  // A later move replaces the earlier one: 9 gives way to 10.
  speakers.moved(SPEAKER_S1, RECORD_ADDRESSES.at(10));
  EXPECT_EQ(speakers.target(base).address, RECORD_ADDRESSES.at(10));

  enum class Fails { key, value, type };
  struct Case {
    const char* name;
    Json entry;
    Fails fails;
  };
  auto without = [&](const char* key) {
    Json entry = base;
    entry.erase(key);
    return entry;
  };
  auto with = [&](const char* key, Json value) {
    Json entry = base;
    entry[key] = std::move(value);
    return entry;
  };
  // A missing required member is a key error, and a member of the wrong JSON type a type error.
  // The id is the exception: whatever cannot be read as a UUID, even the number 7, is a value
  // error. The address key stays required although this speaker has a re-found address by now.
  const Case cases[] = {
      {"no id", without("id"), Fails::key},
      {"no platform", without("platform"), Fails::key},
      {"no name", without("name"), Fails::key},
      {"no address, even with a re-found one", without("address"), Fails::key},
      {"no identifier", without("identifier"), Fails::key},
      {"id not a UUID", with("id", "xyz"), Fails::value},
      {"id a number", with("id", 7), Fails::value},
      {"capabilities a list", with("capabilities", Json::array({1})), Fails::type},
      {"capabilities text", with("capabilities", "txt"), Fails::type},
      {"name a number", with("name", 3), Fails::type},
      {"address a number", with("address", 3), Fails::type},
      {"not an object", Json::array(), Fails::type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.fails) {
      case Fails::key:
        EXPECT_THROW(speakers.target(c.entry), halvane::KeyError);
        break;
      case Fails::value:
        EXPECT_THROW(speakers.target(c.entry), halvane::ValueError);
        break;
      case Fails::type:
        EXPECT_THROW(speakers.target(c.entry), halvane::TypeError);
        break;
    }
  }
  // A failed build records nothing.
  EXPECT_EQ(speakers.target(other).address, RECORD_ADDRESSES.at(5));
}

}  // namespace
