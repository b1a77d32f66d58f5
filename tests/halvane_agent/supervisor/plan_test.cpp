// Taking a plan: the format test, the trust rule on the way in, keeping, preparing, and every ending of the
// acknowledgement (answered, stale, invalid, refused otherwise, unanswered, answered about another plan).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/audio.h"
#include "halvane_agent/store/sqlite.h"
#include "halvane_agent/supervisor.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/supervisor_fakes.h"

namespace {

namespace async = halvane::async;
namespace client = halvane_agent::client;
namespace supervisor = halvane_agent::supervisor;
namespace store = halvane_agent::store;
using async::Awaitable;
using halvane::ErrorCode;
using halvane::json::Json;
using halvane::test::LogCapture;
using halvane::test::answering;
using halvane::test::failing;
using halvane::test::refused;
using halvane::test::run_rig;
using halvane::test::signed_answer;
using halvane::test::Step;
using halvane::test::SupervisorRig;
using halvane::test::test_plan;
using halvane::time::Instant;
using Names = std::vector<std::string>;
using Revisions = std::vector<std::int64_t>;

using halvane::test::at;

using halvane::test::answered;

// Scripts one acknowledgement answer for the given revision. The 08:00 is what the store ends up
// holding as `serving_since`, and `handover_at` is when the plan takes over. The default of 08:50
// lies before the 09:00 at which the rig sends, so a plan acknowledged with it is in force at
// once.
Step<client::AckAnswer> acked(std::int64_t revision, std::string_view handover_at = "2025-03-01T08:50:00Z") {
  return answering(client::AckAnswer{revision, at("2025-03-01T08:00:00Z"), at(handover_at)});
}

// A preparation that has every near sound, reaching as far as `cached_until`.
void prepare_ready(SupervisorRig& rig, std::optional<Instant> cached_until = at("2025-03-02T00:00:00Z")) {
  // Captured by value, because the slot is called long after this function has returned.
  rig.slots.prepare_plan =
      [cached_until](std::shared_ptr<const store::HeldPlan>) -> Awaitable<std::optional<halvane_agent::Prepared>> {
    // An empty `cached_until` inside a Prepared still means ready, only with no reach named. Not
    // ready is said by returning no Prepared at all, so the two kinds of empty must not be mixed
    // up.
    co_return halvane_agent::Prepared{cached_until};
  };
}

// What the store holds once the supervisor has stopped. It is copied out during the run, so that
// the checks after the run need no coroutine.
struct Outcome {
  // The newest plan kept, whether or not it was acknowledged. A plan can therefore stand here
  // while `acknowledged` is empty.
  std::optional<store::HeldPlan> latest;
  std::vector<store::HeldPlan> acknowledged;
  // The note of an acknowledgement sent and not yet settled, an object with `revision` and
  // `sent_at`. It reads as null both when it was cleared and when none was ever written.
  Json ack_pending;
  Json serving_since;
  Json cached_until;
};

// Must be awaited inside `run_rig`, after `serve()` has returned. Read any earlier, the values
// would show a step half done.
Awaitable<Outcome> outcome_of(SupervisorRig& rig) {
  Outcome o;
  o.latest = co_await rig.store.latest_plan();
  o.acknowledged = co_await rig.store.acknowledged_plans();
  o.ack_pending = co_await rig.store.get("ack_pending");
  o.serving_since = co_await rig.store.get("serving_since");
  o.cached_until = co_await rig.store.get("cached_until");
  co_return o;
}

// The answer to revision 5's acknowledgement (handing over at 08:50, serving since 08:00) is recorded, and the
// note cleared.
void expect_five_recorded(const Outcome& o) {
  // ASSERT leaves only this helper and not the test that called it. It is here so that
  // `acknowledged[0]` is never read from an empty list.
  ASSERT_EQ(o.acknowledged.size(), 1u);
  EXPECT_EQ(o.acknowledged[0].revision, 5);
  EXPECT_TRUE(o.acknowledged[0].confirmed);
  EXPECT_EQ(o.acknowledged[0].handover_at, at("2025-03-01T08:50:00Z"));
  EXPECT_TRUE(o.ack_pending.is_null());
  EXPECT_EQ(o.serving_since, "2025-03-01T08:00:00Z");
}

// Keeps the order in which the store lists the plans. The tests compare it exactly, for instance
// {4, 5} with the newer plan last.
Revisions acknowledged_revisions(const Outcome& o) {
  Revisions revisions;
  for (const auto& plan : o.acknowledged) revisions.push_back(plan.revision);
  return revisions;
}

// A format is read when it is an integer no greater than 2, so 0 and -1 pass as well. Anything of
// another JSON type is refused even where its value looks right, such as the text "2" or true.
TEST(SupervisorPlan, OnlyAFormatUpToTwoIsRead) {
  struct Case {
    const char* name;
    // No value takes the key out of the plan, whereas `Json(nullptr)` leaves the key there holding
    // null. Both must be refused, so the table has a row for each.
    std::optional<Json> format;  // none: no format key
    bool read;
  };
  const Case cases[] = {{"1", Json(1), true},
                        {"2", Json(2), true},
                        {"0", Json(0), true},
                        {"-1", Json(-1), true},
                        {"3", Json(3), false},
                        {"text", Json("2"), false},
                        {"2.5", Json(2.5), false},
                        {"null", Json(nullptr), false},
                        {"absent", std::nullopt, false},
                        {"true", Json(true), false},
                        {"huge", halvane::json::big_integer("99999999999999999999"), false}};
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    Json plan = test_plan(5);
    // The format is changed before `signed_answer` signs the plan. Changed afterwards, the plan
    // would fail the trust rule and the format test would not be what is measured.
    if (c.format) {
      plan["format"] = *c.format;
    } else {
      plan.erase("format");
    }
    // Only one wait is scripted, yet two are expected below. The second one is recorded when the
    // supervisor comes back to the long-poll, and the number it carries is the revision the
    // supervisor now counts as known.
    rig.client.waits = {answered(rig, 5)};
    rig.client.plans = {answering(signed_answer(5, plan))};
    Outcome o;
    run_rig(rig, [&]() -> Awaitable<void> {
      co_await rig.serve();
      o = co_await outcome_of(rig);
    });
    EXPECT_EQ(rig.client.waited_with(), (Revisions{0, 5})) << c.name;  // either way not asked for again
    const auto unknown = logs.events("agent.plan_format_unknown");
    if (c.read) {
      EXPECT_TRUE(o.latest.has_value()) << c.name;
      EXPECT_TRUE(unknown.empty()) << c.name;
      EXPECT_EQ(rig.supervisor->plan_refused(), std::nullopt) << c.name;
      continue;
    }
    EXPECT_FALSE(o.latest.has_value()) << c.name;
    ASSERT_EQ(unknown.size(), 1u) << c.name;
    EXPECT_EQ(unknown[0]["level"], "error");
    EXPECT_EQ(unknown[0]["revision"], 5);
    // The conversion to std::string makes this compare text. Two `const char*` would be compared
    // by address. What the log shows for the huge number is left unchecked.
    if (c.name != std::string("huge")) {
      // An absent format is logged as null, the same as one given as null.
      EXPECT_EQ(unknown[0]["format"], c.format.value_or(nullptr)) << c.name;
    }
    EXPECT_EQ(unknown[0]["next"], "install a newer hub; the plan is not acknowledged, so the server fires");
    // The refusal stays readable after the run as the pair of revision and reason, here 5 and
    // "format".
    EXPECT_EQ(rig.supervisor->plan_refused(), std::make_pair(std::int64_t{5}, std::string("format")));
  }
}

