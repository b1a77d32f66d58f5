// Plans held by the store: which acknowledged plan governs a moment, saving and acknowledging by enrolment,
// taking back an unconfirmed acknowledgement, and pruning the plans that can no longer govern anything.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/json/document.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

namespace store = halvane_agent::store;
using halvane::async::Awaitable;
using halvane::time::Instant;
using halvane::time::Uuid;
using store::HeldPlan;
using store::Json;

using halvane::test::at;
Uuid plans_rule(std::string_view text) { return *Uuid::parse(text); }

const Uuid HELD = plans_rule("0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11");
const Uuid OTHER = plans_rule("7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b");

HeldPlan plan(std::int64_t revision, const char* handover, bool confirmed, const std::vector<Uuid>& rules = {}) {
  Json entries = Json::array();
  for (const Uuid& id : rules) entries.push_back(Json{{"rule_id", id.text()}, {"sound", "x"}});
  HeldPlan held;
  held.revision = revision;
  held.plan = Json{{"revision", revision}, {"entries", entries}};
  held.fetched_at = at("2026-03-01T09:00:00Z");
  if (handover) held.handover_at = at(handover);
  held.confirmed = confirmed;
  return held;
}

// ---- governing -----------------------------------------------------------------------------------------

TEST(StoreGoverning, ChoosesByHandOverThenWalksBackForTheRule) {
  const char* t0 = "2026-03-01T10:00:00Z";
  const char* t1 = "2026-03-01T11:00:00Z";
  const std::vector<HeldPlan> none;
  const std::vector<HeldPlan> confirmed_pair{plan(1, t0, true), plan(2, t1, true)};
  const std::vector<HeldPlan> unconfirmed_last{plan(1, t0, true), plan(2, t1, false, {HELD})};
  const std::vector<HeldPlan> both_unconfirmed{plan(1, t0, false), plan(2, t1, false)};
  const std::vector<HeldPlan> null_handover{plan(1, t0, false), plan(2, nullptr, true), plan(3, t1, false)};
  const std::vector<HeldPlan> handovers_out_of_order{plan(9, t1, true), plan(5, t0, true)};
  const std::vector<HeldPlan> walk{plan(1, t0, true), plan(2, t0, false, {HELD}), plan(3, t1, false)};
  const struct {
    const char* name;
    const std::vector<HeldPlan>& plans;
    const char* fire_at;
    std::optional<Uuid> rule_id;
    std::optional<std::int64_t> revision;  // of the governing plan; none when no plan governs
  } cases[] = {
      {"nothing acknowledged", none, t0, std::nullopt, std::nullopt},
      {"nothing acknowledged, with a rule", none, t0, HELD, std::nullopt},
      {"before the first hand-over", confirmed_pair, "2026-03-01T09:59:59Z", HELD, std::nullopt},
      {"exactly at a hand-over", confirmed_pair, t0, std::nullopt, 1},
      {"a second before the next hand-over", confirmed_pair, "2026-03-01T10:59:59.999Z", std::nullopt, 1},
      {"at the next hand-over", confirmed_pair, t1, std::nullopt, 2},
      {"chosen plan confirmed but lacking the rule", confirmed_pair, t1, OTHER, 2},
      {"unconfirmed plan holding the rule", unconfirmed_last, t1, HELD, 2},
      {"unconfirmed plan lacking the rule", unconfirmed_last, t1, OTHER, 1},
      {"unconfirmed plan, no rule", unconfirmed_last, t1, std::nullopt, 2},
      {"no plan qualifies: the first one", both_unconfirmed, t1, OTHER, 1},
      {"null hand-over is never chosen by time", null_handover, "2026-03-01T10:30:00Z", std::nullopt, 1},
      {"null hand-over may end the walk", null_handover, t1, OTHER, 2},
      {"the one acknowledged last wins", handovers_out_of_order, t1, std::nullopt, 5},
      {"walk stops at the plan holding the rule", walk, t1, HELD, 2},
      {"walk goes back to the last confirmed", walk, t1, OTHER, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldPlan* found = store::governing(c.plans, at(c.fire_at), c.rule_id);
    ASSERT_EQ(found != nullptr, c.revision.has_value());
    if (found) {
      EXPECT_EQ(found->revision, *c.revision);
    }
  }
}

TEST(StoreGoverning, HoldsRuleMatchesTheCanonicalTextExactly) {
  const struct {
    const char* document;
    bool holds;
  } cases[] = {
      {R"({})", false},
      {R"({"entries": null})", false},
      {R"({"entries": []})", false},
      {R"({"entries": [{"rule_id": "0A3F1C52-8D1E-4C57-9A3B-2F0E5D7C9B11"}]})", false},
      {R"({"entries": [{"sound": "x"}, 7, {"rule_id": null}]})", false},
      {R"({"entries": [{"rule_id": "7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b"},
                       {"rule_id": "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11"}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    HeldPlan held;
    held.plan = Json::parse(c.document);
    EXPECT_EQ(held.holds_rule(HELD), c.holds);
  }
}

// ---- Plans in the store --------------------------------------------------------------------------------

class StorePlansTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-plans-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / store::STORE_FILE;
    store_.emplace(run(store::Store::open(path_)));
  }
  void TearDown() override {
    if (store_) run(store_->close());
    std::filesystem::remove_all(dir_);
  }

  store::Store& db() { return *store_; }
  void exec(std::string_view script) { store::sqlite::Connection::open(path_.string()).exec(script); }
  std::vector<std::int64_t> column(std::string_view query) {
    std::vector<std::int64_t> values;
    for (const auto& row : store::sqlite::Connection::open(path_.string()).fetch(query)) {
      values.push_back(std::get<std::int64_t>(row.at(0)));
    }
    return values;
  }
  std::vector<std::int64_t> revisions(const std::vector<HeldPlan>& plans) {
    std::vector<std::int64_t> out;
    for (const auto& held : plans) out.push_back(held.revision);
    return out;
  }

  halvane::async::Loop io_;
  halvane::test::RunOn run{io_};
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::optional<store::Store> store_;
};

