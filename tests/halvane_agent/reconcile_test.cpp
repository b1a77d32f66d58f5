// The reconciler against the fake server and a real store: backlogs in calls of 200, answers that mark only the
// call's own rows, refusals that set rows aside or keep them, the waits after failures and Retry-After, and
// moments reported once across a restart and across an answer that was lost.
#include "halvane_agent/reconcile.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/time/instant.h"
#include "support/async_test.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"
#include "support/fake_clock.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace halvane_agent::reconcile {
namespace {

using halvane::test::RECORD_ADDRESSES;

namespace async = halvane::async;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::test::OutcomeLedger;
using halvane::test::RecordedRequest;
using halvane::test::TOKEN;
using halvane::time::parse_instant;
using halvane::time::utc_text;

using halvane::test::HOME_UUID;
const Json MISSED = Json::array({{{"reason", "agent_not_running"}}});

using halvane::test::at;

// The n-th rule id of a test (distinct, and ordered as n is).
Uuid rule(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *Uuid::parse(text);
}

std::string key(const Uuid& rule_id, Instant fire_at) { return rule_id.text() + "|" + utc_text(fire_at); }

// A keeper of re-finds in memory, shaped as the hub's keeper is (of, drop), so refinds_of adapts it.
struct MemoryRefinds {
  std::map<std::string, std::vector<Json>> kept;
  async::Awaitable<std::vector<Json>> of(Uuid rule_id, Instant fire_at) {
    const auto found = kept.find(key(rule_id, fire_at));
    co_return found == kept.end() ? std::vector<Json>{} : found->second;
  }
  async::Awaitable<void> drop(std::vector<store::Moment> moments) {
    for (const auto& moment : moments) kept.erase(key(moment.rule_id, moment.fire_at));
    co_return;
  }
};

// Ends run() from inside a wait, once the test has seen enough of them.
struct Enough {};

class ReportingTest : public testing::Test {
 protected:
  ReportingTest() { open(); }
  ~ReportingTest() override { close(); }

  // The hub's parts over the state directory; close() and open() again is a restart.
  void open() {
    store = std::make_unique<store::Store>(run(store::Store::open(dir.path() / store::STORE_FILE)));
    client = std::make_unique<client::Client>(
        server.url(),
        std::make_shared<const credential::Credential>(TOKEN, HOME_UUID, "Home", at("2026-01-01T00:00:00Z")));
    ReconcilerOptions options;
    options.sleep = [this](double seconds) -> async::Awaitable<void> {
      slept.push_back(seconds);
      if (slept.size() >= waits_allowed) throw Enough{};
      co_await async::sleep(0);
    };
    options.rng = [](double low, double high) { return (low + high) / 2; };  // no jitter
    reconciler = std::make_unique<Reconciler>(*store, *client, refinds_of(refinds), options);
  }
  void close() {
    reconciler.reset();
    if (client) run(client->aclose());
    client.reset();
    if (store) run(store->close());
    store.reset();
  }

  // Runs the duty until its `waits`-th wait; gives the waits asked for.
  std::vector<double> run_duty(std::size_t waits) {
    slept.clear();
    waits_allowed = waits;
    EXPECT_THROW(run(reconciler->run()), Enough);
    return slept;
  }

  // Finished rows (missed, completed a minute after firing) for the rules and instants given.
  void finished(const std::vector<std::pair<int, Instant>>& moments) {
    for (const auto& [n, fire_at] : moments) {
      ASSERT_TRUE(run(store->record(rule(n), fire_at, "missed", MISSED, fire_at + std::chrono::minutes(1))));
    }
  }
  std::optional<std::string> mark(int n, Instant fire_at) { return run(store->entry(rule(n), fire_at))->reported; }
  std::vector<std::string> posted_rules(const RecordedRequest& request) {
    std::vector<std::string> rules;
    const Json body = request.json();
    for (const Json& outcome : body.at("outcomes")) rules.push_back(outcome.at("rule_id").get<std::string>());
    return rules;
  }
  void answer_with(OutcomeLedger& recording) {
    server.on("POST", "/agent/v1/outcomes",
              [&recording](const RecordedRequest& request) { return Answer::json(recording.answer(request)); });
  }