// Both rows refuse revision 5 and then offer a trusted revision 10. The first fails on its
// signature alone, the second is properly signed but lower than the 9 already held.
TEST(SupervisorPlan, AnUntrustedPlanIsNotKeptAndTheNextTrustedOneClearsTheRefusal) {
  struct Case {
    const char* name;
    client::PlanAnswer refused_answer;
    bool hold_nine;
    std::string reason;
  };
  // Only the signature is touched. The digest still fits the plan, so the refusal has to come from
  // the signature test.
  client::PlanAnswer unsigned_answer = signed_answer(5, test_plan(5));
  unsigned_answer.signature = "";
  const Case cases[] = {
      {"bad signature", unsigned_answer, false, "signature"},
      {"older than the plan held", signed_answer(5, test_plan(5, "2025-03-01", "2025-03-01T10:00:00Z")), true,
       "older_than_held"},
  };
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    // One entry for each call of the preparation, holding what `plan_refused()` said at that
    // moment. This is how the test sees whether the refusal was cleared before the preparation or
    // after it.
    std::vector<std::optional<std::pair<std::int64_t, std::string>>> refusal_when_prepared;
    rig.slots.prepare_plan =
        [&](std::shared_ptr<const store::HeldPlan>) -> Awaitable<std::optional<halvane_agent::Prepared>> {
      refusal_when_prepared.push_back(rig.supervisor->plan_refused());
      co_return std::nullopt;
    };
    rig.client.waits = {answered(rig, 5), answered(rig, 10)};
    rig.client.plans = {answering(c.refused_answer), answering(signed_answer(10, test_plan(10, "2025-03-02")))};
    std::optional<std::pair<std::int64_t, std::string>> refusal_after_first;
    Outcome o;
    run_rig(rig, [&]() -> Awaitable<void> {
      // Revision 9 is saved but not acknowledged. That is why the first wait still says 0 in this
      // row: the revision known at the start comes from the plan acknowledged, not from the newest
      // one kept.
      if (c.hold_nine) co_await rig.store.save_plan(9, test_plan(9), at("2025-03-01T08:00:00Z"));
      co_await rig.serve();
      o = co_await outcome_of(rig);
    });
    const auto said = logs.events("hub.schedule_refused");
    ASSERT_EQ(said.size(), 1u) << c.name;
    EXPECT_EQ(said[0]["revision"], 5);
    EXPECT_EQ(said[0]["reason"], c.reason);
    EXPECT_EQ(said[0]["level"], "error");
    EXPECT_EQ(said[0]["next"],
              "not kept and not acknowledged, so the server fires; the plan held before goes on governing, and the "
              "beat reports AGENT_PLAN_REFUSED");
    // The refused revision is not asked for again; the trusted one clears the refusal before it is prepared
    // (and, its sounds not held yet, is asked for again).
    EXPECT_EQ(rig.client.waited_with(), (Revisions{0, 5, 5})) << c.name;
    // A single entry without a value proves two things: the refused revision 5 never reached the
    // preparation, and the refusal was already gone when 10 did.
    EXPECT_EQ(refusal_when_prepared, (std::vector<std::optional<std::pair<std::int64_t, std::string>>>{std::nullopt}));
    ASSERT_TRUE(o.latest.has_value());
    EXPECT_EQ(o.latest->revision, 10);
  }
}