TEST_F(StorePlansTest, SavingAgainKeepsTheAcknowledgementAndReplacesTheRest) {
  const Json first = Json::parse(R"({"revision": 5, "zeta": 1, "alpha": "Küche"})");
  const Json second = Json::parse(R"({"revision": 5, "entries": [], "b": 2})");
  run(db().save_plan(5, first, at("2026-03-01T09:00:00Z"), "d1", "s1"));
  EXPECT_EQ(run(db().latest_plan()),
            (HeldPlan{5, first, at("2026-03-01T09:00:00Z"), std::nullopt, true, "d1", "s1"}));

  run(db().acknowledge(5, at("2026-03-01T10:00:00.5Z"), false));
  run(db().save_plan(5, second, at("2026-03-01T09:30:00Z"), "d2"));
  EXPECT_EQ(run(db().acknowledged_plans()),
            (std::vector<HeldPlan>{{5, second, at("2026-03-01T09:30:00Z"), at("2026-03-01T10:00:00Z"),
                                    false, "d2", std::nullopt}}));
  EXPECT_EQ(column("SELECT ack_order FROM plan"), (std::vector<std::int64_t>{1}));
}

// What the store keeps of the latest plan is its document without the lists of items, taken when it is saved
// and shared rather than read and parsed again, until another plan (saved here or by another process) or another
// enrolment takes its place; the whole plan is read from the file.
TEST_F(StorePlansTest, TheLatestDocumentIsKeptUntilAnotherTakesItsPlace) {
  EXPECT_EQ(run(db().latest_document()), nullptr);
  auto kept = std::make_shared<HeldPlan>(plan(5, nullptr, true, {Uuid::v4()}));
  kept->plan["home"] = Json{{"timezone", "Europe/Paris"}, {"dnd_until", nullptr}};
  kept->plan["speakers"] = Json::array({Json{{"id", "s1"}}});
  kept->plan["audio"] = Json::array({Json{{"ref", "a1"}}});
  kept->plan["days"] = Json::array({"2026-03-01", "2026-03-02"});
  run(db().save_plan(kept));
  const auto head = run(db().latest_document());
  EXPECT_EQ(head->dump(),
            R"({"revision":5,"home":{"timezone":"Europe/Paris","dnd_until":null},"days":["2026-03-01","2026-03-02"]})");
  EXPECT_EQ(run(db().latest_document()), head);
  EXPECT_EQ(run(db().latest_plan()), (HeldPlan{5, kept->plan, kept->fetched_at, std::nullopt, true, {}, {}}));

  {
    store::Store other = run(store::Store::open(path_));
    run(other.save_plan(5, Json{{"revision", 5}, {"by", "other"}}, at("2026-03-01T09:00:01Z")));
    run(other.close());
  }
  EXPECT_EQ(*run(db().latest_document()), (Json{{"revision", 5}, {"by", "other"}}));

  run(db().save_plan(7, Json{{"revision", 7}}, at("2026-03-01T09:00:00Z")));
  run(db().save_plan(6, Json{{"revision", 6}}, at("2026-03-01T09:00:00Z")));
  EXPECT_EQ(*run(db().latest_document()), (Json{{"revision", 7}}));
  EXPECT_EQ(run(db().latest_plan())->plan, (Json{{"revision", 7}}));

  run(db().begin_enrolment("hv_ag_123456", {}));
  EXPECT_EQ(run(db().latest_document()), nullptr);
}