  halvane::test::LogCapture logs{"info"};
  halvane::test::TempDir dir;
  halvane::async::Loop loop;
  halvane::test::RunOn run{loop};
  FakeAgentServer server;
  MemoryRefinds refinds;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<client::Client> client;
  std::unique_ptr<Reconciler> reconciler;
  std::vector<double> slept;
  std::size_t waits_allowed = 1;
};

const Instant T0 = at("2026-03-01T08:00:00Z");

TEST(OutcomeDocument, CarriesTheRowAsTheJournalHoldsItWithItsRefinds) {
  store::JournalRow row{rule(7),     at("2026-03-01T08:00:00Z"),           "played",
                        1,           Json::array({{{"speaker_id", "s"}}}), at("2026-03-01T08:00:09.750Z"),
                        std::nullopt};
  const Json refound = Json::array({{{"speaker_id", "s"}, {"moved_to", RECORD_ADDRESSES.at(7)}, {"mismatch", false}}});
  EXPECT_EQ(outcome(row, refound).dump(),
            R"({"rule_id":"00000000-0000-4000-8000-000000000007","fire_at":"2026-03-01T08:00:00Z","status":"played",)"
            R"("results":[{"speaker_id":"s"}],"completed_at":"2026-03-01T08:00:09Z","refinds":[{"speaker_id":"s",)"
            R"("moved_to":"198.18.0.7","mismatch":false}]})");
  row.completed_at.reset();
  const Json bare = outcome(row, Json::array());
  EXPECT_EQ(bare.at("completed_at"), nullptr);
  EXPECT_EQ(bare.at("refinds"), Json::array());
}

TEST_F(ReportingTest, BacklogGoesOutOldestFirstInBackToBackCallsThenLooksEveryTenSeconds) {
  // 250 rows: equal instants go by rule id, whatever order they were written in; a started moment never goes.
  std::vector<std::pair<int, Instant>> moments;
  for (int i = 249; i >= 0; --i) moments.push_back({i, T0 + std::chrono::seconds(i / 2)});
  finished(moments);
  ASSERT_TRUE(run(store->start(rule(900), T0)));
  const Json learnt = {{"speaker_id", "x"}, {"moved_to", nullptr}, {"mismatch", true}};
  refinds.kept[key(rule(3), T0 + std::chrono::seconds(1))] = {learnt};
  OutcomeLedger recording;
  answer_with(recording);

  EXPECT_EQ(run_duty(1), std::vector<double>{REPORT_EVERY_S});

  const auto calls = server.requests("POST", "/agent/v1/outcomes");
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> expected;
  for (int i = 0; i < 250; ++i) expected.push_back(rule(i).text());
  EXPECT_EQ(posted_rules(calls[0]), std::vector<std::string>(expected.begin(), expected.begin() + 200));
  EXPECT_EQ(posted_rules(calls[1]), std::vector<std::string>(expected.begin() + 200, expected.end()));
  EXPECT_EQ(calls[0].json().at("outcomes").at(3).at("refinds"), Json::array({learnt}));
  EXPECT_EQ(mark(249, T0 + std::chrono::seconds(124)), "accepted");
  EXPECT_TRUE(refinds.kept.empty());
  EXPECT_EQ(run(store->entry(rule(900), T0))->reported, std::nullopt);
  const auto reported = logs.events("agent.reported");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0]["sent"], 200);
  EXPECT_EQ(reported[1]["sent"], 50);
  EXPECT_EQ(reported[1]["accepted"], 50);
  EXPECT_EQ(reported[1]["duplicates"], 0);
}

// A hub at rest reads nothing: after a look that found no row, the store is looked at again only once a moment
// was written finished through it. A row another store of the file wrote meanwhile waits for that.
TEST_F(ReportingTest, AfterALookThatFoundNothingOnlyAFinishedMomentSendsItToLookAgain) {
  OutcomeLedger recording;
  answer_with(recording);
  EXPECT_EQ(run(reconciler->report_once()), 0);
  store::Store other = run(store::Store::open(dir.path() / store::STORE_FILE));
  ASSERT_TRUE(run(other.record(rule(1), T0, "missed", MISSED, T0)));
  run(other.close());
  EXPECT_EQ(run(reconciler->report_once()), 0);
  EXPECT_TRUE(server.requests("POST", "/agent/v1/outcomes").empty());

  finished({{2, T0}});
  EXPECT_EQ(run(reconciler->report_once()), 2);
  EXPECT_EQ(run(reconciler->report_once()), 0);
  const auto calls = server.requests("POST", "/agent/v1/outcomes");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(posted_rules(calls[0]), (std::vector<std::string>{rule(1).text(), rule(2).text()}));
}