// The `prepare_plan` slot is left unset here, which is how a hub that cannot fire yet looks to the
// supervisor. It still fetches and keeps plans, but no "ack" call may appear.
TEST(SupervisorPlan, WithoutAPreparationAPlanIsKeptAsSentAndNeverAcknowledged) {
  SupervisorRig rig;
  LogCapture logs;
  Json bare = test_plan(5);
  // Without an `entries` key the plan must still be taken, and the log then counts 0 entries.
  bare.erase("entries");
  const client::PlanAnswer answer = signed_answer(5, bare);
  // The second wait answers 0, which differs from the 5 known by then, so the plan is fetched a
  // second time and turns out to be revision 5 again.
  rig.client.waits = {answered(rig, 5), answered(rig, 0)};  // the same revision answered twice
  rig.client.plans = {answering(answer), answering(answer)};
  Outcome o;
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.serve();
    o = co_await outcome_of(rig);
  });
  EXPECT_EQ(rig.client.calls, (Names{"wait 0", "plan", "wait 5", "plan", "wait 5"}));
  const auto kept = logs.events("agent.plan_kept");
  // Two fetches but one event, since taking the same plan again is not news.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["entries"], 0);
  EXPECT_EQ(kept[0]["next"], "not acknowledged: this hub does not fire yet, so the server does");
  ASSERT_TRUE(o.latest.has_value());
  EXPECT_EQ(o.latest->plan, bare);  // per-answer fields included
  // Digest and signature are stored exactly as the answer gave them, beside the plan they belong
  // to.
  EXPECT_EQ(o.latest->digest, answer.digest);
  EXPECT_EQ(o.latest->signature, answer.signature);
  EXPECT_EQ(o.latest->fetched_at, at("2025-03-01T09:00:00Z"));
  EXPECT_TRUE(o.acknowledged.empty());
}

TEST(SupervisorPlan, WhatThePreparationAnswersDecidesWhatFollows) {
  // The first two both throw, and only the type of the exception tells them apart. A KeyError
  // means the plan itself cannot be read, so fetching it again would not help. Another error is
  // taken as trouble in the hub.
  enum class Prep { unreadable, fails, not_ready };
  struct Case {
    Prep prep;
    Revisions waits;
    std::vector<double> sleeps;
  };
  // The second number in `waits` shows what was decided. With 5 the revision is settled and a
  // later one is awaited; with 0 it is still open and will be answered again. Only the open cases
  // pause first, 5 s before the failed loop runs again and 60 s when the sounds are not ready.
  const Case cases[] = {
      {Prep::unreadable, {0, 5}, {}},
      {Prep::fails, {0, 0}, {5.0}},         // not met here: the loop is run again
      {Prep::not_ready, {0, 0}, {60.0}},    // asked for again at once, after the pause
  };
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    long holders = 0;
    // The references are sound because `run_rig` returns within this pass of the loop, while `c`
    // and `holders` still exist.
    rig.slots.prepare_plan =
        [&c,
         &holders](std::shared_ptr<const store::HeldPlan> held) -> Awaitable<std::optional<halvane_agent::Prepared>> {
      // The preparation is handed the only hold on the plan, so that it can free it once read.
      holders = held.use_count();
      if (c.prep == Prep::unreadable) throw halvane::KeyError("'sounds' in plan " + std::to_string(held->revision));
      if (c.prep == Prep::fails) throw halvane::RuntimeError("the cache directory is gone");
      co_return std::nullopt;
    };
    rig.client.waits = {answered(rig, 5)};
    rig.client.plans = {answering(signed_answer(5, test_plan(5)))};
    Outcome o;
    run_rig(rig, [&]() -> Awaitable<void> {
      co_await rig.serve();
      o = co_await outcome_of(rig);
    });
    EXPECT_EQ(rig.client.waited_with(), c.waits);
    EXPECT_EQ(rig.sleeps.requested(), c.sleeps);
    // Two would mean that the supervisor copied the pointer or kept one of its own. The plan would
    // then stay in memory for as long as the preparation runs, even after the preparation let go
    // of it.
    EXPECT_EQ(holders, 1);
    ASSERT_TRUE(o.latest.has_value());  // kept, unacknowledged
    EXPECT_TRUE(o.acknowledged.empty());
    EXPECT_TRUE(o.ack_pending.is_null());
    if (c.prep == Prep::unreadable) {
      const auto said = logs.events("agent.plan_unreadable");
      ASSERT_EQ(said.size(), 1u);
      // The log joins the name of the exception type and its message, so the text thrown above
      // comes back with "KeyError: " in front.
      EXPECT_EQ(said[0]["error"], "KeyError: 'sounds' in plan 5");
      EXPECT_EQ(said[0]["next"], "not acknowledged; the plan before governs until a later revision");
    }
    if (c.prep == Prep::fails) {
      EXPECT_EQ(logs.events("agent.task_failed").size(), 1u);
    }
    if (c.prep == Prep::not_ready) {
      const auto said = logs.events("agent.plan_not_ready");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0]["retry_in_s"], 60.0);
    }
  }
}

