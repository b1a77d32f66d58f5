// The long-poll: the revision it sends, how it meets the client's failures, pausing while hubs are switched
// off, handing orders on, and the clock comparison after every answered wait.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/supervisor.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/supervisor_fakes.h"

namespace {

namespace async = halvane::async;
namespace client = halvane_agent::client;
namespace supervisor = halvane_agent::supervisor;
using async::Awaitable;
using halvane::ErrorCode;
using halvane::json::Json;
using halvane::test::LogCapture;
using halvane::test::answering;
using halvane::test::failing;
using halvane::test::hold_until_cancelled;
using halvane::test::refused;
using halvane::test::run_rig;
using halvane::test::signed_answer;
using halvane::test::SupervisorRig;
using halvane::test::test_plan;
using halvane::test::unreachable;
using halvane::time::Instant;
using Names = std::vector<std::string>;
using Revisions = std::vector<std::int64_t>;

using halvane::test::at;

using halvane::test::answered;

// Both ends are allowed. It serves for pauses with a random part: a base of 2 s moved by up to a
// quarter must lie within 1.5 and 2.5.
void expect_between(double value, double low, double high, const std::string& what) {
  EXPECT_GE(value, low) << what;
  EXPECT_LE(value, high) << what;
}

// Keeps revision 7 acknowledged (confirmed, handing over at 08:00) and revision 8 fetched only.
Awaitable<void> hold_seven_and_eight(SupervisorRig& rig) {
  // Revision 8 is saved last but never acknowledged, so a test that sees 7 in the first wait knows
  // that the acknowledged revision counts, not the newest one held.
  co_await rig.store.save_plan(7, test_plan(7), at("2025-03-01T07:00:00Z"));
  co_await rig.store.acknowledge(7, at("2025-03-01T08:00:00Z"));
  co_await rig.store.save_plan(8, test_plan(8), at("2025-03-01T08:30:00Z"));
}

// The note under ack_pending says that an acknowledgement was sent whose answer is not known. If
// it names a held plan not yet acknowledged, that plan is taken as acknowledged but unconfirmed,
// and the first wait sends 0. A note that cannot be used is logged and left in place, and the wait
// sends 7 as if there were no note.
TEST(SupervisorFollow, TheFirstWaitSendsTheRevisionAcknowledgedLastOrZeroForAPendingAcknowledgement) {
  struct Case {
    const char* name;
    bool held;
    // Stored as it stands under ack_pending, so that malformed notes can be tried too; null means
    // no note.
    Json pending;
    Json serving_since;
    std::int64_t first_wait;
    std::optional<std::string> handover_of_eight;  // when 8 ends up acknowledged (unconfirmed)
    bool unreadable;
    bool cleared = false;  // the note names a plan held confirmed: its answer was recorded, only the note stayed
  };
  const Json eight = {{"revision", 8}, {"sent_at", "2025-03-01T08:59:00Z"}};
  // Revision 8 hands over at the note's sent_at, 08:59:00, when serving_since is null, and at
  // 09:00:00, a minute after sent_at, when this hub was serving already. The unusable notes each
  // break one thing: the outer type, the type of the revision, the offset of sent_at, or the plan
  // being held.
  const Case cases[] = {
      {"nothing held", false, nullptr, nullptr, 0, std::nullopt, false},
      {"seven acknowledged", true, nullptr, nullptr, 7, std::nullopt, false},
      {"eight pending, first plan", true, eight, nullptr, 0, "2025-03-01T08:59:00Z", false},
      {"eight pending, serving", true, eight, "2025-02-01T00:00:00Z", 0, "2025-03-01T09:00:00Z", false},
      {"seven pending, held confirmed",
       true,
       {{"revision", 7}, {"sent_at", "2025-03-01T08:59:00Z"}},
       nullptr,
       7,
       std::nullopt,
       false,
       true},
      {"pending not an object", true, "8", nullptr, 7, std::nullopt, true},
      {"pending revision as text",
       true,
       {{"revision", "8"}, {"sent_at", "2025-03-01T08:59:00Z"}},
       nullptr,
       7,
       std::nullopt,
       true},
      {"pending sent_at without an offset",
       true,
       {{"revision", 8}, {"sent_at", "2025-03-01T08:59:00"}},
       nullptr,
       7,
       std::nullopt,
       true},
      {"pending names a plan not held",
       true,
       {{"revision", 9}, {"sent_at", "2025-03-01T08:59:00Z"}},
       nullptr,
       7,
       std::nullopt,
       true},
  };
  // Each case gets a rig and a log capture of its own, so no stored note or logged event reaches
  // the next one.
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    int told = 0;
    rig.slots.plan_acknowledged = [&] { ++told; };
    std::vector<halvane_agent::store::HeldPlan> acknowledged;
    Json pending_after;
    run_rig(rig, [&]() -> Awaitable<void> {
      if (c.held) co_await hold_seven_and_eight(rig);
      // Both values must be in the store before serving starts, because the first wait already
      // depends on them.
      co_await rig.store.set("ack_pending", c.pending);
      co_await rig.store.set("serving_since", c.serving_since);
      co_await rig.serve();
      acknowledged = co_await rig.store.acknowledged_plans();
      pending_after = co_await rig.store.get("ack_pending");
    });
    // Comparing the whole list also proves that only one wait was sent.
    EXPECT_EQ(rig.client.waited_with(), Revisions{c.first_wait}) << c.name;
    EXPECT_EQ(pending_after, c.cleared ? Json(nullptr) : c.pending) << c.name;  // holding never changes the note
    EXPECT_EQ(logs.events("agent.ack_pending_unreadable").size(), c.unreadable ? 1u : 0u) << c.name;
    const auto unconfirmed = logs.events("agent.plan_ack_unconfirmed");
    if (c.handover_of_eight) {
      // Revision 7 stays acknowledged beside 8, and 8 is the last of the two. It is unconfirmed
      // because the server's answer never arrived.
      ASSERT_EQ(acknowledged.size(), 2u) << c.name;
      EXPECT_EQ(acknowledged.back().revision, 8);
      EXPECT_FALSE(acknowledged.back().confirmed);
      EXPECT_EQ(acknowledged.back().handover_at, at(*c.handover_of_eight));
      ASSERT_EQ(unconfirmed.size(), 1u);
      EXPECT_EQ(unconfirmed[0]["handover_at"], *c.handover_of_eight);
      EXPECT_EQ(unconfirmed[0]["level"], "warning");
      EXPECT_EQ(told, 1);
    } else {
      // Only 7 counts here: revision 8 is held but was merely fetched, and an unusable note must
      // not promote it.
      EXPECT_EQ(acknowledged.size(), c.held ? 1u : 0u) << c.name;
      EXPECT_TRUE(unconfirmed.empty()) << c.name;
      EXPECT_EQ(told, 0) << c.name;
    }
  }
}