TEST_F(ReportingTest, AnAnswerMarksAndCountsOnlyTheRowsOfItsOwnCall) {
  finished({{1, T0}, {2, T0}, {3, T0}, {4, T0}});
  ASSERT_TRUE(run(store->start(rule(5), T0)));  // still playing
  for (int n : {1, 2, 3, 4, 5}) refinds.kept[key(rule(n), T0)] = {Json{{"speaker_id", std::to_string(n)}}};
  auto item = [](int n, std::string fire_at, bool duplicate, bool accepted = true) {
    return Json{{"accepted", accepted}, {"rule_id", rule(n).text()}, {"fire_at", fire_at}, {"duplicate", duplicate}};
  };
  server.on("POST", "/agent/v1/outcomes",
            Answer::json({{"outcomes",
                           {item(1, "2026-03-01T10:00:00.5+02:00", false),  // the same moment, written otherwise
                            item(2, "2026-03-01T08:00:00Z", true),
                            item(3, "2026-03-01T08:00:00Z", false, false),  // not accepted
                            item(5, "2026-03-01T08:00:00Z", false),         // still started: not this call's
                            item(6, "2026-03-01T08:00:00Z", false),         // never sent
                            item(1, "2026-03-01T08:00:00Z", true)}}}));     // named twice: the first counts

  EXPECT_EQ(run(reconciler->report_once()), 2);

  EXPECT_EQ(mark(1, T0), "accepted");
  EXPECT_EQ(mark(2, T0), "duplicate");
  EXPECT_EQ(mark(3, T0), std::nullopt);
  EXPECT_EQ(mark(4, T0), std::nullopt);
  const auto started = run(store->entry(rule(5), T0));
  EXPECT_EQ(started->status, store::to_text(store::Status::STARTED));
  EXPECT_EQ(started->reported, std::nullopt);
  std::set<std::string> kept;
  for (const auto& [moment, entries] : refinds.kept) kept.insert(moment);
  EXPECT_EQ(kept, (std::set<std::string>{key(rule(3), T0), key(rule(4), T0), key(rule(5), T0)}));
  const auto reported = logs.events("agent.reported");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["sent"], 4);
  EXPECT_EQ(reported[0]["accepted"], 1);
  EXPECT_EQ(reported[0]["duplicates"], 1);

  // The rows left out go again, in their place; an answer that settles none of them is followed by a pause.
  server.clear_requests();
  server.on("POST", "/agent/v1/outcomes", Answer::json({{"outcomes", {item(6, "2026-03-01T08:00:00Z", false)}}}));
  EXPECT_EQ(run_duty(1), std::vector<double>{REPORT_EVERY_S});
  const auto again = server.requests("POST", "/agent/v1/outcomes");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(posted_rules(again[0]), (std::vector<std::string>{rule(3).text(), rule(4).text()}));
  EXPECT_EQ(again[0].json().at("outcomes").at(0).at("refinds"), Json::array({Json{{"speaker_id", "3"}}}));
}