// The order matters if the hub stops midway: a note written before the call leaves tells the next
// start that an acknowledgement may have reached the server. Run twice, with and without a reach
// named by the preparation.
TEST(SupervisorPlan, AnAnsweredAcknowledgementIsNotedBeforeItLeavesAndRecordedAfter) {
  for (const bool reach_named : {true, false}) {
    SupervisorRig rig;
    LogCapture logs;
    prepare_ready(rig, reach_named ? std::optional<Instant>(at("2025-03-02T00:00:00Z")) : std::nullopt);
    int told = 0;
    // Counts how often the supervisor reports that the acknowledged plans have changed.
    rig.slots.plan_acknowledged = [&] { ++told; };
    Json pending_while_sent;
    rig.client.waits = {answered(rig, 5)};
    rig.client.plans = {answering(signed_answer(5, test_plan(5, "2025-03-02")))};
    // The scripted call runs while the acknowledgement is under way, so what it reads from the
    // store is what a stop at this moment would leave behind.
    rig.client.acks = {[&]() -> Awaitable<client::AckAnswer> {
      pending_while_sent = co_await rig.store.get("ack_pending");
      co_return client::AckAnswer{5, at("2025-03-01T08:00:00Z"), at("2025-03-01T08:50:00Z")};
    }};
    Outcome o;
    run_rig(rig, [&]() -> Awaitable<void> {
      // An earlier plan, long handed over: pruned once 5 is in force.
      co_await rig.store.save_plan(4, test_plan(4), at("2025-03-01T06:00:00Z"));
      // Revision 4 took over at 07:00 and revision 5 does at 08:50, both before the 09:00 of this
      // run. With 5 already in force 4 has no use left, hence the single plan that
      // `expect_five_recorded` asks for.
      co_await rig.store.acknowledge(4, at("2025-03-01T07:00:00Z"));
      // An earlier reach, so that the run without a named one can show that the stored value is
      // left alone and not overwritten with null.
      co_await rig.store.set("cached_until", "2025-02-28T00:00:00Z");
      co_await rig.serve();
      o = co_await outcome_of(rig);
    });
    // The first wait says 4 because that plan was acknowledged before the start. A reach that is
    // not named goes to the server as null.
    EXPECT_EQ(rig.client.calls,
              (Names{"wait 4", "plan", reach_named ? "ack 5 2025-03-02T00:00:00Z" : "ack 5 null", "wait 5"}));
    EXPECT_EQ(pending_while_sent, (Json{{"revision", 5}, {"sent_at", "2025-03-01T09:00:00Z"}}));
    expect_five_recorded(o);
    EXPECT_EQ(o.cached_until, reach_named ? "2025-03-02T00:00:00Z" : "2025-02-28T00:00:00Z");
    EXPECT_EQ(told, 1);
    const auto said = logs.events("agent.plan_acknowledged");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["revision"], 5);
    EXPECT_EQ(said[0]["handover_at"], "2025-03-01T08:50:00Z");
  }
}