// The fetch depends on the revisions being different, not on the server's being higher. The answer
// 7 equals the revision held and leads straight to the next wait; the answer 5 is lower and still
// causes a fetch.
TEST(SupervisorFollow, APlanIsFetchedWhenTheAnsweredRevisionDiffersEitherWay) {
  SupervisorRig rig;
  rig.client.waits = {answered(rig, 7), answered(rig, 5)};
  // This answer carries a revision and nothing else. The next wait sends 5 all the same, so the
  // client does not ask for the same revision again and again.
  rig.client.plans = {answering(client::PlanAnswer{5, std::nullopt, std::nullopt, std::nullopt})};
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await hold_seven_and_eight(rig);
    co_await rig.serve();
  });
  EXPECT_EQ(rig.client.calls, (Names{"wait 7", "wait 7", "plan", "wait 5"}));
}

// The backoff starts at 1 s and doubles, each pause moved by up to a quarter: 1, 2 and 4 s for the
// first three failures. The answered wait resets it. The next failure would pause for about 1 s,
// but the longer Retry-After of 120 s wins; the doubling still counts, so the last pause is about
// 2 s.
TEST(SupervisorFollow, AnUnreachableServerIsTriedAgainWithBackoffAndItsRetryAfter) {
  SupervisorRig rig;
  LogCapture logs;
  using client::WaitAnswer;
  rig.client.waits = {failing<WaitAnswer>(unreachable()),      failing<WaitAnswer>(unreachable()),
                      failing<WaitAnswer>(unreachable()),      answered(rig, 0),
                      failing<WaitAnswer>(unreachable(120.0)), failing<WaitAnswer>(unreachable())};
  run_rig(rig, [&]() -> Awaitable<void> { co_await rig.serve(); });
  const auto slept = rig.sleeps.requested();
  ASSERT_EQ(slept.size(), 5u);
  expect_between(slept[0], 0.75, 1.25, "first");
  expect_between(slept[1], 1.5, 2.5, "second");
  expect_between(slept[2], 3.0, 5.0, "third");
  EXPECT_EQ(slept[3], 120.0);                            // the server's Retry-After is longer ...
  expect_between(slept[4], 1.5, 2.5, "after Retry-After");  // ... yet the backoff moved on
  const auto said = logs.events("agent.server_unreachable");
  // Each failure is logged, with no thinning out of repeats, so there are as many events as
  // pauses.
  ASSERT_EQ(said.size(), 5u);
  EXPECT_EQ(said[3]["retry_in_s"], 120);
  // A whole number of seconds is logged as an integer, 120 and not 120.0.
  EXPECT_TRUE(said[3]["retry_in_s"].is_number_integer());
  EXPECT_EQ(said[0]["level"], "info");
  EXPECT_EQ(said[0]["error"], "the server could not be reached");
}