TEST_F(ReportingTest, ARefusalNamingARowSetsItAsideAndTheRestGoAtOnce) {
  struct Case {
    Json details;
    std::vector<int> refused;
  };
  const std::vector<Case> cases = {
      {Json{{"index", 3}, {"field", "status"}}, {3}},
      {Json::object(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // the whole call refused
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].details.dump());
    const Instant fire_at = T0 + std::chrono::hours(c);
    std::vector<std::pair<int, Instant>> moments;
    for (int n = 0; n < 10; ++n) moments.push_back({n, fire_at});
    finished(moments);
    for (int n = 0; n < 10; ++n) refinds.kept[key(rule(n), fire_at)] = {Json{{"speaker_id", "s"}}};
    server.clear_requests();
    logs.clear();
    OutcomeLedger recording;
    int answered = 0;  // the server keeps copies of a responder: the count stays here
    server.on("POST", "/agent/v1/outcomes", [&](const RecordedRequest& request) {
      if (answered++ == 0) return Answer::error(422, "AGENT_REPORT_INVALID", "bad outcome", cases[c].details);
      return Answer::json(recording.answer(request));
    });

    EXPECT_EQ(run_duty(1), std::vector<double>{REPORT_EVERY_S});  // no wait after rows were set aside

    const auto calls = server.requests("POST", "/agent/v1/outcomes");
    const std::size_t left = 10 - cases[c].refused.size();
    ASSERT_EQ(calls.size(), left == 0 ? 1u : 2u);
    if (left > 0) {
      EXPECT_EQ(calls[1].json().at("outcomes").size(), left);
    }
    const auto lines = logs.events("agent.report_refused");
    ASSERT_EQ(lines.size(), cases[c].refused.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int n = cases[c].refused[i];
      EXPECT_EQ(mark(n, fire_at), "refused");
      EXPECT_FALSE(refinds.kept.contains(key(rule(n), fire_at)));
      EXPECT_EQ(lines[i]["level"], "error");
      EXPECT_EQ(lines[i]["rule_id"], rule(n).text());
      EXPECT_EQ(lines[i]["fire_at"], utc_text(fire_at));
      EXPECT_EQ(lines[i]["status"], "missed");
      EXPECT_EQ(lines[i]["field"], cases[c].details.contains("field") ? Json("status") : Json(nullptr));
      EXPECT_THAT(lines[i]["error"].get<std::string>(), testing::HasSubstr("422"));
      EXPECT_EQ(lines[i]["next"], "set aside and not sent again; the server's sweep records the moment");
    }
    for (int n = 0; n < 10; ++n) {
      if (cases[c].refused.size() == 1 && n != 3) {
        EXPECT_EQ(mark(n, fire_at), "accepted");
      }
    }
  }
}

TEST_F(ReportingTest, ARefusalThatSetsNoRowAsideKeepsThemAndBacksOffFromThirtySeconds) {
  finished({{1, T0}, {2, T0}});
  const std::vector<Answer> refusals = {
      Answer::error(422, "AGENT_REPORT_INVALID", "m", {{"index", true}}),
      Answer::error(422, "AGENT_REPORT_INVALID", "m", {{"index", "1"}}),
      Answer::error(422, "AGENT_REPORT_INVALID", "m", {{"index", 1.0}}),
      Answer::error(422, "AGENT_REPORT_INVALID", "m", {{"index", -1}}),
      Answer::error(422, "AGENT_REPORT_INVALID", "m", {{"index", 2}}),  // past the call's two rows
      Answer::error(422, "VALIDATION_FAILED", "m"),
      Answer::error(409, "CONFLICT", "m"),
      Answer::error(404, "NOT_FOUND", "hubs are off"),
  };
  server.on("POST", "/agent/v1/outcomes", refusals);

  EXPECT_EQ(run_duty(8), (std::vector<double>{30, 60, 120, 240, 300, 300, 300, 300}));

  EXPECT_EQ(server.requests("POST", "/agent/v1/outcomes").size(), 8u);
  EXPECT_EQ(mark(1, T0), std::nullopt);
  EXPECT_EQ(mark(2, T0), std::nullopt);
  EXPECT_TRUE(logs.events("agent.report_refused").empty());
  const auto kept = logs.events("agent.report_refused_kept");
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept[0]["level"], "warning");
  EXPECT_EQ(kept[4]["retry_in_s"], 300);
  EXPECT_EQ(kept[0]["next"],
            "the rows are kept and sent again; a 404 means the server has hubs switched off (HALVANE_AGENTS)");
}