// The server's answer counts even when the store cannot take it. The supervisor hands the plan
// over through `acknowledged_in_memory` so it can govern at once, goes on trying to record it, and
// then reports an empty list to say that the store has it.
TEST(SupervisorPlan, AnAnsweredAcknowledgementTheStoreRefusesGovernsFromMemoryUntilItsRecordLands) {
  SupervisorRig rig;
  LogCapture logs;
  prepare_ready(rig);
  // Another writer takes the store as the acknowledgement leaves: its record is refused once the busy wait is
  // over, and the store takes writes again as soon as the supervisor holds the answer in memory.
  std::optional<store::sqlite::Connection> other;
  std::vector<Revisions> held_in_memory;
  std::vector<std::string> told;
  rig.slots.plan_acknowledged = [&] { told.push_back("acknowledged"); };
  rig.slots.acknowledged_in_memory = [&](halvane_agent::AcknowledgedInMemory in_memory) {
    EXPECT_TRUE(in_memory.withdrawn.empty());
    const std::vector<store::HeldPlan>& plans = in_memory.plans;
    Revisions held;
    for (const auto& plan : plans) {
      held.push_back(plan.revision);
      EXPECT_TRUE(plan.confirmed);
      EXPECT_EQ(plan.handover_at, at("2025-03-01T08:50:00Z"));
      EXPECT_TRUE(plan.digest.has_value());
    }
    held_in_memory.push_back(held);
    told.push_back("in memory");
    // True only for the first report. The second comes with no plans and after `other` was reset,
    // so nothing is rolled back twice.
    if (!plans.empty() && other) {
      other->exec("ROLLBACK");
      other.reset();
    }
  };
  rig.client.waits = {answered(rig, 5)};
  rig.client.plans = {answering(signed_answer(5, test_plan(5)))};
  // The lock is taken only now because the plan and the pending note have to be written first.
  // BEGIN IMMEDIATE claims SQLite's single write lock at once, so the next write by the supervisor
  // waits and is then refused.
  rig.client.acks = {halvane::test::answering_after(
      [&] {
        other.emplace(store::sqlite::Connection::open((rig.dir / store::STORE_FILE).string()));
        other->exec("BEGIN IMMEDIATE");
      },
      client::AckAnswer{5, at("2025-03-01T08:00:00Z"), at("2025-03-01T08:50:00Z")})};
  Outcome o;
  run_rig(rig, [&]() -> Awaitable<void> {
    // The client going idle is not enough to end on, as the record may land after the long-poll
    // has resumed. The second in-memory report marks that landing.
    co_await rig.serve([&] { return rig.client.idle.is_set() && held_in_memory.size() == 2; });
    o = co_await outcome_of(rig);
  });
  EXPECT_EQ(held_in_memory, (std::vector<Revisions>{{5}, {}}));
  // `plan_acknowledged` is told twice, once when the plan governs from memory and once when the
  // record lands. Each time the in-memory report comes first, so a listener that reads both finds
  // them in step.
  EXPECT_EQ(told, (std::vector<std::string>{"in memory", "acknowledged", "in memory", "acknowledged"}));
  EXPECT_EQ(rig.client.waited_with(), (Revisions{0, 5}));  // taken: not asked for again
  const auto unrecorded = logs.events("agent.plan_ack_unrecorded");
  ASSERT_EQ(unrecorded.size(), 1u);
  EXPECT_EQ(unrecorded[0]["level"], "error");
  EXPECT_EQ(unrecorded[0]["revision"], 5);
  EXPECT_EQ(logs.events("agent.plan_ack_recorded").size(), 1u);
  // Logged once although the slot was told twice, because the server answered only once.
  EXPECT_EQ(logs.events("agent.plan_acknowledged").size(), 1u);
  EXPECT_TRUE(logs.events("agent.task_failed").empty());
  expect_five_recorded(o);
}

TEST(SupervisorPlan, ASoundTrickledPastItsDownloadLimitHoldsUpNeitherTheLongPollNorANewerRevision) {
  SupervisorRig rig;
  LogCapture logs;
  halvane::test::FakeAgentServer server;
  rig.config.server = server.url();
  // Each revision's one moment needs one sound. Over a link of 20 bytes/s each download has 1 s for its answer to
  // begin and under a second for its body: revision 5's sound, a byte every 0.3 s, would take five.
  const auto sounding = [&](std::int64_t revision, const std::string& ref) {
    // "ID3 sound of slow" is 17 bytes. At 20 bytes/s that allows 17 / 20 = 0.85 s for the body,
    // while a byte every 0.3 s needs about 5.1 s. The 18 bytes for "brisk" are allowed 0.9 s and
    // come without delay.
    const std::string body = "ID3 sound of " + ref;
    Json plan = test_plan(revision);
    // The first entry is turned into an announcement that is not skipped, so that the plan really
    // needs the sound named in `audio_ref`.
    plan["entries"][0]["action"] = "announce";
    plan["entries"][0]["skip"] = nullptr;
    plan["entries"][0]["audio_ref"] = ref;
    // Hash and size are taken from the very body the server will send. A download of "brisk"
    // therefore matches its plan, and only the slow delivery can make "slow" fail.
    plan["audio"] = Json::array({{{"ref", ref},
                                  {"sha256", halvane::hash::sha256_hex(body)},
                                  {"bytes", body.size()},
                                  {"url", server.url() + "/media/" + ref + ".mp3?sig=1"}}});
    server.on("GET", "/media/" + ref + ".mp3",
              halvane::test::Answer::text(200, body, "audio/mpeg").trickled(ref == "slow" ? 0.3 : 0.0));
    return signed_answer(revision, plan);
  };
  rig.client.waits = {answered(rig, 5), answered(rig, 6)};
  rig.client.plans = {answering(sounding(5, "slow")), answering(sounding(6, "brisk"))};
  rig.client.acks = {acked(6)};
  Outcome o;
  run_rig(rig, [&]() -> Awaitable<void> {
    // A real cache takes the place of `prepare_ready`. The slot refers to this local object, so
    // `serve()` has to finish before the cache is closed.
    halvane_agent::audio::AudioCache cache(rig.config, rig.platform, rig.store, nullptr, &rig.clock,
                                           {.connect_s = 5.0, .wait_s = 1.0, .link_bytes_per_s = 20.0});
    rig.slots.prepare_plan = [&cache](std::shared_ptr<const store::HeldPlan> plan) {
      return cache.prepare(std::move(plan));
    };
    co_await rig.serve();
    co_await cache.aclose();
    o = co_await outcome_of(rig);
  });
  // Revision 5 is not acknowledged; the long-poll goes on and revision 6 is taken.
  EXPECT_EQ(rig.client.calls, (Names{"wait 0", "plan", "wait 0", "plan", "ack 6 2025-03-01T12:00:00Z", "wait 6"}));
  EXPECT_EQ(acknowledged_revisions(o), Revisions{6});
  const auto not_ready = logs.events("agent.plan_not_ready");
  ASSERT_EQ(not_ready.size(), 1u);
  EXPECT_EQ(not_ready[0]["revision"], 5);
}