// An answered wait alone does not reset the backoff; the fetch that follows it must succeed too.
// Otherwise a server that answers waits but fails each fetch would be asked again about every
// second. The fourth pause has a base of 8 s, so 6 to 10 s, and the shorter Retry-After of 0.5 s
// has no effect.
TEST(SupervisorFollow, APlanFetchThatKeepsFailingAfterAnsweredWaitsBacksOffUntilAPassSucceeds) {
  SupervisorRig rig;
  LogCapture logs;
  using client::PlanAnswer;
  // The first four answers name 5 and each lead to a failing fetch. The 0 equals the revision
  // held, so nothing is fetched and the pass succeeds. The last 5 leads to the fifth failure.
  rig.client.waits = {answered(rig, 5), answered(rig, 5), answered(rig, 5), answered(rig, 5),
                      answered(rig, 0), answered(rig, 5)};
  // The fetch fails four times, then the server offers no plan at all; then it fails once more.
  rig.client.plans = {failing<PlanAnswer>(unreachable()), failing<PlanAnswer>(unreachable()),
                      failing<PlanAnswer>(unreachable()), failing<PlanAnswer>(unreachable(0.5)),
                      failing<PlanAnswer>(unreachable())};
  run_rig(rig, [&]() -> Awaitable<void> { co_await rig.serve(); });
  // Six scripted waits and the one still open at the end. All send 0, because a failed fetch
  // leaves the acknowledged revision as it was.
  EXPECT_EQ(rig.client.waited_with(), (Revisions{0, 0, 0, 0, 0, 0, 0}));
  const auto slept = rig.sleeps.requested();
  ASSERT_EQ(slept.size(), 5u);
  expect_between(slept[0], 0.75, 1.25, "first");
  expect_between(slept[1], 1.5, 2.5, "second");
  expect_between(slept[2], 3.0, 5.0, "third");
  expect_between(slept[3], 6.0, 10.0, "fourth, longer than its Retry-After");
  // A wait answered with the revision held is a pass without failure: the next failure starts afresh.
  expect_between(slept[4], 0.75, 1.25, "after a pass that succeeded");
  EXPECT_EQ(logs.events("agent.server_unreachable").size(), 5u);
}

// Only a 404 with the code NOT_FOUND, and only on the wait, means that hubs are switched off. Each
// case here misses one part of that: the status, the code, or the call it came from. They all get
// the fixed pause, and serving goes on.
TEST(SupervisorFollow, ARefusalPausesFiveMinutesAndOnlyTheWaitsSwitchOffPausesServing) {
  struct Case {
    const char* name;
    bool on_the_plan;
    int status;
    std::optional<ErrorCode> code;
  };
  const Case cases[] = {
      {"wait refused", false, 400, ErrorCode::VALIDATION_FAILED},
      {"wait 404 without a code", false, 404, std::nullopt},
      {"wait 404 with another code", false, 404, ErrorCode::AGENT_PLAN_STALE},
      {"plan fetch 404 NOT_FOUND", true, 404, ErrorCode::NOT_FOUND},
  };
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    // The plan is fetched only after a wait names another revision than the 0 held, so a refusal
    // of the fetch needs an answered wait before it.
    if (c.on_the_plan) {
      rig.client.waits = {answered(rig, 5)};
      rig.client.plans = {failing<client::PlanAnswer>(refused(c.status, c.code))};
    } else {
      rig.client.waits = {failing<client::WaitAnswer>(refused(c.status, c.code))};
    }
    Json agents_off;
    run_rig(rig, [&]() -> Awaitable<void> {
      co_await rig.serve();
      agents_off = co_await rig.store.get("agents_off");
    });
    // The pause is exact, with no random part, and is taken once, since the wait after it is not
    // refused.
    EXPECT_EQ(rig.sleeps.requested(), std::vector<double>{300.0}) << c.name;
    const auto said = logs.events("agent.refused");
    ASSERT_EQ(said.size(), 1u) << c.name;
    EXPECT_EQ(said[0]["retry_in_s"], 300.0);
    EXPECT_EQ(said[0]["level"], "warning");
    // Null shows that no pause of serving was stored, which a restart would otherwise find.
    EXPECT_TRUE(agents_off.is_null()) << c.name;
    EXPECT_FALSE(rig.supervisor->paused());
    EXPECT_EQ(rig.client.waited_with().back(), 0) << c.name;  // a failed plan step is taken again
  }
}

