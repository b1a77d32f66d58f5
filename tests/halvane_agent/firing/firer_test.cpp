// The firer over a real store on a fake clock, with fake players: which moments a pass decides and how (due,
// early, late within the window, passed, too old, an untrusted clock, plans listing moments out of time order),
// skips and do-not-disturb, a moment's outcome, recovery of plays a restart cut off, the ending of a run while
// plays are under way, and the reading of the plans (when, and where what it read is freed).
#include "halvane_agent/firing/firer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "halvane/error_types.h"
#include "halvane_agent/media_server.h"
#include "halvane_agent/pacing.h"
#include "support/async_test.h"
#include "support/beside_the_moment.h"
#include "support/fake_clock.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/speaker_entry.h"
#include "support/statement_threads.h"
#include "support/test_addresses.h"
#include "support/virtual_time.h"

namespace halvane_agent::firing {
namespace {

using halvane::test::OWN_ADDRESS;
using halvane::test::RECORD_ADDRESSES;

namespace async = halvane::async;
namespace delivery = halvane::delivery;
using async::Awaitable;
using halvane::json::Json;
using halvane::time::Instant;
using halvane::time::parse_instant;
using halvane::time::Uuid;

const std::string RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
const std::string RULE2 = "7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b";
const std::string SPEAKER_A = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string SPEAKER_B = "0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01";
const std::string SHA = std::string(64, 'a');
const Instant FIRE = parse_instant("2026-03-01T07:00:00Z");

Instant at(double seconds_after_fire) {
  return FIRE + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds_after_fire));
}

Json speaker(const std::string& id, const std::string& address = RECORD_ADDRESSES.at(5)) {
  return halvane::test::speaker_entry(id, "cast", "Kitchen", address, "cast-1");
}

// An announcement of RULE at FIRE on speaker A with the held sound, changed by `with`.
Json entry(Json with = Json::object()) {
  Json made{{"rule_id", RULE},      {"fire_at", "2026-03-01T08:00:00+01:00"},
            {"action", "announce"}, {"speaker_ids", {SPEAKER_A}},
            {"audio_ref", "a1"},    {"skip", nullptr},
            {"duration_s", 3.5}};
  for (auto& [key, value] : with.items()) made[key] = value;
  return made;
}

Json plan(std::vector<Json> entries, Json dnd_until = nullptr) {
  Json made = Json::object();
  made["revision"] = 1;
  made["home"] = {{"dnd_until", dnd_until}};
  made["entries"] = Json::array();
  for (auto& item : entries) made["entries"].push_back(std::move(item));
  made["speakers"] = Json::array({speaker(SPEAKER_A), speaker(SPEAKER_B, RECORD_ADDRESSES.at(6))});
  made["audio"] = Json::array({Json{{"ref", "a1"}, {"sha256", SHA}}});
  return made;
}

// A store, a firer and its fakes around one test body.
struct Rig {
  halvane::test::TempDir dir;
  halvane::test::FakeClock clock{FIRE};
  config::AgentConfig config;
  store::Store store;
  std::unique_ptr<Speakers> speakers;
  std::unique_ptr<Refinds> refinds;
  std::unique_ptr<Firer> firer;
  bool trusted = true;
  bool hang = false;                       // plays wait until cancelled
  std::optional<std::string> unavailable;  // the media server's refusal
  std::vector<std::string> played;         // speaker ids, in the order their plays began
  std::vector<std::optional<int>> volumes;  // each play's volume, in the same order
  std::vector<double> timeouts;
  std::optional<delivery::Refind> looked;  // what every play's re-find learnt
  std::optional<Press> press;
  MemoryReturn* memory_return = nullptr;
  std::function<void(const std::vector<store::HeldPlan>&)> freeing_read;
  std::function<void()> playing;                   // called as each play begins
  std::function<void()> making_url;                // called as the sound's address is made, on its worker
  async::Sleep sleep;                              // the pause between passes; the loop's own when empty
  // Of the threads that made the sound's address: moments due together make theirs on workers at once.
  std::mutex url_mutex;
  std::vector<halvane::test::Weight> url_weights;

  Awaitable<void> open(bool hold_sound = true) {
    store = co_await store::Store::open(dir.path() / "agent.sqlite3");
    if (hold_sound) co_await store.put_audio(SHA, dir.path() / "a.mp3", 10, FIRE);
    speakers = std::make_unique<Speakers>();
    refinds = std::make_unique<Refinds>(store);
    FirerOptions options;
    options.clock = &clock;
    options.clock_trusted = [this] { return trusted; };
    options.play = [this](delivery::PlayRequest request) -> Awaitable<PlayAnswer> {
      if (playing) playing();
      const delivery::SpeakerTarget target = request.target;
      played.push_back(target.id.text());
      volumes.push_back(request.volume);
      timeouts.push_back(request.timeout_s);
      if (hang) {
        async::Event never;
        co_await never.wait();
      }
      co_return PlayAnswer{delivery::PlayResult{.speaker_id = target.id, .ok = target.name != "broken"}, looked};
    };
    if (press) options.press = *press;
    options.memory_return = memory_return;
    options.sleep = sleep;
    options.freeing_read = freeing_read;
    auto url_for = [this](const std::string& sha256, const std::filesystem::path&,
                          const std::vector<std::optional<std::string>>&) -> std::string {
      {
        const std::lock_guard lock(url_mutex);
        url_weights.push_back(halvane::test::this_threads_weight());
      }
      if (making_url) making_url();
      if (unavailable) throw media_server::MediaUnavailableError(*unavailable);
      return std::string("http://") + OWN_ADDRESS + ":8080/m/" + sha256 + ".mp3";
    };
    config.airplay = true;
    firer = std::make_unique<Firer>(config, store, url_for, *speakers, *refinds, std::move(options));
  }

  Awaitable<void> hold(Json document, std::int64_t revision = 1) {
    co_await store.save_plan(revision, std::move(document), FIRE - std::chrono::hours(5));
    co_await store.acknowledge(revision, FIRE - std::chrono::hours(4));
    firer->plans_changed();
  }

  // Holds `document`, makes one pass at the clock's instant and waits for the plays it began: RULE's row after.
  Awaitable<std::optional<store::JournalRow>> pass_over(Json document) {
    co_await hold(std::move(document));
    co_await firer->tick();
    co_await firer->settle();
    co_return co_await row();
  }

  Awaitable<std::optional<store::JournalRow>> row(const std::string& rule = RULE, Instant fire_at = FIRE) {
    co_return co_await store.entry(*Uuid::parse(rule), fire_at);
  }
};

template <class F>
void with_rig(F body, bool hold_sound = true, std::optional<Press> press = std::nullopt) {
  Rig rig;
  rig.press = std::move(press);
  halvane::test::run_async([&]() -> Awaitable<void> {
    co_await rig.open(hold_sound);
    std::exception_ptr failure;
    try {
      co_await body(rig);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await rig.store.close();
    if (failure) std::rethrow_exception(failure);
  });
}

Json results(const std::optional<store::JournalRow>& row) { return row ? row->results : Json(); }

using halvane::test::BesideTheMoment;

// A row with this status, these results (any when null) and this many attempts.
void expect_row(const std::optional<store::JournalRow>& row, const std::string& status, const Json& results,
                std::int64_t attempts) {
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, status);
  if (!results.is_null()) {
    EXPECT_EQ(row->results, results);
  }
  EXPECT_EQ(row->attempts, attempts);
}