TEST(SupervisorPlan, AnAcknowledgementAnsweredBeforeAStopIsNotSentAgainAtTheNextStart) {
  SupervisorRig rig;
  prepare_ready(rig);
  rig.client.waits = {answered(rig, 1)};
  rig.client.plans = {answering(signed_answer(1, test_plan(1)))};
  rig.client.acks = {acked(1)};
  // Stands for the client of the next start. It has no plan or acknowledgement scripted, since
  // neither may be asked for.
  halvane::test::ScriptedClient restarted(halvane::test::test_credential('a', rig.clock.now()));
  restarted.waits = {answered(rig, 1)};
  // The note as a stop between the answer and its clearing would leave it.
  const Json note = {{"revision", 1}, {"sent_at", "2025-03-01T09:00:00Z"}};
  Outcome first;
  Outcome second;
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.serve();
    first = co_await outcome_of(rig);
    // Put back by hand: the first run cleared the note, and the store now holds both the recorded
    // answer and a note that says it is still awaited.
    co_await rig.store.set("ack_pending", note);
    co_await rig.serve_with(restarted);
    second = co_await outcome_of(rig);
  });
  EXPECT_EQ(rig.client.calls, (Names{"wait 0", "plan", "ack 1 2025-03-02T00:00:00Z", "wait 1"}));
  EXPECT_TRUE(first.ack_pending.is_null());
  // The first wait already says 1, and the answer 1 brings nothing new, so neither "plan" nor
  // "ack" follows. The leftover note is simply cleared, because revision 1 is recorded as
  // confirmed.
  EXPECT_EQ(restarted.calls, (Names{"wait 1", "wait 1"}));
  EXPECT_TRUE(second.ack_pending.is_null());
  ASSERT_EQ(acknowledged_revisions(second), Revisions{1});
  EXPECT_TRUE(second.acknowledged[0].confirmed);
  EXPECT_EQ(second.acknowledged, first.acknowledged);  // nothing acknowledged again, nothing moved
}

// Revision 5 is refused as stale twice and then answered, after which revision 6 is refused as
// stale once. Each refusal clears the note, pauses and starts over from the long-poll.
TEST(SupervisorPlan, StaleAcknowledgementsAreSentAgainAfterAGrowingPause) {
  SupervisorRig rig;
  LogCapture logs;
  prepare_ready(rig);
  const auto stale = failing<client::AckAnswer>(refused(409, ErrorCode::AGENT_PLAN_STALE));
  rig.client.waits = {answered(rig, 5), answered(rig, 5), answered(rig, 5), answered(rig, 6)};
  rig.client.plans = {answering(signed_answer(5, test_plan(5))), answering(signed_answer(5, test_plan(5))),
                      answering(signed_answer(5, test_plan(5))), answering(signed_answer(6, test_plan(6)))};
  rig.client.acks = {stale, stale, acked(5), stale};
  Outcome o;
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.serve();
    o = co_await outcome_of(rig);
  });
  // After a stale refusal the wait says 0, which makes the server answer at once with its current
  // plan. The last 0 shows this holds even though 5 is acknowledged and governing.
  EXPECT_EQ(rig.client.waited_with(), (Revisions{0, 0, 0, 5, 0}));
  const auto slept = rig.sleeps.requested();
  ASSERT_EQ(slept.size(), 3u);
  // The bounds are a quarter either way around the expected pause: 1 s gives 0.75 to 1.25, and 2 s
  // gives 1.5 to 2.5. The pause varies within them, so an exact value cannot be tested.
  EXPECT_GE(slept[0], 0.75);
  EXPECT_LE(slept[0], 1.25);
  EXPECT_GE(slept[1], 1.5);  // a second in a row waits longer
  EXPECT_LE(slept[1], 2.5);
  EXPECT_GE(slept[2], 0.75);  // an answered acknowledgement starts the pacing again
  EXPECT_LE(slept[2], 1.25);
  EXPECT_TRUE(o.ack_pending.is_null());
  EXPECT_EQ(acknowledged_revisions(o), Revisions{5});
  const auto said = logs.events("agent.plan_ack_stale");
  ASSERT_EQ(said.size(), 3u);
  EXPECT_TRUE(said[0]["reason"].is_null());
  // The log must carry a whole number of seconds, although the pause itself is a double.
  EXPECT_TRUE(said[0]["retry_in_s"].is_number_integer());
  EXPECT_EQ(said[0]["next"],
            "the plan is fetched again and that revision acknowledged; the plan acknowledged before goes on governing");
}