// A refused wait stores agents_off, stops the duties and the bridge, and then asks again with
// growing pauses. An answered wait clears the value and starts the duties again before anything
// else is done with the answer. The script runs through one full pause and resume and then into a
// second pause.
TEST(SupervisorFollow, TheServersSwitchOffPausesServingUntilAWaitIsAnsweredAgain) {
  SupervisorRig rig;
  LogCapture logs;
  halvane::test::RecordingBridge bridge(rig.trace);
  Names started;
  rig.slots.duties = {[&]() -> Awaitable<void> {
    // The task's name is recorded at each start, so a resume shows up as a second duty-0.
    started.push_back(async::current_task().name());
    co_await hold_until_cancelled(rig.trace, "duty-0");
  }};
  rig.slots.bridge = &bridge;
  std::vector<Json> agents_off_seen;
  // Reads the store before it refuses, and so records what was stored when each wait was sent:
  // null for the first, true for those sent during the pause.
  const auto switched_off = [&]() -> Awaitable<client::WaitAnswer> {
    const Json seen = co_await rig.store.get("agents_off");
    agents_off_seen.push_back(seen);
    rig.trace.push_back("refused 404");
    throw refused(404, ErrorCode::NOT_FOUND);
  };
  // Orders wait on the answer that ends the pause: by then serving has resumed. The duty started again runs as
  // a task of its own, so it is counted once the orders' first step has let the loop turn.
  std::vector<std::size_t> duties_when_orders_ran;
  rig.slots.run_orders = [&]() -> Awaitable<void> {
    const Json seen = co_await rig.store.get("agents_off");
    agents_off_seen.push_back(seen);
    duties_when_orders_ran.push_back(started.size());
  };
  // Six refusals, one answer with orders waiting, then a seventh refusal. Seven refusals give the
  // seven pauses checked below.
  rig.client.waits = {switched_off, switched_off, switched_off,           switched_off,
                      switched_off, switched_off, answered(rig, 0, true), switched_off};
  run_rig(rig, [&]() -> Awaitable<void> {
    // Waiting for the second start as well keeps the rig from stopping before the resumed duty has
    // had its first turn.
    co_await rig.serve([&] { return rig.client.idle.is_set() && started.size() == 2; });
  });
  // 5 s doubling to 60 s, each moved by up to a quarter; an answered wait starts again at 5 s.
  const double pauses[] = {5.0, 10.0, 20.0, 40.0, 60.0, 60.0, 5.0};
  const auto slept = rig.sleeps.requested();
  ASSERT_EQ(slept.size(), std::size(pauses));
  for (std::size_t i = 0; i < slept.size(); ++i) {
    expect_between(slept[i], pauses[i] * 0.75, pauses[i] * 1.25, "pause " + std::to_string(i));
  }
  // Stored before the duties stop; null again before they start.
  EXPECT_EQ(agents_off_seen, (std::vector<Json>{nullptr, true, true, true, true, true, nullptr, nullptr}));
  EXPECT_EQ(duties_when_orders_ran, std::vector<std::size_t>{2});
  EXPECT_EQ(started, (Names{"duty-0", "duty-0"}));
  // One pause, one resume, then a second pause; each pause stops the duty, then the bridge.
  Names expected = {"refused 404", "duty-0 cancelled", "bridge.stop"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("wait 0");
    expected.push_back("refused 404");
  }
  // The first wait here is the answered one. When the rig stops, the duty is already down from the
  // second pause, so only the long-poll is cancelled, yet the bridge is told to stop once more.
  for (const char* step : {"wait 0", "wait 0", "refused 404", "duty-0 cancelled", "bridge.stop", "wait 0",
                           "follow cancelled", "bridge.stop"}) {
    expected.push_back(step);
  }
  // What was traced before the first refusal belongs to the start and is left out of the
  // comparison.
  EXPECT_EQ(Names(std::find(rig.trace.begin(), rig.trace.end(), "refused 404"), rig.trace.end()), expected);
  const auto off = logs.events("agent.agents_off");
  // Said once for each pause, not for each of the seven refusals.
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0]["level"], "warning");
  EXPECT_EQ(off[0]["error"], "the server refused the call (404)");
  EXPECT_EQ(off[0]["next"],
            "the server fires every moment while its HALVANE_AGENTS is off; this hub plays nothing and asks again, and "
            "serves once it is back on");
  const auto on = logs.events("agent.agents_on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0]["next"], "serving again from the plans it holds");
}

