// The keeper of moments' re-finds: one store fact keyed by rule and instant, replaced whole by add, read by of,
// emptied by drop, with add and drop taking turns under the keeper's lock.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane_agent/refind_outcomes.h"
#include "support/async_test.h"
#include "support/hub_process.h"
#include "support/test_addresses.h"

namespace halvane_agent {
namespace {

using halvane::test::RECORD_ADDRESSES;

using halvane::async::Awaitable;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::parse_instant;
using halvane::time::Uuid;

const Uuid RULE = *Uuid::parse("0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11");
const Uuid OTHER_RULE = *Uuid::parse("7B9E0D44-1C2A-4E6F-8A5B-3D4C5E6F7A8B");
const Instant SEVEN = parse_instant("2026-03-01T07:12:00+02:00");
const Instant EIGHT = parse_instant("2026-03-01T08:00:00Z");

Json entry(const char* speaker, std::optional<std::string> moved_to, bool mismatch) {
  return Json{
      {"speaker_id", speaker}, {"moved_to", moved_to ? Json(*moved_to) : Json(nullptr)}, {"mismatch", mismatch}};
}

// Runs `body` with a fresh store and a keeper over it, closing the store afterwards.
template <class F>
void with_refinds(F body) {
  halvane::test::TempDir dir;
  halvane::test::run_async([&]() -> Awaitable<void> {
    store::Store store = co_await store::Store::open(dir.path() / "agent.sqlite3");
    Refinds refinds(store);
    std::exception_ptr failure;
    try {
      co_await body(store, refinds);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await store.close();
    if (failure) std::rethrow_exception(failure);
  });
}

// g++ 12 miscompiles a braced list inside a co_await expression: every list below is built first.
using Entries = std::vector<Json>;
using Moments = std::vector<store::Moment>;

TEST(Refinds, KeepsEachMomentsEntriesUnderOneKeyUntilDropped) {
  with_refinds([](store::Store& store, Refinds& refinds) -> Awaitable<void> {
    const Json a = entry("s-1", RECORD_ADDRESSES.at(7), false);
    const Json b = entry("s-2", std::nullopt, true);
    const Entries only_a{a}, only_b{b}, both{a, b};
    EXPECT_TRUE((co_await refinds.of(RULE, SEVEN)).empty());  // no fact at all

    co_await refinds.add(RULE, SEVEN, only_a);
    co_await refinds.add(RULE, SEVEN, only_b);  // replaces, never appends
    co_await refinds.add(RULE, EIGHT, both);
    co_await refinds.add(OTHER_RULE, EIGHT, only_a);
    // The same moment at another offset, or with a fraction of a second, is one key.
    const Instant same_as_seven = parse_instant("2026-03-01T05:12:00.750Z");
    EXPECT_EQ(co_await refinds.of(RULE, same_as_seven), only_b);
    EXPECT_EQ(co_await refinds.of(RULE, EIGHT), both);
    const Instant never_added = parse_instant("2026-03-01T09:00:00Z");
    EXPECT_TRUE((co_await refinds.of(RULE, never_added)).empty());
    const Json fact = co_await store.get("refinds");
    std::vector<std::string> keys;
    for (auto member = fact.begin(); member != fact.end(); ++member) keys.push_back(member.key());
    const std::vector<std::string> expected_keys{"0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11|2026-03-01T05:12:00Z",
                                                 "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11|2026-03-01T08:00:00Z",
                                                 "7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b|2026-03-01T08:00:00Z"};
    EXPECT_EQ(keys, expected_keys);

    // Changing what `of` answered changes nothing kept.
    auto answered = co_await refinds.of(RULE, EIGHT);
    answered.clear();
    EXPECT_EQ((co_await refinds.of(RULE, EIGHT)).size(), 2u);

    // A moment listed twice is dropped once; the others keep their order.
    const Moments twice{{RULE, SEVEN}, {RULE, SEVEN}, {OTHER_RULE, EIGHT}};
    co_await refinds.drop(twice);
    const Json after = co_await store.get("refinds");
    EXPECT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin().key(), expected_keys[1]);
    const Moments last{{RULE, EIGHT}};
    co_await refinds.drop(last);
    EXPECT_EQ(co_await store.get("refinds"), Json::object());  // the fact stays, empty
    EXPECT_TRUE((co_await refinds.of(RULE, EIGHT)).empty());
  });
}

TEST(Refinds, DropWritesNothingWhenNoListedMomentHasEntries) {
  with_refinds([](store::Store& store, Refinds& refinds) -> Awaitable<void> {
    // A value of someone else's making shows whether drop wrote: it only ever writes an object.
    co_await store.set("refinds", nullptr);
    co_await refinds.drop(Moments());
    const Moments seven{{RULE, SEVEN}}, eight{{RULE, EIGHT}};
    co_await refinds.drop(seven);
    EXPECT_TRUE((co_await store.get("refinds")).is_null());
    const Entries one{entry("s-1", std::nullopt, true)};
    co_await refinds.add(RULE, SEVEN, one);
    const Json kept = co_await store.get("refinds");
    co_await refinds.drop(eight);
    EXPECT_EQ(co_await store.get("refinds"), kept);
  });
}

TEST(Refinds, AFactThatIsNoObjectFailsAndIsLeftAlone) {
  with_refinds([](store::Store& store, Refinds& refinds) -> Awaitable<void> {
    const Json foreign = Json::array({1});
    co_await store.set("refinds", foreign);
    const Entries one{entry("s-1", std::nullopt, true)};
    bool add_failed = false, of_failed = false;
    try {
      co_await refinds.add(RULE, SEVEN, one);
    } catch (const halvane::ValueError&) {
      add_failed = true;
    }
    try {
      co_await refinds.of(RULE, SEVEN);
    } catch (const halvane::ValueError&) {
      of_failed = true;
    }
    EXPECT_TRUE(add_failed);
    EXPECT_TRUE(of_failed);
    EXPECT_EQ(co_await store.get("refinds"), foreign);
    // The lock was given back: an empty value reads as nothing kept and the next add goes through.
    co_await store.set("refinds", Json::object());
    co_await refinds.add(RULE, SEVEN, Entries());
    const Json expected{{"0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11|2026-03-01T05:12:00Z", Json::array()}};
    EXPECT_EQ(co_await store.get("refinds"), expected);
  });
}

TEST(Refinds, AnAddAndADropStartedTogetherBothTakeEffect) {
  with_refinds([](store::Store& store, Refinds& refinds) -> Awaitable<void> {
    const Entries first{entry("s-1", std::nullopt, true)}, second{entry("s-2", RECORD_ADDRESSES.at(9), false)};
    const Moments seven{{RULE, SEVEN}};
    co_await refinds.add(RULE, SEVEN, first);
    std::vector<Awaitable<void>> together;
    together.push_back(refinds.drop(seven));
    together.push_back(refinds.add(RULE, EIGHT, second));
    co_await halvane::async::when_all(std::move(together));
    const Json fact = co_await store.get("refinds");
    EXPECT_EQ(fact.size(), 1u);
    EXPECT_EQ(fact.begin().key(), "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11|2026-03-01T08:00:00Z");
  });
}

}  // namespace
}  // namespace halvane_agent