TEST(SupervisorPlan, AnInvalidAcknowledgementIsNotSentAgainAndOtherRefusalsPause) {
  struct Case {
    int status;
    ErrorCode code;
    Revisions waits;
    std::vector<double> sleeps;
  };
  // The second row has status 409, like a stale refusal, but another error code, and it is not
  // treated as stale. The code decides, not the status. An invalid report would be refused again
  // unchanged, so 5 counts as settled; the other refusal is tried again after 300 s.
  const Case cases[] = {{422, ErrorCode::AGENT_REPORT_INVALID, {0, 5}, {}},
                        {409, ErrorCode::VALIDATION_FAILED, {0, 0}, {300.0}}};
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    prepare_ready(rig);
    rig.client.waits = {answered(rig, 5)};
    rig.client.plans = {answering(signed_answer(5, test_plan(5)))};
    rig.client.acks = {failing<client::AckAnswer>(refused(c.status, c.code, {{"field", "cached_until"}}))};
    Outcome o;
    run_rig(rig, [&]() -> Awaitable<void> {
      co_await rig.serve();
      o = co_await outcome_of(rig);
    });
    EXPECT_EQ(rig.client.waited_with(), c.waits) << c.status;
    EXPECT_EQ(rig.sleeps.requested(), c.sleeps) << c.status;
    EXPECT_TRUE(o.ack_pending.is_null());
    // Unlike an unanswered call, a refusal is a clear no, so the plan is not held in either row.
    EXPECT_TRUE(o.acknowledged.empty());
    if (c.status == 422) {
      const auto said = logs.events("agent.plan_ack_refused");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0]["level"], "error");
      EXPECT_EQ(said[0]["field"], "cached_until");
      EXPECT_EQ(said[0]["error"], "the server refused the call (422)");
    } else {
      EXPECT_EQ(logs.events("agent.refused").size(), 1u);
    }
  }
}