// With a slot, the orders run to their end before the next wait is sent, and no pause is needed.
// Without one, nothing here takes the orders, so a pause of 25 s keeps the client from going
// straight back to a server that still has them waiting.
TEST(SupervisorFollow, WaitingOrdersGoToTheSlotBeforeTheNextWaitOrAreLeftToTheServer) {
  for (const bool slotted : {true, false}) {
    SupervisorRig rig;
    LogCapture logs;
    if (slotted) {
      rig.slots.run_orders = [&]() -> Awaitable<void> {
        rig.trace.push_back("orders");
        co_return;
      };
    }
    // The last argument says that orders are waiting; the revision 0 equals the one held, so no
    // plan fetch mixes into the trace.
    rig.client.waits = {answered(rig, 0, true)};
    run_rig(rig, [&]() -> Awaitable<void> { co_await rig.serve(); });
    if (slotted) {
      EXPECT_EQ(rig.trace, (Names{"wait 0", "orders", "wait 0", "follow cancelled"}));
      EXPECT_TRUE(rig.sleeps.requested().empty());
    } else {
      EXPECT_EQ(rig.sleeps.requested(), std::vector<double>{25.0});
      ASSERT_EQ(logs.events("agent.orders_waiting").size(), 1u);
      EXPECT_EQ(logs.events("agent.orders_waiting")[0]["next"], "this hub does not take orders yet");
    }
  }
}

// Clocks agree up to and including 5 s apart, in either direction; 5.001 s is too much. Agreement
// keeps a new last sync, while disagreement clears the old one and logs a warning. The contact and
// the skew are kept in both cases.
TEST(SupervisorFollow, EveryAnsweredWaitComparesClocks) {
  struct Case {
    std::int64_t skew_us;  // this machine minus the server
    bool agrees;
    // Rounded to one decimal: 5.001 is logged as 5.0 and -12.34 as -12.3. It is not looked at when
    // the clocks agree.
    double logged;
  };
  const Case cases[] = {
      {5'000'000, true, 0}, {-5'000'000, true, 0}, {5'001'000, false, 5.0}, {-12'340'000, false, -12.3}};
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    // The quarter second tells two roundings apart: the last sync keeps it in its wall time, while
    // last_contact is stored in whole seconds.
    rig.clock.set_now(at("2025-03-01T09:00:00.250000Z"));
    rig.platform.boot = "boot-1";
    rig.platform.monotonic = 4321.5;
    // The server's time is this machine's minus the skew. For -12.34 s the server says
    // 09:00:12.590 while it is 09:00:00.250 here, so a negative skew means that this machine is
    // behind.
    rig.client.waits = {
        answering(halvane::test::wait_answer(0, rig.clock.now() - std::chrono::microseconds(c.skew_us)))};
    // The slot is told once, of what the store holds after the comparison: a disagreement clears the agreement
    // kept before it.
    std::vector<std::optional<halvane_agent::store::LastSync>> told;
    rig.slots.last_sync_kept = [&](std::optional<halvane_agent::store::LastSync> kept) { told.push_back(kept); };
    Json last_contact;
    std::optional<halvane_agent::store::LastSync> synced;
    run_rig(rig, [&]() -> Awaitable<void> {
      // Named first: an aggregate made inside a co_await expression is destroyed twice by g++ 12.
      const halvane_agent::store::LastSync earlier{.wall = rig.clock.now(), .boot_id = "boot-1", .skew_s = 0.1};
      // A skew of 0.1 s appears in none of the cases, so an entry that was neither replaced nor
      // cleared would be noticed.
      co_await rig.store.set_last_sync(earlier);
      co_await rig.serve();
      last_contact = co_await rig.store.get("last_contact");
      synced = co_await rig.store.last_sync();
    });
    // One call, with the same value the store gives back; after a disagreement that is an empty
    // optional, so the slot learns of the clearing as well.
    EXPECT_EQ(told, std::vector<std::optional<halvane_agent::store::LastSync>>{synced});
    const double skew = static_cast<double>(c.skew_us) / 1e6;
    // The supervisor keeps the skew unrounded; only the logged figure is shortened.
    EXPECT_EQ(rig.supervisor->skew_s(), skew);
    EXPECT_EQ(last_contact, "2025-03-01T09:00:00Z");
    const auto warned = logs.events("agent.clock_skew");
    if (c.agrees) {
      ASSERT_TRUE(synced.has_value()) << skew;
      EXPECT_EQ(synced->wall, at("2025-03-01T09:00:00.250000Z"));
      EXPECT_EQ(synced->skew_s, skew);
      EXPECT_EQ(synced->boot_id, "boot-1");
      EXPECT_EQ(synced->monotonic_s, 4321.5);
      EXPECT_TRUE(warned.empty());
    } else {
      EXPECT_FALSE(synced.has_value()) << skew;
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["skew_s"], c.logged);
      EXPECT_EQ(warned[0]["next"], "check this machine's time source (NTP); the server is told in the beat");
    }
  }
}