// A plan just taken is held as its document and its head: the store writes the whole document, keeps the head
// and reads the whole plan back from the file; the plan then holds the stored text in place of its document. The
// caller's step between the two (handing back what the write freed) finds the row written and the plan holding
// neither the document taken nor the text read back.
TEST_F(StorePlansTest, APlanTakenAsItsDocumentIsStoredWhole) {
  const std::string text =
      R"({"revision":5,"entries":[{"rule_id":"r","big":123456789012345678901234567890}],"home":{"timezone":"UTC"},)"
      R"("audio":[{"ref":"a1","url":"u"}],"speakers":[],"f":2.0})";
  auto kept = std::make_shared<HeldPlan>(plan(5, nullptr, true, {}));
  auto document = std::make_shared<halvane::json::Document>(text, text.size());
  const std::array<std::string_view, 3> lists = {"entries", "audio", "speakers"};
  kept->plan = document->without(lists);
  kept->document = std::move(document);
  const std::weak_ptr<const halvane::json::Document> taken = kept->document;
  const std::string head = R"({"revision":5,"home":{"timezone":"UTC"},"f":2.0})";
  int between = 0;
  run(db().save_plan(kept, [&]() -> Awaitable<void> {
    ++between;
    EXPECT_TRUE(taken.expired());
    EXPECT_EQ(kept->document, nullptr);
    const auto stored = co_await db().latest_document();
    EXPECT_EQ(stored ? stored->dump() : "none", head);
  }));
  EXPECT_EQ(between, 1);
  EXPECT_EQ(run(db().latest_document())->dump(), head);
  const Json whole = halvane::json::parse(text, text.size());
  // The document taken is let go; the plan now holds the stored text read again, which reads as the same plan.
  EXPECT_TRUE(taken.expired());
  ASSERT_NE(kept->document, nullptr);
  EXPECT_EQ(kept->document->dumps(), halvane::json::dumps(whole));
  EXPECT_EQ(kept->document->canonical(), halvane::json::canonical(whole));
  EXPECT_EQ(run(db().latest_plan()), (HeldPlan{5, whole, kept->fetched_at, std::nullopt, true, {}, {}}));
  EXPECT_EQ(halvane::json::dumps(run(db().latest_plan())->plan), halvane::json::dumps(whole));
}