// With no answer the hub cannot know whether the server has already handed over. It therefore
// holds the plan as acknowledged but unconfirmed and keeps the note, so that the same
// acknowledgement is sent again. The outcome of that second sending confirms the hold or takes it
// back.
TEST(SupervisorPlan, AnUnansweredAcknowledgementHoldsThePlanUntilTheServerAnswers) {
  // stale_unwithdrawn: refused as stale while the store cannot take the withdrawal, then sent a third time and left
  // unanswered before the store takes writes again.
  enum class Then { nothing, stale, invalid, answered, stale_unwithdrawn };
  struct Case {
    const char* name;
    bool serving;  // an acknowledgement was answered before
    Then then;     // what the acknowledgement sent again meets
    // The handover the hub assumed for itself, expected at the end. No value means that no
    // unconfirmed hold is left by then, because it was either confirmed or withdrawn.
    std::optional<std::string> unconfirmed_handover;
    Revisions acknowledged;
    // 1 for the hold itself, and 2 when a later answer confirms it or takes it back.
    int told;
    std::size_t unreachable = 1;
  };
  // The acknowledgement is first sent at 09:00. With no plan serving before, 5 takes over at that
  // moment; with 4 serving, it takes over a minute later, at 09:01, and 4 stays listed beside it.
  const Case cases[] = {
      {"first plan", false, Then::nothing, "2025-03-01T09:00:00Z", {5}, 1},
      {"later plan", true, Then::nothing, "2025-03-01T09:01:00Z", {4, 5}, 1},
      // Refused when sent again: the unconfirmed acknowledgement is taken back, so 4 governs again.
      {"then stale", true, Then::stale, std::nullopt, {4}, 2},
      {"then invalid", true, Then::invalid, std::nullopt, {4}, 2},
      {"then answered", true, Then::answered, std::nullopt, {4, 5}, 2},
      // Held again: the withdrawal that waited for the store is dropped, never written over the new hold.
      {"then stale, unwithdrawn, then unanswered", true, Then::stale_unwithdrawn, "2025-03-01T09:01:00Z", {4, 5}, 1, 2},
  };
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    prepare_ready(rig);
    int told = 0;
    rig.slots.plan_acknowledged = [&] { ++told; };
    rig.client.waits = {answered(rig, 5), answered(rig, 5)};
    rig.client.plans = {answering(signed_answer(5, test_plan(5))), answering(signed_answer(5, test_plan(5)))};
    // The first sending goes unanswered in every row. What is pushed after it is met by the second
    // sending.
    rig.client.acks = {failing<client::AckAnswer>(halvane::test::unreachable())};
    if (c.then == Then::stale)
      rig.client.acks.push_back(failing<client::AckAnswer>(refused(409, ErrorCode::AGENT_PLAN_STALE)));
    if (c.then == Then::invalid) {
      rig.client.acks.push_back(failing<client::AckAnswer>(refused(422, ErrorCode::AGENT_REPORT_INVALID)));
    }
    if (c.then == Then::answered) rig.client.acks.push_back(acked(5, "2025-03-01T09:01:30Z"));
    // Without a second wait the supervisor never gets to send again, so the row ends with the
    // first hold still standing.
    if (c.then == Then::nothing) rig.client.waits.pop_back();
    // The store refuses every withdrawal from the stale refusal until the wait after the third sending.
    std::optional<store::sqlite::Connection> other;
    if (c.then == Then::stale_unwithdrawn) {
      // The trigger aborts just those updates that set `ack_order` to null, which is how a
      // withdrawal is written. Other writes, such as the plan and the note, still go through,
      // which a lock on the whole store would not allow.
      rig.client.acks.push_back([&]() -> Awaitable<client::AckAnswer> {
        other.emplace(store::sqlite::Connection::open((rig.dir / store::STORE_FILE).string()));
        other->exec(
            "CREATE TRIGGER refuse_withdrawal BEFORE UPDATE OF ack_order ON plan "
            "WHEN NEW.ack_order IS NULL BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        throw refused(409, ErrorCode::AGENT_PLAN_STALE);
      });
      rig.client.acks.push_back(failing<client::AckAnswer>(halvane::test::unreachable()));
      rig.client.waits.push_back(answered(rig, 5));
      rig.client.plans.push_back(answering(signed_answer(5, test_plan(5))));
      // This wait answers revision 0, so no plan is fetched after it. It gives the supervisor a
      // moment in which the store would accept the old withdrawal, and the hold on 5 has to
      // survive that moment.
      rig.client.waits.push_back(halvane::test::answering_after([&] { other->exec("DROP TRIGGER refuse_withdrawal"); },
                                                                halvane::test::wait_answer(0, rig.clock.now())));
    }
    Outcome o;
    run_rig(rig, [&]() -> Awaitable<void> {
      // The state an answered acknowledgement of revision 4 would have left: the plan in force
      // since 08:30 and `serving_since` set.
      if (c.serving) {
        co_await rig.store.save_plan(4, test_plan(4), at("2025-03-01T08:00:00Z"));
        co_await rig.store.acknowledge(4, at("2025-03-01T08:30:00Z"));
        co_await rig.store.set("serving_since", "2025-02-01T00:00:00Z");
      }
      co_await rig.serve();
      o = co_await outcome_of(rig);
    });
    EXPECT_EQ(acknowledged_revisions(o), c.acknowledged) << c.name;
    EXPECT_EQ(told, c.told) << c.name;
    const auto unconfirmed = logs.events("agent.plan_ack_unconfirmed");
    // Once in every row, also in the last one, where the plan goes unanswered twice.
    ASSERT_EQ(unconfirmed.size(), 1u) << c.name;
    EXPECT_EQ(logs.events("agent.server_unreachable").size(), c.unreachable) << c.name;
    if (c.unconfirmed_handover) {
      EXPECT_FALSE(o.acknowledged.back().confirmed) << c.name;
      EXPECT_EQ(o.acknowledged.back().handover_at, at(*c.unconfirmed_handover)) << c.name;
      EXPECT_EQ(unconfirmed[0]["handover_at"], *c.unconfirmed_handover);
      // Still pending: sent again with the next plan step.
      ASSERT_TRUE(o.ack_pending.is_object()) << c.name;
      EXPECT_EQ(o.ack_pending["revision"], 5);
      if (c.then == Then::nothing) {
        EXPECT_EQ(o.ack_pending["sent_at"], "2025-03-01T09:00:00Z");
        // The unconfirmed 5 is not given as known. The wait goes back to 4, or to 0 where nothing
        // was acknowledged before, so that the server offers 5 again and the acknowledgement can
        // be repeated.
        EXPECT_EQ(rig.client.waited_with().back(), c.serving ? 4 : 0);  // the revision known is unchanged
      }
    } else {
      EXPECT_TRUE(o.ack_pending.is_null()) << c.name;
    }
    if (c.then == Then::answered) {
      EXPECT_TRUE(o.acknowledged.back().confirmed);
      // The server's 09:01:30 replaces the 09:01 the hub had assumed.
      EXPECT_EQ(o.acknowledged.back().handover_at, at("2025-03-01T09:01:30Z"));
    }
  }
}

TEST(SupervisorPlan, AnAnswerAboutAPlanThisHubDoesNotHoldCountsAsNoAnswer) {
  SupervisorRig rig;
  LogCapture logs;
  prepare_ready(rig);
  rig.client.waits = {answered(rig, 5)};
  rig.client.plans = {answering(signed_answer(5, test_plan(5)))};
  // The call itself succeeds, but its answer names revision 99. Recording it would acknowledge a
  // plan the store does not have.
  rig.client.acks = {acked(99)};
  Outcome o;
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.serve();
    o = co_await outcome_of(rig);
  });
  EXPECT_EQ(acknowledged_revisions(o), Revisions{5});
  EXPECT_FALSE(o.acknowledged[0].confirmed);
  // The note stays for revision 5, just as if the server had been out of reach, so the
  // acknowledgement is sent again.
  EXPECT_EQ(o.ack_pending, (Json{{"revision", 5}, {"sent_at", "2025-03-01T09:00:00Z"}}));
  const auto said = logs.events("agent.server_unreachable");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["error"], "the acknowledgement was answered for plan revision 99, which this hub does not hold");
  // The odd answer must be handled within the plan step, not thrown out of it to fail the whole
  // loop.
  EXPECT_TRUE(logs.events("agent.task_failed").empty());
  EXPECT_EQ(rig.client.waited_with(), (Revisions{0, 0}));
}

}  // namespace