// The order of the steps matters: the skew and the contact are kept before the boot id is read.
// When that read throws, only the last sync is missing, as it cannot be tied to a boot.
TEST(SupervisorFollow, AComparisonWhoseBootIdFailsHasKeptTheSkewAndTheContact) {
  struct NoBootId : halvane::test::FakePlatform {
    std::string boot_id() const override { throw halvane::OSError("no boot id here"); }
  };
  SupervisorRig rig;
  LogCapture logs;
  NoBootId platform;
  rig.client.waits = {answered(rig, 0)};
  Json last_contact;
  std::optional<halvane_agent::store::LastSync> synced;
  run_rig(rig, [&]() -> Awaitable<void> {
    // Built here rather than by the rig, because it must run on the platform that throws.
    supervisor::Supervisor supervisor(rig.config, platform, rig.store, rig.client, rig.slots, rig.options);
    const auto executor = co_await boost::asio::this_coro::executor;
    async::Task runner = async::Task::spawn(executor, "serve", [&] { return supervisor.run(); });
    while (logs.events("agent.task_failed").empty()) co_await async::sleep(0.001);
    // The skew is optional, so this says that it is known and zero, not merely unset.
    EXPECT_EQ(supervisor.skew_s(), 0.0);
    supervisor.stop();
    // The supervisor is a local of this coroutine and the runner uses it by reference, so the
    // runner must have ended before the scope does.
    co_await runner.join();
    last_contact = co_await rig.store.get("last_contact");
    synced = co_await rig.store.last_sync();
  });
  EXPECT_EQ(last_contact, "2025-03-01T09:00:00Z");
  EXPECT_FALSE(synced.has_value());
  // The comparison runs inside the long-poll's own task, so that task is the one reported as
  // failed.
  EXPECT_EQ(logs.events("agent.task_failed")[0]["task"], "follow");
}

// On a revoked token the state directory is read at once, before any pause. A different credential
// found there is taken into use, and the next wait sends 0 although 7 is still held, so that
// whatever plan the server has counts as different and is fetched.
TEST(SupervisorFollow, ARevokedWaitAdoptsACredentialStoredBesideTheServiceAndFetchesThePlanAfresh) {
  SupervisorRig rig;
  LogCapture logs;
  rig.client.waits = {failing<client::WaitAnswer>(halvane::test::revoked_token())};
  // Written before serving starts, while the client still holds its earlier token: this is the
  // state another process leaves behind when it stores a new credential.
  halvane_agent::credential::write_credential(rig.dir, halvane::test::test_credential('b'), rig.platform);
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await hold_seven_and_eight(rig);
    co_await rig.serve();
  });
  EXPECT_EQ(rig.client.calls, (Names{"wait 7", "use hv_ag_bbbbbb", "wait 0"}));
  EXPECT_TRUE(rig.sleeps.requested().empty());
  EXPECT_EQ(logs.events("agent.credential_reloaded").size(), 1u);
  // Adopting the stored credential ends the matter: the supervisor does not stay marked as
  // revoked.
  EXPECT_FALSE(rig.supervisor->revoked());
}

}  // namespace