// Readers that need only the plans' small members get the documents without their lists of items; the firer,
// which holds its views of some plans, gets those without them too, but only where a confirmed plan's revision
// and digest are the ones it viewed (an unconfirmed plan's rules still decide which plan governs).
TEST_F(StorePlansTest, PlansAreReadWithoutTheirItemsWhereTheReaderNeedsNone) {
  auto whole = [](std::int64_t revision) {
    return Json{{"revision", revision},
                {"entries", Json::array({Json{{"rule_id", HELD.text()}}})},
                {"home", Json{{"timezone", "Europe/Paris"}}},
                {"speakers", Json::array()},
                {"audio", Json::array({Json{{"ref", "a1"}}})}};
  };
  for (const std::int64_t revision : {5, 6, 7}) {
    run(db().save_plan(revision, whole(revision), at("2026-03-01T09:00:00Z"), "d" + std::to_string(revision)));
  }
  run(db().acknowledge(5, at("2026-03-01T10:00:00Z")));
  run(db().acknowledge(6, at("2026-03-01T11:00:00Z"), false));
  run(db().acknowledge(7, at("2026-03-01T12:00:00Z")));
  auto head_of = [](std::int64_t revision) {
    return Json{{"revision", revision}, {"home", Json{{"timezone", "Europe/Paris"}}}};
  };

  const std::vector<HeldPlan> all = run(db().acknowledged_plans());
  const std::vector<HeldPlan> heads = run(db().acknowledged_heads());
  ASSERT_EQ(heads.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    HeldPlan expected = all[i];
    expected.plan = head_of(expected.revision);
    EXPECT_EQ(heads[i], expected);
  }

  const std::vector<HeldPlan> viewed =
      run(db().acknowledged_plans({{5, "d5"}, {6, "d6"}, {7, "another digest"}, {8, "d8"}}));
  ASSERT_EQ(revisions(viewed), (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(viewed[0].plan, head_of(5));
  EXPECT_EQ(viewed[1].plan, whole(6));
  EXPECT_EQ(viewed[2].plan, whole(7));
  EXPECT_EQ(run(db().acknowledged_plans({})), all);
}

#if defined(__linux__)
// The bytes this process has read from files so far (the kernel's count, over every thread: the store reads on
// its worker).
std::int64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::int64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The firer reads the heads of the plans it holds every minute, and again as soon as a new one is acknowledged. A
// busy plan's document is megabytes stored in the row before the small columns, so a head read from the row walks
// all of its pages; the heads are read without touching the documents at all, those of the plans a newer one is
// replacing included, and the pruning asks its questions of the heads too.
TEST_F(StorePlansTest, TheHeadsOfViewedPlansAreReadWithoutReadingTheirDocuments) {
  Json entries = Json::array();
  for (int i = 0; i < 8000; ++i) {
    entries.push_back(Json{{"rule_id", HELD.text()}, {"label", std::string(200, static_cast<char>('a' + i % 26))}});
  }
  run(db().save_plan(5, Json{{"revision", 5}, {"entries", std::move(entries)}}, at("2026-03-01T09:00:00Z"),
                     "d5"));
  run(db().acknowledge(5, at("2026-03-01T10:00:00Z")));
  std::vector<store::ViewedPlan> viewed = {{5, "d5"}};
  run(db().acknowledged_and_latest(viewed));  // the latest plan's head is read whole once, then kept
  auto bytes_of_a_reading = [this, &viewed] {
    const std::int64_t before = bytes_read_by_process();
    const store::HeldAndLatest read = run(db().acknowledged_and_latest(viewed));
    EXPECT_EQ(read.acknowledged.at(0).plan, (Json{{"revision", 5}}));
    EXPECT_EQ(read.acknowledged.size(), viewed.size());
    return bytes_read_by_process() - before;
  };
  EXPECT_LT(bytes_of_a_reading(), 64 * 1024) << "the plan's document (megabytes) was read again";
  // A newer plan taken and acknowledged: the reading that follows reads neither document.
  run(db().save_plan(6, Json{{"revision", 6}, {"entries", Json::array()}}, at("2026-03-01T11:00:00Z"), "d6"));
  run(db().acknowledge(6, at("2026-03-01T12:00:00Z")));
  viewed.push_back({6, "d6"});
  EXPECT_LT(bytes_of_a_reading(), 64 * 1024) << "the replaced plan's document (megabytes) was read again";
  // A server sending plans every few seconds: all of them are held for their last two minutes, and the first one's
  // document is still not read again.
  for (std::int64_t revision = 7; revision <= 10; ++revision) {
    const std::string digest = "d" + std::to_string(revision);
    run(db().save_plan(revision, Json{{"revision", revision}, {"entries", Json::array()}},
                       at("2026-03-01T12:00:0" + std::to_string(revision - 6) + "Z"), digest));
    run(db().acknowledge(revision, at("2026-03-01T12:00:0" + std::to_string(revision - 6) + "Z")));
    viewed.push_back({revision, digest});
    EXPECT_LT(bytes_of_a_reading(), 64 * 1024) << "a held plan's document was read again, " << viewed.size() << " held";
  }

  // The pruning that follows an acknowledgement asks which plans may go from the heads alone as well; it drops
  // the replaced plan only once the newer one's hand-over is two minutes past.
  const std::int64_t before = bytes_read_by_process();
  EXPECT_EQ(run(db().prune_plans(at("2026-03-01T12:01:00Z"))), 0);
  EXPECT_LT(bytes_read_by_process() - before, 64 * 1024) << "a plan's document was read to prune";
}
#endif

// A byte of a held plan's stored text gone bad (the engine's own check still passes: the file is whole, the text
// is not) must not stop every reader of the held plans: whichever reader meets it first drops the plan, says so
// once naming the file and the revision, and every reader goes on with the plans that still read.
TEST_F(StorePlansTest, AHeldPlanWhoseTextNoLongerReadsIsDroppedOnceAndTheRestStillServe) {
  auto whole = [](std::int64_t revision) {
    return Json{{"revision", revision},
                {"entries", Json::array({Json{{"rule_id", HELD.text()}}})},
                {"home", Json{{"timezone", "Europe/Madrid"}}}};
  };
  const struct {
    const char* reader;
    std::function<Awaitable<std::vector<std::int64_t>>(store::Store&)> read;
  } readers[] = {
      {"acknowledged_plans",
       [this](store::Store& held) -> Awaitable<std::vector<std::int64_t>> {
         co_return revisions(co_await held.acknowledged_plans());
       }},
      {"acknowledged_heads",
       [this](store::Store& held) -> Awaitable<std::vector<std::int64_t>> {
         co_return revisions(co_await held.acknowledged_heads());
       }},
      {"latest_document",
       [](store::Store& held) -> Awaitable<std::vector<std::int64_t>> {
         const auto head = co_await held.latest_document();
         co_return std::vector<std::int64_t>{head->at("revision").get<std::int64_t>()};
       }},
      {"latest_plan",
       [](store::Store& held) -> Awaitable<std::vector<std::int64_t>> {
         const auto latest = co_await held.latest_plan();
         co_return std::vector<std::int64_t>{latest->plan.at("revision").get<std::int64_t>()};
       }},
      {"plan",
       [](store::Store& held) -> Awaitable<std::vector<std::int64_t>> {
         std::vector<std::int64_t> read;
         for (const std::int64_t revision : {7, 6}) {
           const auto plan = co_await held.plan(revision);
           if (plan) read.push_back(plan->plan.at("revision").get<std::int64_t>());
         }
         co_return read;
       }},
  };
  // One byte of the newest plan's text becomes one that no UTF-8 text holds.
  auto rot_newest = [this] {
    exec("UPDATE plan SET document = replace(document, 'Madrid', 'Madr' || CAST(X'FF' AS TEXT) || 'd') "
         "WHERE revision = 7");
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.reader);
    exec("DELETE FROM plan");
    for (const std::int64_t revision : {5, 6, 7}) {
      run(db().save_plan(revision, whole(revision), at("2026-03-01T09:00:00Z")));
      run(db().acknowledge(revision, at("2026-03-01T10:00:00Z")));
    }
    rot_newest();
    ASSERT_EQ(std::get<std::string>(store::sqlite::Connection::open(path_.string()).fetch("PRAGMA integrity_check")
                                        .at(0)
                                        .at(0)),
              "ok");

    // A store opened afresh reads the stored texts, as a hub does when it starts.
    halvane::test::LogCapture logs;
    store::Store reopened = run(store::Store::open(path_));
    const std::vector<std::int64_t> read = run(reader.read(reopened));
    EXPECT_EQ(read.back(), 6);
    EXPECT_EQ(std::count(read.begin(), read.end(), 7), 0);
    EXPECT_EQ(revisions(run(reopened.acknowledged_plans())), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(column("SELECT revision FROM plan ORDER BY revision"), (std::vector<std::int64_t>{5, 6}));
    const auto said = logs.events("agent.stored_plan_unreadable");
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(logs.lines());
    EXPECT_EQ(said[0]["level"], "error");
    EXPECT_EQ(said[0]["path"], path_.string());
    EXPECT_EQ(said[0]["revision"], 7);

    // The server's plan is kept again, whole.
    run(reopened.save_plan(7, whole(7), at("2026-03-01T09:05:00Z")));
    run(reopened.acknowledge(7, at("2026-03-01T10:05:00Z")));
    EXPECT_EQ(revisions(run(reopened.acknowledged_plans())), (std::vector<std::int64_t>{5, 6, 7}));
    run(reopened.close());

    // The plan saved again between the reading that found its text unreadable and the row's deletion: only the
    // row as read goes, never the one saved since. The saving writer holds the file's write lock from before the
    // reading, so the reader's deletion waits for it (the store waits seconds for a busy file) and comes after.
    rot_newest();
    store::Store racing = run(store::Store::open(path_));
    store::sqlite::Connection saver = store::sqlite::Connection::open(path_.string());
    saver.exec("BEGIN IMMEDIATE");
    saver.exec("UPDATE plan SET document = replace(document, 'Madr' || CAST(X'FF' AS TEXT) || 'd', 'Madrid'), "
               "fetched_at = replace(fetched_at, '09:05', '09:06') WHERE revision = 7");
    std::jthread saved([&saver] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      saver.exec("COMMIT");
    });
    const std::vector<std::int64_t> read_while_saved = run(reader.read(racing));
    saved.join();
    // Any other reader leaves out the one it found unreadable, as it did above; a reader of the latest one reads
    // again after the deletion, and finds the plan saved since.
    const bool latest = std::string_view(reader.reader).starts_with("latest");
    EXPECT_EQ(read_while_saved, (latest ? std::vector<std::int64_t>{7} : read));
    EXPECT_EQ(column("SELECT revision FROM plan ORDER BY revision"), (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_EQ(run(racing.acknowledged_plans()).back().plan, whole(7));
    run(racing.close());
  }
}

TEST_F(StorePlansTest, AcknowledgementsTakePlacesInTheOrderOfTheCalls) {
  for (std::int64_t revision : {9, 5, 7})
    run(db().save_plan(revision, Json::object(), at("2026-03-01T09:00:00Z")));
  run(db().acknowledge(9, at("2026-03-01T10:00:00Z")));
  try {
    run(db().acknowledge(4, at("2026-03-01T10:30:00Z")));
    FAIL() << "a plan not held was acknowledged";
  } catch (const halvane::KeyError& error) {
    EXPECT_STREQ(error.what(), "plan revision 4 was acknowledged but is not held");
  }
  run(db().acknowledge(5, at("2026-03-01T11:00:00Z")));
  run(db().acknowledge(7, std::nullopt));
  EXPECT_EQ(revisions(run(db().acknowledged_plans())), (std::vector<std::int64_t>{9, 5, 7}));
  EXPECT_EQ(column("SELECT ack_order FROM plan ORDER BY ack_order"), (std::vector<std::int64_t>{1, 2, 3}));

  run(db().acknowledge(9, at("2026-03-01T12:00:00Z")));  // again: the last place
  EXPECT_EQ(revisions(run(db().acknowledged_plans())), (std::vector<std::int64_t>{5, 7, 9}));
  EXPECT_EQ(column("SELECT ack_order FROM plan ORDER BY ack_order"), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(run(db().latest_plan())->revision, 9);

  run(db().save_plan(12, Json::object(), at("2026-03-01T12:30:00Z")));  // newest, not yet acknowledged
  const auto latest = run(db().latest_plan());
  EXPECT_EQ(latest->revision, 12);
  EXPECT_EQ(latest->handover_at, std::nullopt);
  EXPECT_TRUE(latest->confirmed);
}

TEST_F(StorePlansTest, OnlyTheCurrentEnrolmentsPlansAreSeen) {
  run(db().save_plan(1, Json::object(), at("2026-03-01T09:00:00Z")));
  run(db().acknowledge(1, at("2026-03-01T10:00:00Z")));
  run(db().begin_enrolment("hv_ag_aaaaaa", {}));
  EXPECT_EQ(run(db().latest_plan()), std::nullopt);

  run(db().save_plan(1, Json::object(), at("2026-03-01T11:00:00Z")));
  run(db().acknowledge(1, at("2026-03-01T11:00:00Z")));
  EXPECT_EQ(column("SELECT ack_order FROM plan"), (std::vector<std::int64_t>{1}));  // places begin again

  // A plan written beside us under another enrolment is never ours, though its place counts.
  exec(
      "INSERT INTO plan (enrolment, revision, document, fetched_at, ack_order, handover_at) VALUES "
      "('hv_ag_bbbbbb', 50, '{}', '2026-03-01T11:00:00Z', 9, '2026-03-01T11:00:00Z');");
  EXPECT_EQ(run(db().latest_plan())->revision, 1);
  EXPECT_EQ(revisions(run(db().acknowledged_plans())), (std::vector<std::int64_t>{1}));
  EXPECT_THROW(run(db().acknowledge(50, std::nullopt)), halvane::KeyError);
  run(db().save_plan(2, Json::object(), at("2026-03-01T12:00:00Z")));
  run(db().acknowledge(2, at("2026-03-01T12:00:00Z")));
  EXPECT_EQ(column("SELECT ack_order FROM plan WHERE revision = 2"), (std::vector<std::int64_t>{10}));
}

TEST_F(StorePlansTest, OnlyAnUnconfirmedAcknowledgementIsWithdrawn) {
  for (std::int64_t revision : {3, 4}) run(db().save_plan(revision, Json::object(), at("2026-03-01T09:00:00Z")));
  run(db().acknowledge(3, at("2026-03-01T10:00:00Z")));
  run(db().acknowledge(4, at("2026-03-01T11:00:00Z"), false));

  EXPECT_FALSE(run(db().withdraw_acknowledgement(3)));  // confirmed: stays
  EXPECT_TRUE(run(db().withdraw_acknowledgement(4)));
  EXPECT_FALSE(run(db().withdraw_acknowledgement(4)));
  EXPECT_FALSE(run(db().withdraw_acknowledgement(99)));

  EXPECT_EQ(revisions(run(db().acknowledged_plans())), (std::vector<std::int64_t>{3}));
  const auto withdrawn = run(db().latest_plan());
  EXPECT_EQ(withdrawn->revision, 4);
  EXPECT_EQ(withdrawn->handover_at, std::nullopt);
  EXPECT_TRUE(withdrawn->confirmed);
}

TEST_F(StorePlansTest, PruningDropsOnlyPlansThatCanNoLongerGovern) {
  struct Kept {
    std::int64_t revision;
    bool acknowledged;
    const char* handover;  // none: acknowledged without one
    bool confirmed;
  };
  const struct {
    const char* name;
    std::vector<Kept> plans;  // the acknowledged ones in the order of acknowledgement
    int other_enrolment;      // plans kept beside us under another enrolment
    const char* now;
    std::int64_t dropped;
    std::vector<std::int64_t> kept;
  } cases[] = {
      {"empty table", {}, 0, "2026-03-01T12:00:00Z", 0, {}},
      {"only other enrolments", {}, 2, "2026-03-01T12:00:00Z", 2, {}},
      {"the plan in force stays", {{1, true, "2026-03-01T10:00:00Z", true}}, 0, "2026-03-01T12:00:00Z", 0, {1}},
      {"previous plan kept until 120 s after the hand-over",
       {{1, true, "2026-03-01T10:00:00Z", true}, {2, true, "2026-03-01T12:00:00Z", true}},
       0,
       "2026-03-01T12:01:59.9Z",
       0,
       {1, 2}},
      {"previous plan dropped at 120 s",
       {{1, true, "2026-03-01T10:00:00Z", true}, {2, true, "2026-03-01T12:00:00Z", true}},
       0,
       "2026-03-01T12:02:00Z",
       1,
       {2}},
      {"unconfirmed plan in force keeps the last confirmed one",
       {{1, true, "2026-03-01T10:00:00Z", true},
        {2, true, "2026-03-01T10:30:00Z", true},
        {3, true, "2026-03-01T11:00:00Z", false}},
       0,
       "2026-03-01T12:00:00Z",
       1,
       {2, 3}},
      {"confirmed then unconfirmed in force: nothing dropped",
       {{1, true, "2026-03-01T10:00:00Z", true}, {2, true, "2026-03-01T11:00:00Z", false}},
       0,
       "2026-03-01T12:00:00Z",
       0,
       {1, 2}},
      {"both unconfirmed: the earlier goes",
       {{1, true, "2026-03-01T10:00:00Z", false}, {2, true, "2026-03-01T11:00:00Z", false}},
       0,
       "2026-03-01T12:00:00Z",
       1,
       {2}},
      {"a null hand-over is never in force",
       {{5, true, nullptr, true}, {3, false, nullptr, true}, {7, false, nullptr, true}},
       0,
       "2026-03-01T12:00:00Z",
       1,
       {5, 7}},
      {"unacknowledged plans older than the newest acknowledged go",
       {{8, true, "2026-03-01T10:00:00Z", true}, {7, false, nullptr, true}, {9, false, nullptr, true}},
       0,
       "2026-03-01T12:00:00Z",
       1,
       {8, 9}},
      {"nothing acknowledged: nothing fetched goes",
       {{3, false, nullptr, true}, {4, false, nullptr, true}},
       0,
       "2026-03-01T12:00:00Z",
       0,
       {3, 4}},
      {"the count covers every deletion",
       {{2, true, "2026-03-01T10:00:00Z", true}, {3, true, "2026-03-01T11:00:00Z", true}, {1, false, nullptr, true}},
       2,
       "2026-03-01T12:00:00Z",
       4,
       {3}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string enrolment = "hv_ag_" + std::to_string(100000 + ++round);
    run(db().begin_enrolment(enrolment, {}));
    for (const Kept& kept : c.plans)
      run(db().save_plan(kept.revision, Json::object(), at("2026-03-01T09:00:00Z")));
    for (const Kept& kept : c.plans) {
      if (!kept.acknowledged) continue;
      std::optional<Instant> handover;
      if (kept.handover) handover = at(kept.handover);
      run(db().acknowledge(kept.revision, handover, kept.confirmed));
    }
    for (int i = 0; i < c.other_enrolment; ++i) {
      exec("INSERT INTO plan (enrolment, revision, document, fetched_at) VALUES ('hv_ag_other', " +
           std::to_string(100 + i) + ", '{}', '2026-03-01T09:00:00Z');");
    }

    EXPECT_EQ(run(db().prune_plans(at(c.now))), c.dropped);
    EXPECT_EQ(column("SELECT revision FROM plan ORDER BY revision"), c.kept);
  }
}

}  // namespace