std::optional<Press> press_of(const std::optional<PressAnswer>& answer) {
  if (!answer) return std::nullopt;
  return Press([answer = *answer](Uuid) -> Awaitable<PressAnswer> { co_return answer; });
}

// ---- One pass ---------------------------------------------------------------------------------------------
// An acknowledgement the store could not take governs from memory, from the plan the store holds as fetched (or
// the view the preparation read), until the store holds it; a later revision fetched beside it changes nothing.
// A refused acknowledgement whose withdrawal the store could not take governs no more, though the store still holds
// it unconfirmed: the plan before governs.
TEST(FirerTick, AnAcknowledgementHeldInMemoryGovernsAsThoughItWereRecorded) {
  enum class Stored { fetched, unconfirmed, confirmed };  // revision 2 as the store holds it
  struct Case {
    const char* name;
    std::optional<std::int64_t> held;  // the revision told as held in memory
    bool confirmed;
    bool later_fetched;  // revision 4 is fetched (not acknowledged) after revision 2
    bool plays;
    Stored stored = Stored::fetched;
    bool withdrawn = false;  // revision 2's withdrawal is told as waiting in memory
  };
  const std::vector<Case> cases = {
      {"recorded nowhere", std::nullopt, true, false, false},
      {"answered, held in memory", 2, true, false, true},
      {"unanswered, held in memory", 2, false, false, true},
      {"answered, held in memory, a later revision fetched", 2, true, true, true},
      {"unanswered, held in memory, a later revision fetched", 2, false, true, true},
      {"a revision the store does not hold", 3, true, false, false},
      {"stored unanswered", std::nullopt, true, false, true, Stored::unconfirmed},
      {"stored unanswered, withdrawn in memory", std::nullopt, true, false, false, Stored::unconfirmed, true},
      {"stored unanswered, withdrawn, a later revision fetched", std::nullopt, true, true, false, Stored::unconfirmed,
       true},
      {"stored answered, withdrawn in memory", std::nullopt, true, false, true, Stored::confirmed, true},
      {"stored unanswered, withdrawn, then held unanswered in memory", 2, false, false, true, Stored::unconfirmed,
       true},
  };
  // Revision 1 governs another rule, an hour later; revision 2, fetched only, holds RULE; revision 4 holds
  // neither.
  const Json first = plan({entry(Json{{"rule_id", RULE2}, {"fire_at", "2026-03-01T09:00:00+01:00"}})});
  const Json second = plan({entry()});
  const Json later = plan({});
  for (const Case& c : cases) {
    std::optional<store::JournalRow> row;
    with_rig([&c, &row, &first, &second, &later](Rig& rig) -> Awaitable<void> {
      co_await rig.hold(first);
      co_await rig.store.save_plan(2, second, FIRE - std::chrono::hours(1));
      if (c.stored != Stored::fetched) {
        co_await rig.store.acknowledge(2, FIRE - std::chrono::minutes(40), c.stored == Stored::confirmed);
      }
      if (c.later_fetched) co_await rig.store.save_plan(4, later, FIRE - std::chrono::minutes(10));
      AcknowledgedInMemory in_memory;
      if (c.held) {
        store::HeldPlan held;
        held.revision = *c.held;
        held.handover_at = FIRE - std::chrono::minutes(30);
        held.confirmed = c.confirmed;
        in_memory.plans.push_back(held);
      }
      if (c.withdrawn) in_memory.withdrawn.push_back(2);
      if (!in_memory.empty()) rig.firer->acknowledged_in_memory(in_memory);
      co_await rig.firer->tick();
      co_await rig.firer->settle();
      row = co_await rig.row();
    });
    EXPECT_EQ(row.has_value(), c.plays) << c.name;
    if (row) {
      EXPECT_EQ(row->status, "played") << c.name;
    }
  }
}