TEST_F(ReportingTest, AnUnreachableServerIsTriedAgainAfterTheLongerOfBackoffAndRetryAfter) {
  finished({{1, T0}, {2, T0}, {3, T0}});
  auto accept = [](int n) {
    return Answer::json(
        {{"outcomes",
          {{{"accepted", true}, {"rule_id", rule(n).text()}, {"fire_at", utc_text(T0)}, {"duplicate", false}}}}});
  };
  server.on("POST", "/agent/v1/outcomes",
            std::vector<Answer>{
                Answer::error(503, "UNAVAILABLE", "m").header("Retry-After", "7"),    // longer than 1 s
                Answer::error(503, "UNAVAILABLE", "m").header("Retry-After", "0.5"),  // shorter than 2 s
                Answer::error(429, "RATE_LIMITED", "m").header("Retry-After", "86400"),
                Answer::error(503, "UNAVAILABLE", "m").header("Retry-After", "inf"),
                accept(1),  // settles a row: both backoffs start over, and the next call goes at once
                Answer::text(502, "<html>"),
                Answer::error(409, "CONFLICT", "m"),
                accept(2),
                Answer::dropped(),
            });

  EXPECT_EQ(run_duty(7), (std::vector<double>{7, 2, 3600, 8, 1, 30, 1}));

  const auto lines = logs.events("agent.report_unreachable");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["retry_in_s"], 7);
  EXPECT_EQ(lines[2]["retry_in_s"], 3600);
  EXPECT_THAT(lines[0]["error"].get<std::string>(), testing::HasSubstr("503"));
  EXPECT_EQ(mark(1, T0), "accepted");
  EXPECT_EQ(mark(2, T0), "accepted");
  EXPECT_EQ(mark(3, T0), std::nullopt);
}

TEST_F(ReportingTest, ARevokedTokenEndsTheDutyWithNothingMarked) {
  finished({{1, T0}});
  server.on("POST", "/agent/v1/outcomes", Answer::error(401, "UNAUTHENTICATED", "who"));
  slept.clear();
  waits_allowed = 100;
  EXPECT_THROW(run(reconciler->run()), client::RevokedError);
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(mark(1, T0), std::nullopt);
}

TEST_F(ReportingTest, EachMomentIsReportedOnceAcrossARestartAndALostAnswer) {
  // One row finished before the hub stopped and never reported; another whose report reached the server but
  // whose answer was lost on the way back.
  finished({{1, T0}});
  close();
  open();
  finished({{2, T0 + std::chrono::seconds(1)}});
  refinds.kept[key(rule(2), T0 + std::chrono::seconds(1))] = {Json{{"speaker_id", "s"}}};
  OutcomeLedger recording;
  int calls = 0;
  server.on("POST", "/agent/v1/outcomes", [&](const RecordedRequest& request) {
    Json taken = recording.answer(request);
    return calls++ == 0 ? Answer::dropped() : Answer::json(taken);
  });
  EXPECT_THROW(run(reconciler->report_once()), client::UnreachableError);
  EXPECT_EQ(mark(1, T0), std::nullopt);

  close();
  open();
  EXPECT_EQ(run(reconciler->report_once()), 2);
  EXPECT_EQ(mark(1, T0), "duplicate");  // the server had both from the call whose answer was lost
  EXPECT_EQ(mark(2, T0 + std::chrono::seconds(1)), "duplicate");
  EXPECT_TRUE(refinds.kept.empty());

  close();
  open();
  EXPECT_EQ(run(reconciler->report_once()), 0);
  EXPECT_EQ(server.requests("POST", "/agent/v1/outcomes").size(), 2u);
  EXPECT_EQ(recording.recorded().size(), 2u);
  for (const auto& [moment, times] : recording.received()) EXPECT_EQ(times, 2) << moment;
}

TEST_F(ReportingTest, AnsweredRowsWhoseMarksTheStoreRefusedAreMarkedLaterAndNotSentAgain) {
  finished({{1, T0}});
  refinds.kept[key(rule(1), T0)] = {Json{{"speaker_id", "s"}}};
  OutcomeLedger recording;
  answer_with(recording);
  {
    // Another writer holds the file: the store's writes fail once its busy wait is over; its reads go on.
    auto other = store::sqlite::Connection::open((dir.path() / store::STORE_FILE).string());
    other.exec("BEGIN IMMEDIATE");
    EXPECT_THROW(run(reconciler->report_once()), store::DatabaseError);
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(mark(1, T0), std::nullopt);
  EXPECT_EQ(run(reconciler->report_once()), 0);  // the kept mark is written; nothing is sent again
  EXPECT_EQ(mark(1, T0), "accepted");
  EXPECT_TRUE(refinds.kept.empty());
  EXPECT_EQ(server.requests("POST", "/agent/v1/outcomes").size(), 1u);
}

}  // namespace
}  // namespace halvane_agent::reconcile