TEST(FirerTick, DecidesEachMomentByItsPlaceAgainstTheWindows) {
  struct Case {
    const char* name;
    double now;  // seconds after fire_at
    bool trusted;
    Json skip;
    std::optional<std::string> status;  // the row after the pass; none: no row
    Json results;
    std::int64_t attempts;
    std::size_t plays;
  };
  const double day = 86400.0;
  const Json missed = Json::array({Json{{"reason", "agent_not_running"}}});
  const Json played = Json::array({Json{
      {"speaker_id", SPEAKER_A}, {"status", "played"}, {"code", nullptr}, {"error", nullptr}, {"elapsed_s", 0.0}}});
  const std::vector<Case> cases = {
      {"a second early", -1, true, nullptr, std::nullopt, nullptr, 0, 0},
      {"at fire_at", 0, true, nullptr, "played", played, 1, 1},
      {"late within the window", 119, true, nullptr, "played", played, 1, 1},
      {"untrusted while due", 30, false, nullptr, std::nullopt, nullptr, 0, 0},
      {"window ended", 120, true, nullptr, "missed", missed, 0, 0},
      {"window ended, untrusted", 120, false, nullptr, std::nullopt, nullptr, 0, 0},
      {"window ended, quiet hours", 120, true, "skipped_quiet", "skipped_quiet", Json::array(), 0, 0},
      {"window ended, away", 120, true, "skipped_away", "missed", missed, 0, 0},
      {"exactly fifteen days", 15 * day, true, nullptr, "missed", missed, 0, 0},
      {"fifteen days and a second", 15 * day + 1, true, nullptr, std::nullopt, nullptr, 0, 0},
      {"too old, untrusted", 20 * day, false, nullptr, std::nullopt, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_rig([&c](Rig& rig) -> Awaitable<void> {
      halvane::test::LogCapture logs;
      Json document = plan({entry(Json{{"skip", c.skip}})});
      co_await rig.hold(document);
      rig.trusted = c.trusted;
      rig.clock.set_now(at(c.now));
      co_await rig.firer->tick();
      co_await rig.firer->settle();
      const auto row = co_await rig.row();
      EXPECT_EQ(row.has_value(), c.status.has_value());
      if (row && c.status) {
        EXPECT_EQ(row->status, *c.status);
        EXPECT_EQ(row->results, c.results);
        EXPECT_EQ(row->attempts, c.attempts);
        EXPECT_EQ(row->completed_at, at(c.now));  // the instant of the write, not fire_at
      }
      EXPECT_EQ(rig.played.size(), c.plays);
      // A passed moment written is named once, with its status; nothing else is.
      const auto missed_lines = logs.events("agent.moment_missed");
      const bool passed = c.status && *c.status != "played";
      EXPECT_EQ(missed_lines.size(), passed ? 1u : 0u);
      if (passed && missed_lines.size() == 1) {
        EXPECT_EQ(missed_lines[0]["status"], *c.status);
        EXPECT_EQ(missed_lines[0]["clock_trusted"], c.trusted);
        EXPECT_EQ(missed_lines[0]["level"], "warning");
      }
    });
  }
}

// A pass finds the moments it decides among the held plans' moments sorted by instant, and looks no further at
// whether one is due: each moment still plays at its own instant, and only then, when a plan lists a later moment
// before an earlier one, and when two held plans govern moments that alternate in time (revision 2 is
// acknowledged unconfirmed, so it governs only RULE2, which it holds, and revision 1 keeps governing RULE).
TEST(FirerTick, EachMomentPlaysAtItsInstantWhateverTheOrderThePlansListThemIn) {
  struct Listed {
    std::int64_t revision;
    std::string rule;
    double at;  // seconds after FIRE
  };
  struct Pass {
    double now;                                       // seconds after FIRE
    std::vector<std::optional<std::string>> statuses;  // each listed moment's row after the pass; none: no row
  };
  struct Case {
    const char* name;
    std::vector<Listed> listed;  // in the plans' order
    std::vector<Pass> passes;
  };
  const std::optional<std::string> none;
  const std::optional<std::string> played = "played";
  const std::optional<std::string> missed = "missed";
  const std::vector<Case> cases = {
      {"one plan listing an hour ahead first",
       {{1, RULE, 3600}, {1, RULE, 0}, {1, RULE, -600}},
       {{10, {none, played, missed}}, {3610, {played, played, missed}}}},
      {"two plans whose moments alternate",
       {{1, RULE, 0}, {1, RULE, 3600}, {2, RULE2, 1800}, {2, RULE2, 5400}},
       {{10, {played, none, none, none}},
        {1810, {played, none, played, none}},
        {3610, {played, played, played, none}},
        {5410, {played, played, played, played}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_rig([&c, &none, &played](Rig& rig) -> Awaitable<void> {
      std::vector<Json> first;
      std::vector<Json> second_entries;
      for (const Listed& moment : c.listed) {
        (moment.revision == 1 ? first : second_entries)
            .push_back(entry(Json{{"rule_id", moment.rule}, {"fire_at", halvane::time::utc_text(at(moment.at))}}));
      }
      co_await rig.hold(plan(first));
      if (!second_entries.empty()) {
        Json second = plan(second_entries);
        second["revision"] = 2;
        co_await rig.store.save_plan(2, second, FIRE - std::chrono::hours(2));
        co_await rig.store.acknowledge(2, FIRE - std::chrono::hours(1), false);
        rig.firer->plans_changed();
      }
      for (const Pass& pass : c.passes) {
        SCOPED_TRACE(pass.now);
        rig.clock.set_now(at(pass.now));
        co_await rig.firer->tick();
        co_await rig.firer->settle();
        std::size_t plays = 0;
        for (std::size_t i = 0; i < c.listed.size(); ++i) {
          const auto row = co_await rig.row(c.listed[i].rule, at(c.listed[i].at));
          EXPECT_EQ(row ? std::optional(row->status) : none, pass.statuses[i]) << "moment " << i;
          if (pass.statuses[i] == played) ++plays;
        }
        EXPECT_EQ(rig.played.size(), plays);
      }
    });
  }
}

// A moment found too old to report is decided with nothing written, and stays decided for as long as it lies
// within the horizon, the fifteen days and the window besides: a clock then set back across the fifteen days,
// which finds it due or passed again, neither plays it nor journals it.
TEST(FirerTick, AMomentFoundTooOldStaysDecidedWhenTheClockIsSetBackAcrossTheFifteenDays) {
  const double day = 86400.0;
  for (const double set_back_to : {30.0, 600.0}) {  // due again; passed again
    SCOPED_TRACE(set_back_to);
    with_rig([set_back_to, day](Rig& rig) -> Awaitable<void> {
      Json document = plan({entry()});
      co_await rig.hold(document);
      rig.clock.set_now(at(15 * day + 60));  // too old, by less than the window
      co_await rig.firer->tick();
      co_await rig.firer->settle();
      const auto too_old = co_await rig.row();
      EXPECT_FALSE(too_old);
      rig.clock.set_now(at(set_back_to));
      co_await rig.firer->tick();
      co_await rig.firer->settle();
      const auto set_back = co_await rig.row();
      EXPECT_FALSE(set_back);
      EXPECT_TRUE(rig.played.empty());
    });
  }
}

// A moment over passes some of which find the clock untrusted: held back and named once while due, fired late
// once trusted inside its window, and journalled missed for the clock (never as though the hub had not run) when
// its window ends first, by the end of the report window at the latest. A moment the journal holds is never
// named, and one never seen due until the clock is trusted was missed by a hub that was not running.
TEST(FirerTick, AnUntrustedClockHoldsAMomentBackAndSaysSoOnce) {
  struct Pass {
    double now;  // seconds after fire_at
    bool trusted;
    std::optional<std::string> status;  // the row after the pass; none: no row
  };
  struct Case {
    const char* name;
    bool journalled;  // a played row from before a restart
    std::vector<Pass> passes;
    Json results;                        // the last row's results; null: any
    std::size_t warnings;                // "agent.clock_untrusted" lines
    std::optional<bool> missed_trusted;  // the "agent.moment_missed" line's clock_trusted; none: no line
  };
  const double day = 86400.0;
  const std::optional<std::string> none;
  const Json for_the_clock = Json::array({Json{{"code", "AGENT_CLOCK_UNTRUSTED"}, {"reason", "clock_untrusted"}}});
  const Json not_running = Json::array({Json{{"reason", "agent_not_running"}}});
  const std::vector<Case> cases = {
      {"trusted 30 s late", false, {{0, false, none}, {10, false, none}, {20, false, none}, {30, true, "played"}},
       nullptr, 1, std::nullopt},
      {"trusted after the window",
       false,
       {{0, false, none}, {60, false, none}, {110, false, none}, {130, false, none}, {140, true, "missed"}},
       for_the_clock, 1, false},
      {"untrusted to the end of the report window",
       false,
       {{0, false, none}, {130, false, none}, {15 * day - 1, false, none}, {15 * day, false, "missed"},
        {15 * day + 60, true, "missed"}},
       for_the_clock, 1, false},
      {"journalled before a restart", true, {{30, false, "played"}, {130, true, "played"}}, Json::array(), 0,
       std::nullopt},
      {"never seen due", false, {{130, false, none}, {140, true, "missed"}}, not_running, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_rig([&c](Rig& rig) -> Awaitable<void> {
      halvane::test::LogCapture logs;
      Json document = plan({entry()});
      co_await rig.hold(document);
      if (c.journalled) co_await rig.store.record(*Uuid::parse(RULE), FIRE, "played", Json::array(), FIRE);
      std::optional<store::JournalRow> row;
      for (const Pass& pass : c.passes) {
        SCOPED_TRACE(pass.now);
        rig.trusted = pass.trusted;
        rig.clock.set_now(at(pass.now));
        co_await rig.firer->tick();
        co_await rig.firer->settle();
        row = co_await rig.row();
        EXPECT_EQ(row ? std::optional(row->status) : std::nullopt, pass.status);
      }
      if (row && !c.results.is_null()) {
        EXPECT_EQ(row->results, c.results);
      }
      EXPECT_EQ(rig.played.size(), row && row->status == "played" && !c.journalled ? 1u : 0u);
      const auto missed = logs.events("agent.moment_missed");
      EXPECT_EQ(missed.size(), c.missed_trusted ? 1u : 0u);
      if (c.missed_trusted && missed.size() == 1) {
        EXPECT_EQ(missed[0]["clock_trusted"], *c.missed_trusted);
      }
      const auto said = logs.events("agent.clock_untrusted");
      EXPECT_EQ(said.size(), c.warnings);
      if (said.empty()) co_return;
      EXPECT_EQ(said[0]["rule_id"], RULE);
      EXPECT_EQ(said[0]["fire_at"], "2026-03-01T07:00:00Z");
      EXPECT_EQ(said[0]["code"], "AGENT_CLOCK_UNTRUSTED");
      EXPECT_EQ(said[0]["next"], "nothing plays until this machine's clock is set (NTP, or an RTC); see docs/agent.md");
    });
  }
}

TEST(FirerTick, AMomentIsDecidedOnceAndAJournalledOneNeverAgain) {
  with_rig([](Rig& rig) -> Awaitable<void> {
    Json document = plan({entry(), entry(Json{{"rule_id", RULE2}})});
    co_await rig.hold(document);
    // A row from before a restart, whatever its status, keeps its moment from playing again.
    const Json none = Json::array();
    const std::string status = "played";
    co_await rig.store.record(*Uuid::parse(RULE2), FIRE, status, none, FIRE);
    rig.hang = true;
    co_await rig.firer->tick();
    // The play starts in the background: a busy machine can take a while to get there.
    for (int waited = 0; waited < 200 && rig.played.empty(); ++waited) co_await async::sleep(0.025);
    for (int i = 0; i < 3; ++i) {
      rig.clock.advance(1);
      co_await rig.firer->tick();
    }
    EXPECT_EQ(rig.played, (std::vector<std::string>{SPEAKER_A}));
    EXPECT_EQ(rig.firer->playing(), 1u);
    const auto row = co_await rig.row();
    EXPECT_EQ(row ? row->status : "", "started");
  });
}

TEST(FirerTick, AnUnreadableEntryIsSkippedAndNamedOncePerRevision) {
  with_rig([](Rig& rig) -> Awaitable<void> {
    halvane::test::LogCapture logs;
    Json no_offset = entry(Json{{"rule_id", RULE2}, {"fire_at", "2026-03-01T07:00:00"}});
    Json not_uuid = entry(Json{{"rule_id", "rule-1"}});
    Json document = plan({no_offset, not_uuid, entry()});
    co_await rig.hold(document);
    co_await rig.firer->tick();
    rig.firer->plans_changed();
    rig.clock.advance(1);
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    const auto row = co_await rig.row();
    EXPECT_EQ(row ? row->status : "", "played");
    const auto said = logs.events("agent.plan_entries_unreadable");
    EXPECT_EQ(said.size(), 1u);
    if (said.size() != 1) co_return;
    EXPECT_EQ(said[0]["level"], "error");
    EXPECT_EQ(said[0]["entries"].size(), 2u);
  });
}

// ---- Firing a due moment -------------------------------------------------------------------------------------
TEST(FirerFire, PlannedSkipsAndDoNotDisturb) {
  struct Case {
    Json skip;
    double dnd;  // seconds after fire_at the do-not-disturb ends; 0: none
    std::string status;
  };
  const std::vector<Case> cases = {
      {nullptr, 3600, "skipped_dnd"},
      {"skipped_quiet", 0, "skipped_quiet"},
      {"skipped_quiet", 3600, "skipped_dnd"},
      {"skipped_away", 3600, "skipped_away"},
      {"holiday", 0, "holiday"},
      {nullptr, 10, "played"},  // the pass is at fire_at + 10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip.dump() + " " + std::to_string(c.dnd));
    with_rig([&c](Rig& rig) -> Awaitable<void> {
      halvane::test::LogCapture logs;
      const Json dnd = c.dnd > 0 ? Json(halvane::time::utc_text(at(c.dnd))) : Json(nullptr);
      Json document = plan({entry(Json{{"skip", c.skip}})}, dnd);
      rig.clock.set_now(at(10));
      const auto row = co_await rig.pass_over(document);
      EXPECT_TRUE(row);
      if (!row) co_return;
      EXPECT_EQ(row->status, c.status);
      if (c.status != "played") {
        EXPECT_EQ(row->attempts, 0);
        EXPECT_EQ(row->results, Json::array());
        EXPECT_TRUE(rig.played.empty());
        EXPECT_EQ(logs.events("agent.moment_skipped").size(), 1u);
      }
    });
  }
}

TEST(FirerFire, AnUnreadableDoNotDisturbEndIsNoQuietTimeAndIsNamedOncePerRevision) {
  for (const Json& dnd : {Json("soon"), Json("2026-03-01T09:00:00"), Json(1772355600)}) {
    SCOPED_TRACE(dnd.dump());
    with_rig([&dnd](Rig& rig) -> Awaitable<void> {
      halvane::test::LogCapture logs;
      Json document = plan({entry(), entry(Json{{"rule_id", RULE2}, {"fire_at", "2026-03-01T07:00:05Z"}})}, dnd);
      const auto row = co_await rig.pass_over(document);
      EXPECT_EQ(row ? row->status : "", "played");
      // Read again, the same revision is not named again; its other moment plays on time too.
      rig.firer->plans_changed();
      rig.clock.set_now(at(5));
      co_await rig.firer->tick();
      co_await rig.firer->settle();
      const auto second = co_await rig.row(RULE2, at(5));
      EXPECT_EQ(second ? second->status : "", "played");
      const auto said = logs.events("agent.plan_field_unreadable");
      EXPECT_EQ(said.size(), 1u);
      if (said.size() != 1) co_return;
      EXPECT_EQ(said[0]["level"], "error");
      EXPECT_EQ(said[0]["revision"], 1);
      EXPECT_EQ(said[0]["field"], "home.dnd_until");
    });
  }
}

// ---- A moment's outcome --------------------------------------------------------------------------------------
// A due moment's way to its play (its journal's look-up and start, its sound's record and address) keeps the
// process's own weight: on the background's workers, which yield to every other program, a busy program beside the
// hub would start it late. What follows the play (its row finished) is background work again.
TEST(FirerFire, ADueMomentsWayToItsPlayKeepsTheProcesssWeight) {
  using halvane::test::StatementThreads;
  using halvane::test::Weight;
  const StatementThreads statements;  // made before the store opens: it watches the store's connection
  struct Seen {
    std::vector<std::string> played;
    std::vector<Weight> before_play;  // of the statements, the pass that finds the moment due begun
    std::vector<Weight> all;
    std::vector<Weight> url;
  } seen;
  with_rig([&seen](Rig& rig) -> Awaitable<void> {
    rig.playing = [&seen] { seen.before_play = StatementThreads::seen(); };
    Json document = plan({entry()});
    co_await rig.hold(document);
    rig.clock.set_now(at(-1));
    co_await rig.firer->tick();  // reads the plans; nothing is due yet
    StatementThreads::clear();
    rig.clock.set_now(FIRE);
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    seen.played = rig.played;
    seen.all = StatementThreads::seen();
    const std::lock_guard lock(rig.url_mutex);
    seen.url = rig.url_weights;
  });
  const Weight process = halvane::test::the_processs_weight();
  EXPECT_EQ(seen.played, (std::vector<std::string>{SPEAKER_A}));
  EXPECT_GE(seen.before_play.size(), 3u) << "the journal's look-up and start and the sound's record";
  for (const Weight& weight : seen.before_play) EXPECT_EQ(weight, process) << "a statement before the play";
  EXPECT_EQ(seen.url, std::vector<Weight>{process}) << "the sound's address";
  ASSERT_GT(seen.all.size(), seen.before_play.size());
  EXPECT_NE(seen.all.back(), process) << "the row finished after the play";
}

// A due moment's way holds the store's background statements back from the pass that finds it due until its play
// begins, and no longer: one that another duty begins on the way (as the sound's address is made) waits past the
// time it takes, and one begun as the play begins goes at once.
TEST(FirerFire, ADueMomentsWayHoldsTheBackgroundBackUntilItsPlayBegins) {
  std::optional<bool> ended_on_the_way;
  std::optional<bool> ended_as_it_plays;
  with_rig([&](Rig& rig) -> Awaitable<void> {
    std::unique_ptr<BesideTheMoment> on_the_way;
    std::unique_ptr<BesideTheMoment> as_it_plays;
    rig.making_url = [&] {
      on_the_way = std::make_unique<BesideTheMoment>(rig.store);
      ended_on_the_way = on_the_way->ended_within(0.3);
    };
    rig.playing = [&] {
      as_it_plays = std::make_unique<BesideTheMoment>(rig.store);
      ended_as_it_plays = as_it_plays->ended_within(0.5);  // a way never let go holds it back for WAY_HELD_S
    };
    Json document = plan({entry()});
    co_await rig.pass_over(document);
  });
  EXPECT_EQ(ended_on_the_way, false) << "a background read on the moment's way";
  EXPECT_EQ(ended_as_it_plays, true) << "a background read as the play begins";
}

// The pass before a moment's second opens the moment's way ahead of it: a background statement begun from
// WAY_AHEAD_S before the moment's instant waits for the moment (a transaction begun then would still be under way
// at the instant).
TEST(FirerTick, ThePassBeforeAMomentsSecondHoldsTheBackgroundBackAheadOfIt) {
  std::optional<bool> ended_ahead;
  std::optional<bool> ended_after;
  with_rig([&](Rig& rig) -> Awaitable<void> {
    Json document = plan({entry()});
    co_await rig.hold(document);
    rig.clock.set_now(at(-1));
    co_await rig.firer->tick();
    // The way comes into force 1 - WAY_AHEAD_S seconds after that pass, on the machine's own clock.
    co_await async::sleep(1.0 - store::WAY_AHEAD_S + 0.05);
    BesideTheMoment beside(rig.store);
    ended_ahead = beside.ended_within(0.3);
    rig.clock.set_now(FIRE);
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    ended_after = beside.ended_within(store::WAY_HELD_S);
    EXPECT_EQ(rig.played, std::vector<std::string>{SPEAKER_A});
  });
  EXPECT_EQ(ended_ahead, false) << "a background read in the stretch before the moment";
  EXPECT_EQ(ended_after, true) << "the same once the moment's play has begun";
}

// The way of the moment to come is opened at the start of the pass before its second, from the plans read last:
// it comes into force WAY_AHEAD_S before the moment's instant though that pass is still reading a plan just taken.
TEST(FirerTick, TheWayAheadIsInForceWhileThePassBeforeStillReads) {
  Rig rig;
  std::function<void()> reading;  // called as a pass frees a plan it read whole, on its worker
  rig.freeing_read = [&reading](const std::vector<store::HeldPlan>&) {
    if (reading) reading();
  };
  std::optional<bool> ended_while_reading;
  halvane::test::run_async([&]() -> Awaitable<void> {
    co_await rig.open();
    Json document = plan({entry()});
    co_await rig.hold(document);
    rig.clock.set_now(at(-2));
    co_await rig.firer->tick();  // reads the plan
    Json taken = document;
    taken["revision"] = 2;
    co_await rig.hold(std::move(taken), 2);
    const auto began = std::chrono::steady_clock::now();
    reading = [&] {
      // The way comes into force 1 - WAY_AHEAD_S seconds after the pass began, on the machine's own clock: this is
      // a fifth of a second past, room for a pass begun late on a loaded machine.
      std::this_thread::sleep_until(began + std::chrono::duration<double>(1.0 - store::WAY_AHEAD_S + 0.2));
      BesideTheMoment beside(rig.store);
      ended_while_reading = beside.ended_within(0.3);
    };
    rig.clock.set_now(at(-1));
    co_await rig.firer->tick();  // reads the plan taken
    reading = {};
    rig.clock.set_now(FIRE);
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    EXPECT_EQ(rig.played, std::vector<std::string>{SPEAKER_A});
    co_await rig.store.close();
  });
  EXPECT_EQ(ended_while_reading, false) << "a background read in the stretch before the moment";
}

// A pass's own background writes (a row recovery left for the clock, judged once it is trusted) go though the ways
// it holds for its moments are in force: held back by them, the pass would end a second late.
TEST(FirerTick, APasssOwnBackgroundWritesGoThoughItsWaysAreInForce) {
  with_rig([](Rig& rig) -> Awaitable<void> {
    Json document = plan({entry(), entry(Json{{"rule_id", RULE2}, {"fire_at", halvane::time::utc_text(at(2))}})});
    co_await rig.hold(document);
    EXPECT_TRUE(co_await rig.store.start(*Uuid::parse(RULE), FIRE));  // cut off by a restart
    rig.trusted = false;
    rig.clock.set_now(at(1));
    co_await rig.firer->recover();  // leaves the row for the clock
    co_await rig.firer->tick();     // opens RULE2's way ahead
    co_await async::sleep(1.0 - store::WAY_AHEAD_S + 0.05);  // in force from here
    rig.trusted = true;
    rig.clock.set_now(at(1.5));
    const auto began = std::chrono::steady_clock::now();
    co_await rig.firer->tick();  // judges the row: the moment plays again
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took.count(), store::WAY_HELD_S / 2);
    co_await rig.firer->settle();
    EXPECT_EQ(rig.played, std::vector<std::string>{SPEAKER_A});
  });
}

TEST(FirerOutcome, EachWayAMomentEnds) {
  const Json down = Json{{"target", "homekit_event"},
                         {"status", "bridge_down"},
                         {"code", "HOMEKIT_BRIDGE_DOWN"},
                         {"error", "the HomeKit bridge is not running for this home"}};
  const Json unmapped = Json{{"target", "homekit_event"}, {"status", "unmapped"}, {"error", "no accessory"}};
  struct Case {
    const char* name;
    Json with;           // changes to the entry
    bool hold_sound;
    std::optional<PressAnswer> press;  // the press hook's answer; none: no hook
    std::optional<std::string> unavailable;
    std::string status;
    Json results;  // null: check the count only
    std::size_t plays;
  };
  const std::vector<Case> cases = {
      {"press delivered", Json{{"action", "homekit_event"}}, true, PressAnswer{}, std::nullopt, "played",
       Json::array({Json{{"target", "homekit_event"}, {"status", "delivered"}}}), 0},
      {"press unmapped", Json{{"action", "homekit_event"}}, true,
       PressAnswer{PressStatus::UNMAPPED, std::nullopt, "no accessory"}, std::nullopt, "partial",
       Json::array({unmapped}), 0},
      {"no press hook", Json{{"action", "homekit_event"}}, true, std::nullopt, std::nullopt, "partial",
       Json::array({down}), 0},
      {"no speaker of the plan", Json{{"speaker_ids", {RULE2}}}, false, std::nullopt, std::nullopt, "no_speakers",
       Json::array({Json{{"code", "RULE_NO_SPEAKERS"}}}), 0},
      {"sound not held", Json::object(), false, std::nullopt, std::nullopt, "failed",
       Json::array({Json{{"code", "AUDIO_NOT_FOUND"}, {"reason", "not_held"}}}), 0},
      {"sound still rendered", Json{{"pending", true}}, false, std::nullopt, std::nullopt, "failed",
       Json::array({Json{{"code", "AUDIO_NOT_FOUND"}, {"reason", "pending"}}}), 0},
      {"held sound plays although pending", Json{{"pending", true}}, true, std::nullopt, std::nullopt, "played",
       nullptr, 1},
      {"media server refuses", Json::object(), true, std::nullopt, "the cached audio is not the file the plan names",
       "failed",
       Json::array(
           {Json{{"code", "SPEAKER_PLAY_FAILED"}, {"error", "the cached audio is not the file the plan names"}}}),
       0},
      {"a whole volume written as a float", Json{{"volume", 50.0}}, true, std::nullopt, std::nullopt, "played", nullptr,
       1},
      {"two speakers, an id twice", Json{{"speaker_ids", {SPEAKER_A, RULE2, SPEAKER_B, SPEAKER_A}}}, true, std::nullopt,
       std::nullopt, "played", nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_rig(
        [&c](Rig& rig) -> Awaitable<void> {
          halvane::test::LogCapture logs;
          rig.unavailable = c.unavailable;
          Json document = plan({entry(c.with)});
          const auto row = co_await rig.pass_over(document);
          EXPECT_TRUE(row);
          if (!row) co_return;
          EXPECT_EQ(row->status, c.status);
          EXPECT_EQ(row->attempts, 1);
          if (!c.results.is_null()) {
            EXPECT_EQ(row->results, c.results);
          }
          EXPECT_EQ(rig.played.size(), c.plays);
          const auto fired = logs.events("agent.moment_fired");
          EXPECT_EQ(fired.size(), 1u);
          if (fired.size() != 1) co_return;
          EXPECT_EQ(fired[0]["speakers"], row->results.size());
        },
        c.hold_sound, press_of(c.press));
  }
}

TEST(FirerOutcome, AFaultWhileWorkingItOutIsTheMomentsFailedResult) {
  with_rig([](Rig& rig) -> Awaitable<void> {
    halvane::test::LogCapture logs;
    Json document = plan({entry()});
    document["speakers"].push_back(Json{{"name", "no id"}});
    const auto row = co_await rig.pass_over(document);
    EXPECT_EQ(results(row), Json::array({Json{{"code", "SPEAKER_PLAY_FAILED"}, {"error", "KeyError"}}}));
    EXPECT_EQ(row ? row->status : "", "failed");
    const auto records = logs.records();
    std::vector<std::string> events;
    for (const auto& record : records) events.push_back(record["event"]);
    const auto crashed = std::find(events.begin(), events.end(), "agent.moment_crashed");
    EXPECT_LT(crashed, std::find(events.begin(), events.end(), "agent.moment_fired"));
  });
}

TEST(FirerOutcome, DurationsAndReFindsGoWhereTheyBelong) {
  with_rig([](Rig& rig) -> Awaitable<void> {
    rig.looked = delivery::Refind{
        *Uuid::parse(SPEAKER_A), RECORD_ADDRESSES.at(5), false,
        delivery::Candidate{"cast", "Kitchen", std::nullopt, RECORD_ADDRESSES.at(9), "cast-1", {}}, true};
    Json document = plan({entry(Json{{"duration_s", -4.0}}), entry(Json{{"rule_id", RULE2}})});
    co_await rig.hold(document);
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    // A negative length counts as none; the play is bounded by the delivery margin alone.
    std::sort(rig.timeouts.begin(), rig.timeouts.end());  // the two moments play at once
    EXPECT_EQ(rig.timeouts,
              (std::vector<double>{delivery::PLAY_TIMEOUT_MARGIN_S, 3.5 + delivery::PLAY_TIMEOUT_MARGIN_S}));
    const auto kept = co_await rig.refinds->of(*Uuid::parse(RULE), FIRE);
    EXPECT_EQ(
        Json(kept),
        Json::array({Json{{"speaker_id", SPEAKER_A}, {"moved_to", RECORD_ADDRESSES.at(9)}, {"mismatch", false}}}));
  });
}

// ---- Recovery --------------------------------------------------------------------------------------------
TEST(FirerRecover, DecidesEveryPlayARestartCutOff) {
  struct Case {
    const char* name;
    bool in_plan;
    double now;
    int cut_offs;  // plays begun before: the row's attempts
    bool trusted;
    std::string status;  // "started" while the replay plays
    Json results;
    std::int64_t attempts;
  };
  const auto expired = [](const char* reason, int attempts) {
    return Json::array({Json{{"code", "FIRING_EXPIRED"}, {"reason", reason}, {"attempts", attempts}}});
  };
  const std::vector<Case> cases = {
      {"no longer in a plan", false, 500, 1, true, "failed", expired("not_in_plan", 1), 1},
      {"window passed", true, 120, 1, true, "failed", expired("window_passed", 1), 1},
      {"replayed", true, 119, 1, true, "played", nullptr, 2},
      {"fire_at ahead of a clock set back", true, -30, 1, true, "played", nullptr, 2},
      {"attempts spent", true, 60, 2, true, "failed", expired("attempts_spent", 2), 3},
      // An untrusted clock decides nothing: the row stays open, its attempt not counted.
      {"untrusted", true, 60, 1, false, "started", Json::array(), 1},
      {"untrusted, window judged by no clock", true, 500, 1, false, "started", Json::array(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_rig([&c](Rig& rig) -> Awaitable<void> {
      halvane::test::LogCapture logs;
      Json document = plan({c.in_plan ? entry() : entry(Json{{"rule_id", RULE2}})});
      co_await rig.hold(document);
      co_await rig.store.start(*Uuid::parse(RULE), FIRE);
      for (int i = 1; i < c.cut_offs; ++i) co_await rig.store.retry(*Uuid::parse(RULE), FIRE);
      rig.trusted = c.trusted;
      rig.clock.set_now(at(c.now));
      co_await rig.firer->recover();
      co_await rig.firer->settle();
      expect_row(co_await rig.row(), c.status, c.results, c.attempts);
      const auto retried = logs.events("agent.moment_retried");
      EXPECT_EQ(retried.size(), c.status == "played" ? 1u : 0u);
      if (!retried.empty()) {
        EXPECT_EQ(retried[0]["attempt"], 2);
      }
      EXPECT_EQ(logs.events("agent.moment_expired").size(), c.status == "failed" ? 1u : 0u);
      // The row is decided: a pass does not take the moment up again.
      co_await rig.firer->tick();
      co_await rig.firer->settle();
      EXPECT_EQ(rig.played.size(), c.status == "played" ? 1u : 0u);
    });
  }
}

TEST(FirerRecover, ARowLeftOpenByAnUntrustedClockIsJudgedOnceTheClockIsTrusted) {
  struct Case {
    const char* name;
    double start;       // seconds after fire_at the hub starts
    double trusted_at;  // ... and its clock is trusted; negative: not before the next start
    std::string status;
    Json results;
    std::int64_t attempts;
  };
  const std::vector<Case> cases = {
      {"trusted 3 s after the start", 60, 63, "played", nullptr, 2},
      {"trusted after the window", 100, 130, "failed",
       Json::array({Json{{"code", "FIRING_EXPIRED"}, {"reason", "window_passed"}, {"attempts", 1}}}), 1},
      {"never trusted, judged at the next start", 60, -1, "played", nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_rig([&c](Rig& rig) -> Awaitable<void> {
      halvane::test::LogCapture logs;
      Json document = plan({entry()});
      co_await rig.hold(document);
      co_await rig.store.start(*Uuid::parse(RULE), FIRE);
      rig.trusted = false;
      rig.clock.set_now(at(c.start));
      co_await rig.firer->recover();
      const double until = c.trusted_at >= 0 ? c.trusted_at : c.start + 5;
      for (double now = c.start; now < until; now += 1) {
        rig.clock.set_now(at(now));
        co_await rig.firer->tick();
      }
      co_await rig.firer->settle();
      const auto waiting = co_await rig.row();
      EXPECT_EQ(waiting ? waiting->status : "", "started");
      EXPECT_EQ(waiting ? waiting->attempts : 0, 1);
      EXPECT_TRUE(rig.played.empty());
      rig.trusted = true;
      if (c.trusted_at < 0) co_await rig.firer->recover();  // a new start, with the clock trusted
      for (double now = until; now < until + 3; now += 1) {
        rig.clock.set_now(at(now));
        co_await rig.firer->tick();
        co_await rig.firer->settle();
      }
      expect_row(co_await rig.row(), c.status, c.results, c.attempts);
      EXPECT_EQ(rig.played.size(), c.status == "played" ? 1u : 0u);  // replayed once, however many passes
      EXPECT_EQ(logs.events("agent.moment_retried").size(), c.status == "played" ? 1u : 0u);
      EXPECT_EQ(logs.events("agent.clock_untrusted").size(), 1u);
    });
  }
}

// ---- The run ---------------------------------------------------------------------------------------------
TEST(FirerRun, EndingTheRunEndsItsPlaysAndLeavesTheirRowsStarted) {
  with_rig([](Rig& rig) -> Awaitable<void> {
    Json document = plan({entry(), entry(Json{{"rule_id", RULE2}, {"speaker_ids", {SPEAKER_B}}})});
    co_await rig.hold(document);
    rig.hang = true;
    const auto executor = co_await boost::asio::this_coro::executor;
    async::Task run = async::Task::spawn(executor, "firer", [&rig]() { return rig.firer->run(); });
    for (int i = 0; i < 200 && rig.played.size() < 2; ++i) co_await async::sleep(0.01);
    EXPECT_EQ(rig.played.size(), 2u);
    run.cancel();
    const std::exception_ptr ended = co_await run.join();
    EXPECT_TRUE(halvane::test::is_cancelled(ended));
    EXPECT_EQ(rig.firer->playing(), 0u);
    for (const std::string& rule : {RULE, RULE2}) {
      const auto row = co_await rig.row(rule);
      EXPECT_EQ(row ? row->status : "", "started");
    }
    // The next run's recovery plays both again.
    rig.hang = false;
    rig.played.clear();
    async::Task again = async::Task::spawn(executor, "firer", [&rig]() { return rig.firer->run(); });
    for (int i = 0; i < 200 && rig.played.size() < 2; ++i) co_await async::sleep(0.01);
    co_await rig.firer->settle();
    again.cancel();
    co_await again.join();
    const auto row = co_await rig.row();
    EXPECT_EQ(row ? row->attempts : 0, 2);
    EXPECT_EQ(row ? row->status : "", "played");
  });
}

// The way a pass opened ahead of a moment is let go when the run ends: no pass follows to find the moment due.
TEST(FirerRun, EndingTheRunLetsGoOfTheWayAhead) {
  Rig rig;
  std::optional<bool> ended;
  async::Event waits;  // the run waits for its next pass
  rig.sleep = [&waits](double) -> Awaitable<void> {
    waits.set();
    async::Event never;
    co_await never.wait();
  };
  halvane::test::run_async([&]() -> Awaitable<void> {
    co_await rig.open();
    Json document = plan({entry()});
    co_await rig.hold(document);
    rig.clock.set_now(at(-1));
    const auto began = std::chrono::steady_clock::now();
    async::Task run = async::Task::spawn(co_await boost::asio::this_coro::executor, "firer",
                                         [&rig]() { return rig.firer->run(); });
    EXPECT_TRUE(co_await waits.wait_for(5.0));
    run.cancel();
    co_await run.join();
    // A fifth of a second past the instant the way would come into force.
    co_await async::sleep(1.0 - store::WAY_AHEAD_S + 0.2 -
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    BesideTheMoment beside(rig.store);
    ended = beside.ended_within(0.3);
    co_await rig.store.close();
  });
  EXPECT_EQ(ended, true) << "a background read once the run has ended";
}

// The system's word of each setting of the wall clock, given as the test sets the clock: it ends the wait it
// comes in, or the next one.
class StepsTold final : public halvane_agent::platform::StepWatch {
 public:
  Awaitable<void> wait(double seconds, async::Sleep sleep) override {
    std::shared_ptr<async::Event> set = set_;
    if (co_await set->wait_for(seconds, std::move(sleep))) set_ = std::make_shared<async::Event>();
  }
  void stepped() { set_->set(); }

 private:
  std::shared_ptr<async::Event> set_ = std::make_shared<async::Event>();
};

// The firer at its own pace, on the whole seconds of the wall clock, over a clock moved while a tick waits: the
// wall clock stepped on or back, the system telling of it, or the process stopped and resumed (both clocks move
// on, and the tick's timer ends only once it runs again). The moment of the next whole second after the tick that
// follows still plays on it, one a step went past plays at the step, and one the stop went past plays as the
// process resumes; each plays once.
TEST(FirerRun, AMomentPlaysOnItsSecondAfterTheClockIsSteppedOrTheProcessStalls) {
  struct Case {
    const char* name;
    double at;       // seconds after FIRE when, the firer waiting, the clock is moved
    double step;     // the wall clock is set on by this (back when negative), the monotonic one unmoved
    double stall;    // both clocks move on by this, the tick's timer waking at its end
    double fire_at;  // the moment's, seconds after FIRE
  };
  const std::vector<Case> cases = {
      {"wall clock stepped 0.5 s on", -2.8, 0.5, 0, -1},
      {"wall clock stepped 0.3 s back", -2.8, -0.3, 0, -2},
      {"stopped 0.6 s, the moment 0.5 s after it resumes", -2.1, 0, 0.6, -1},
      {"stopped 0.6 s across the moment", -2.1, 0, 0.6, -2},
      {"wall clock stepped 0.3 s on in the moment's last second", -0.5, 0.3, 0, 0},
      {"wall clock stepped 0.7 s on across the moment", -0.5, 0.7, 0, 0},
      {"wall clock stepped 0.95 s on across the moment", -0.5, 0.95, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Instant> plays;  // the wall clock at each play call
    Rig rig;
    halvane::test::VirtualTime time{rig.clock};
    std::optional<double> wakes;  // the monotonic instant the firer's tick ends at, while it waits
    const async::Sleep waiting = [&time, &wakes, &rig](double seconds) -> Awaitable<void> {
      wakes = rig.clock.monotonic() + seconds;
      // A step ends the wait by cancelling it.
      struct Woken {
        std::optional<double>& wakes;
        ~Woken() { wakes.reset(); }
      } const woken{wakes};
      co_await time(seconds);
    };
    StepsTold steps;
    rig.sleep = pacing::ticking(waiting, &rig.clock, &steps);
    rig.playing = [&plays, &rig] { plays.push_back(rig.clock.now()); };
    halvane::test::run_async([&]() -> Awaitable<void> {
      co_await rig.open();
      Json document = plan({entry(Json{{"fire_at", halvane::time::utc_text(at(c.fire_at))}})});
      co_await rig.hold(document);
      rig.clock.set_now(at(-3));
      // Until the firer waits again and its plays have ended: the clock moves only while nothing else runs.
      auto quiet = [&rig, &wakes]() -> Awaitable<void> {
        for (int turn = 0; turn < 10000 && !wakes; ++turn) co_await async::sleep(0.001);
        co_await rig.firer->settle();
      };
      // Moves the clock on by `seconds`, ending each tick at its end.
      auto forward = [&rig, &time, &wakes, &quiet](double seconds) -> Awaitable<void> {
        const double until = rig.clock.monotonic() + seconds;
        for (;;) {
          co_await quiet();
          if (!wakes || *wakes > until) break;
          co_await time.advance(std::max(0.0, *wakes - rig.clock.monotonic()));
        }
        co_await time.advance(until - rig.clock.monotonic());
      };
      const auto executor = co_await boost::asio::this_coro::executor;
      async::Task run = async::Task::spawn(executor, "firer", [&rig]() { return rig.firer->run(); });
      co_await forward(c.at + 3);
      if (c.step != 0) {
        rig.clock.set_now(at(c.at + c.step));
        steps.stepped();
        co_await time.advance(0);
      }
      if (c.stall != 0) {
        rig.clock.advance(c.stall);
        co_await time.advance(0);
      }
      co_await forward(3);
      run.cancel();
      co_await run.join();
      co_await rig.store.close();
    });
    // On its second, or as the wall clock passes it.
    const double due = std::max(c.fire_at, c.at + c.step + c.stall);
    ASSERT_EQ(plays.size(), 1u);
    const double late = std::chrono::duration<double>(plays[0] - at(due)).count();
    EXPECT_GE(late, 0.0);
    EXPECT_LE(late, 0.1);
  }
}

TEST(FirerPlans, ReadAgainAfterAnAcknowledgementOrOnceSixtySecondsLieBetweenReads) {
  with_rig([](Rig& rig) -> Awaitable<void> {
    rig.clock.set_now(at(10));
    co_await rig.firer->tick();  // reads: nothing held yet
    // A plan that lands without the firer being told is seen once 60 s of its clock lie between reads.
    Json document1 = plan({entry()});
    co_await rig.store.save_plan(1, document1, FIRE - std::chrono::hours(5));
    co_await rig.store.acknowledge(1, FIRE - std::chrono::hours(4));
    rig.clock.set_now(at(69.9));
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    EXPECT_TRUE(rig.played.empty());
    rig.clock.set_now(at(70));
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    EXPECT_EQ(rig.played.size(), 1u);

    // Told of an acknowledgement, the next pass reads at once: the moment of a second rule plays.
    Json document2 = plan({entry(), entry(Json{{"rule_id", RULE2}})});
    co_await rig.store.save_plan(2, document2, FIRE - std::chrono::hours(5));
    co_await rig.store.acknowledge(2, FIRE - std::chrono::hours(3));
    rig.firer->plans_changed();
    rig.clock.set_now(at(71));
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    EXPECT_EQ(rig.played.size(), 2u);
    const auto row = co_await rig.row(RULE2);
    EXPECT_EQ(row ? row->status : "", "played");
  });
}


// A reading that read a plan whole frees it on a worker, not on the loop the moments fire from, and asks for the
// memory to be handed back; a later reading that finds the plan's view kept reads only its head, and frees
// nothing of it.
TEST(FirerPlans, APlanReadWholeIsFreedOffTheLoopAndItsMemoryAskedBack) {
  Rig rig;
  halvane::test::FakeClock memory_clock;
  halvane::test::VirtualTime memory_time{memory_clock};
  std::vector<std::thread::id> freed_on;  // the thread of each freeing
  std::vector<bool> freed_whole;          // whether a plan freed then was read whole
  rig.freeing_read = [&freed_on, &freed_whole](const std::vector<store::HeldPlan>& read) {
    freed_on.push_back(std::this_thread::get_id());
    freed_whole.push_back(
        std::ranges::any_of(read, [](const store::HeldPlan& held) { return held.plan.contains("entries"); }));
  };
  halvane::test::run_async([&]() -> Awaitable<void> {
    MemoryReturn memory(co_await boost::asio::this_coro::executor,
                        MemoryReturn::Options{.trim = [] { return true; },
                                              .clock = &memory_clock,
                                              .sleep = memory_time.sleep()});
    rig.memory_return = &memory;
    co_await rig.open();
    // With a digest, so that a reading finding its view kept reads the head alone.
    Json document = plan({entry()});
    co_await rig.store.save_plan(1, document, FIRE - std::chrono::hours(5), std::string(64, 'd'));
    co_await rig.store.acknowledge(1, FIRE - std::chrono::hours(4));
    co_await rig.firer->tick();
    co_await rig.firer->settle();
    co_await halvane::test::VirtualTime::settle();
    EXPECT_EQ(freed_on.size(), 1u);
    if (freed_on.size() == 1) {
      EXPECT_NE(freed_on[0], std::this_thread::get_id());
      EXPECT_TRUE(freed_whole[0]);
    }
    EXPECT_EQ(memory_time.sleeping(), 1u);  // asked: the hand-back waits out its quiet delay
    EXPECT_EQ(rig.played.size(), 1u);       // the moment was read before its plan was freed

    rig.firer->plans_changed();
    rig.clock.advance(1);
    co_await rig.firer->tick();
    EXPECT_EQ(freed_on.size(), 1u);
    co_await memory.close();
    co_await rig.store.close();
  });
}

}  // namespace
}  // namespace halvane_agent::firing
