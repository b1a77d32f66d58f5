// The typed plan view: which held plan governs each moment, entries that name no moment, the lookups of
// speakers and sounds with the errors of a malformed block, and one reading per revision across rereads.
#include "halvane_agent/plans.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/json/document.h"
#include "halvane_agent/orders/reading.h"
#include "support/speaker_entry.h"

namespace halvane_agent::plans {
namespace {

const std::string R1 = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
const std::string R2 = "7b9e0d44-1c2a-4e6f-8a5b-3d4c5e6f7a8b";
const Instant NOW = halvane::time::parse_instant("2026-03-01T12:00:00Z");

std::string hours_ago(double hours) {
  return halvane::time::utc_text(
      NOW - std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double, std::ratio<3600>>(hours)));
}

Json entry(const std::string& rule, const std::string& fire_at) {
  return Json{{"rule_id", rule}, {"fire_at", fire_at}};
}

store::HeldPlan held(std::int64_t revision, std::vector<Json> entries, double handover_hours_ago,
                     bool confirmed = true) {
  store::HeldPlan plan;
  plan.revision = revision;
  plan.plan = Json{{"revision", revision}, {"entries", Json(entries)}};
  plan.handover_at = NOW - std::chrono::duration_cast<Instant::duration>(
                               std::chrono::duration<double, std::ratio<3600>>(handover_hours_ago));
  plan.confirmed = confirmed;
  plan.digest = plan.plan.dump();  // what the server's digest stands for: the document
  return plan;
}

// (revision, rule, fire_at text) of every governed moment, in walk order.
std::vector<std::string> walk(const HeldPlans& plans) {
  std::vector<std::string> out;
  for (const Governed& moment : plans.governed()) {
    out.push_back(std::to_string(moment.plan->revision()) + " " + moment.at().rule_id.text().substr(0, 4) + " " +
                  halvane::time::utc_text(moment.at().fire_at));
  }
  return out;
}

TEST(HeldPlans, EachMomentComesFromThePlanThatGovernsIt) {
  // P1 handed over 3 h ago, P2 1 h ago: a moment between them is P1's, one after is P2's (if P2 holds it), one
  // before both is the server's.
  Views views;
  const auto plans = views.of(
      {held(1, {entry(R1, hours_ago(2)), entry(R1, hours_ago(0.5)), entry(R2, hours_ago(4)), entry(R2, hours_ago(0.5))},
            3),
       held(2, {entry(R1, hours_ago(2)), entry(R1, hours_ago(0.5))}, 1)});
  EXPECT_EQ(walk(*plans), (std::vector<std::string>{"1 0a3f " + hours_ago(2), "2 0a3f " + hours_ago(0.5)}));

  // An unconfirmed newer plan that lacks a rule leaves the older plan governing that rule's moments.
  const auto unconfirmed = views.of({held(1, {entry(R2, hours_ago(0.5))}, 3), held(2, {}, 1, false)});
  EXPECT_EQ(walk(*unconfirmed), (std::vector<std::string>{"1 7b9e " + hours_ago(0.5)}));
}

// Plans of every kind of hand-over (none, out of their order, still to come) and confirmation, each with moments of
// three rules at instants around all of them, many on a hand-over itself: the moments worked out are exactly those
// store::governing gives each plan, in the walk's order.
TEST(HeldPlans, EachPlanGovernsTheMomentsTheGoverningRuleGivesIt) {
  const std::string R3 = "5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f";
  const std::array<const std::string*, 3> rules = {&R1, &R2, &R3};
  std::mt19937 random(20261226);
  const auto half_hours = [&random](int low, int high) {
    return static_cast<double>(std::uniform_int_distribution<int>(low, high)(random)) / 2.0;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<store::HeldPlan> acknowledged;
    const int count = std::uniform_int_distribution<int>(1, 6)(random);
    for (int p = 0; p < count; ++p) {
      std::vector<Json> entries;
      const int moments = std::uniform_int_distribution<int>(0, 10)(random);
      for (int m = 0; m < moments; ++m) entries.push_back(entry(*rules[random() % rules.size()], hours_ago(half_hours(-6, 12))));
      store::HeldPlan plan = held(p + 1, std::move(entries), half_hours(-4, 10), random() % 2 == 0);
      if (random() % 6 == 0) plan.handover_at.reset();
      acknowledged.push_back(std::move(plan));
    }
    std::vector<std::string> expected;
    for (std::size_t p = 0; p < acknowledged.size(); ++p) {
      for (const Json& item : acknowledged[p].plan["entries"]) {
        const Instant fire_at = halvane::time::parse_instant(item["fire_at"].get<std::string>());
        const Uuid rule = Uuid::parse(item["rule_id"].get<std::string>()).value();
        if (store::governing(acknowledged, fire_at, rule) == &acknowledged[p]) {
          expected.push_back(std::to_string(p + 1) + " " + rule.text().substr(0, 4) + " " + halvane::time::utc_text(fire_at));
        }
      }
    }
    Views views;
    EXPECT_EQ(walk(*views.of(acknowledged)), expected) << "round " << round;
    if (HasFailure()) break;
  }
}

// The moments of a stretch of time, as a pass of the firer asks for them: both ends included, and in the walk's
// own order (plan by plan, entry by entry) however the entries' instants run.
TEST(HeldPlans, TheMomentsOfAStretchComeInTheWalksOrder) {
  Views views;
  const auto plans = views.of({held(1, {entry(R1, hours_ago(3)), entry(R2, hours_ago(5)), entry(R1, hours_ago(1))}, 6),
                               held(2, {entry(R2, hours_ago(0.5)), entry(R1, hours_ago(2)), entry(R2, hours_ago(-1))},
                                    2.5)});
  ASSERT_EQ(walk(*plans).size(), 5u);  // plan 2 governs from 2.5 h ago: plan 1's moment an hour ago is not walked
  const auto at = [](double hours) { return halvane::time::parse_instant(hours_ago(hours)); };
  struct Case {
    double from_hours_ago;
    double to_hours_ago;
    std::vector<std::size_t> positions;
  };
  const std::vector<Case> cases = {
      {6, 0, {0, 1, 2, 3}},  // not the one still to come
      {5, 3, {0, 1}},        // both ends
      {2, 0.5, {2, 3}},
      {4.9, 3.1, {}},
      {-0.5, -2, {4}},  // to come
      {-2, -0.5, {}},   // a stretch ending before it begins
      {24, -24, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plans->governed_between(at(c.from_hours_ago), at(c.to_hours_ago)), c.positions)
        << c.from_hours_ago << " to " << c.to_hours_ago;
  }
}

TEST(HeldPlans, UnreadableEntriesNameNoMomentAndTheRestStand) {
  Views views;
  const auto plans =
      views.of({held(1,
                     {entry(R1, "2026-03-01T11:00:00"), Json{{"rule_id", R1}}, entry("rule-1", hours_ago(1)),
                      Json("not an entry"), entry(R2, "2026-03-01T12:30:00.900+02:00")},
                     3)});
  EXPECT_EQ(walk(*plans), (std::vector<std::string>{"1 7b9e 2026-03-01T10:30:00Z"}));
  const auto& view = *plans->views().front();
  EXPECT_EQ(view.unreadable().size(), 4u);
  // The journal keys moments to the whole second: the fraction does not keep the moment from being found.
  const auto found = plans->find(*Uuid::parse(R2), halvane::time::parse_instant("2026-03-01T10:30:00Z"));
  EXPECT_TRUE(found);
  EXPECT_FALSE(plans->find(*Uuid::parse(R1), halvane::time::parse_instant("2026-03-01T10:30:00Z")));
}

TEST(HeldPlans, ARevisionIsReadOnceAcrossRereads) {
  Views views;
  const auto first = views.of({held(1, {entry(R1, hours_ago(1))}, 3, false)});
  const auto again = views.of({held(1, {entry(R1, hours_ago(1))}, 3, false)});
  EXPECT_EQ(first->views().front(), again->views().front());
  // Confirmed since: a view with the new state over the same reading.
  const auto confirmed = views.of({held(1, {entry(R1, hours_ago(1))}, 3, true)});
  EXPECT_NE(confirmed->views().front(), first->views().front());
  EXPECT_TRUE(confirmed->views().front()->confirmed());
  EXPECT_EQ(&confirmed->views().front()->entries(), &first->views().front()->entries());
  // A plan prepared before its acknowledgement is the view the firer goes by afterwards: the hub holds it once.
  const auto prepared = views.view(held(2, {entry(R2, hours_ago(1))}, 1));
  const auto acknowledged = views.of({held(1, {}, 3), held(2, {entry(R2, hours_ago(1))}, 1)});
  EXPECT_EQ(acknowledged->views().back(), prepared);
  // Plans stored without a digest are compared whole.
  auto undigested = [](std::vector<Json> entries) {
    store::HeldPlan plan = held(4, std::move(entries), 1);
    plan.digest.reset();
    return plan;
  };
  const auto plain = views.of({undigested({entry(R1, hours_ago(1))})});
  EXPECT_EQ(views.of({undigested({entry(R1, hours_ago(1))})})->views().front(), plain->views().front());
  EXPECT_NE(views.of({undigested({entry(R2, hours_ago(1))})})->views().front(), plain->views().front());
}

// The firer reads the held plans every minute. A reading that finds them as they were answers what the last one
// worked out; any change to them is worked out anew, as a first reading of the changed plans works it out.
TEST(HeldPlans, TheMomentsAreWorkedOutAgainOnlyWhenThePlansChange) {
  // Plan 2, not yet confirmed, governs the rule it names from its hand-over on; plan 1 keeps the other rule.
  const std::vector<store::HeldPlan> base = {held(1, {entry(R1, hours_ago(2)), entry(R2, hours_ago(0.5))}, 3),
                                             held(2, {entry(R1, hours_ago(0.5))}, 1, false)};
  auto whole_stretch = [](const HeldPlans& plans) {
    return plans.governed_between(halvane::time::parse_instant(hours_ago(24)),
                                  halvane::time::parse_instant(hours_ago(-24)));
  };
  {
    Views views;
    const auto first = views.of(base);
    EXPECT_EQ(views.of(base), first);
    // As the store gives a confirmed plan the reader has viewed: its head alone.
    std::vector<store::HeldPlan> heads = base;
    heads.front().plan.erase("entries");
    EXPECT_EQ(views.of(heads), first);
  }
  using Change = void (*)(std::vector<store::HeldPlan>&);
  struct Case {
    const char* name;
    Change change;
  };
  const std::vector<Case> cases = {
      {"a plan acknowledged after them",
       [](std::vector<store::HeldPlan>& plans) { plans.push_back(held(3, {entry(R2, hours_ago(0.2))}, 0.3)); }},
      {"a plan dropped", [](std::vector<store::HeldPlan>& plans) { plans.erase(plans.begin()); }},
      {"an acknowledgement confirmed", [](std::vector<store::HeldPlan>& plans) { plans.back().confirmed = true; }},
      {"a hand-over moved",
       [](std::vector<store::HeldPlan>& plans) {
         plans.back().handover_at = halvane::time::parse_instant(hours_ago(2.5));
       }},
      {"a plan's document changed under its revision",
       [](std::vector<store::HeldPlan>& plans) { plans.front() = held(1, {entry(R1, hours_ago(2))}, 3); }},
  };
  for (const Case& c : cases) {
    std::vector<store::HeldPlan> changed = base;
    c.change(changed);
    Views fresh;
    const auto expected = fresh.of(changed);
    Views views;
    const auto before = views.of(base);
    ASSERT_NE(walk(*expected), walk(*before)) << c.name << " changes no moment";
    const auto after = views.of(changed);
    EXPECT_NE(after, before) << c.name;
    EXPECT_EQ(walk(*after), walk(*expected)) << c.name;
    EXPECT_EQ(whole_stretch(*after), whole_stretch(*expected)) << c.name;
    EXPECT_EQ(views.of(changed), after) << c.name << ", read again";
    const auto back = views.of(base);
    EXPECT_EQ(walk(*back), walk(*before)) << c.name << ", and back";
    EXPECT_EQ(whole_stretch(*back), whole_stretch(*before)) << c.name << ", and back";
  }
}

// The firer names the plans it has views of, and the store then gives it those plans without their items: the
// views must still be there when the reading comes back, even if another plan was prepared meanwhile.
TEST(HeldPlans, ViewedPlansKeepTheirViewsUntilTheNextReading) {
  Views views;
  const store::HeldPlan first = held(1, {entry(R1, hours_ago(1))}, 3);
  const auto prepared = views.view(first);
  EXPECT_EQ(views.viewed(), (std::vector<store::ViewedPlan>{{1, *first.digest}}));
  views.view(held(2, {entry(R2, hours_ago(1))}, 1));

  store::HeldPlan without_items = first;
  without_items.plan.erase("entries");
  const auto read = views.of({without_items});
  EXPECT_EQ(read->views().front(), prepared);
  EXPECT_EQ(walk(*read), (std::vector<std::string>{"1 0a3f " + hours_ago(1)}));
}

// Everything a view answers of its records, errors by kind, for comparing two readings.
std::string described(const PlanView& view) {
  std::string out;
  auto guarded = [&out](auto read) {
    try {
      out += read();
    } catch (const halvane::Error& error) {
      out += std::string(error.kind()) + ": " + error.what();
    }
    out += "\n";
  };
  auto member = [](const Member& m) {
    return std::to_string(static_cast<int>(m.shape)) + ":" + std::string(m.text.view());
  };
  const Sound* first = nullptr;
  guarded([&] {
    first = view.sounds().empty() ? nullptr : &view.sounds().front();
    std::string all;
    for (const Sound& item : view.sounds()) {
      all += std::to_string(item.object) + " " + member(item.ref) + " " + member(item.sha256) + " " +
             item.url.dump() + " " + item.bytes.dump() + ";";
    }
    return all;
  });
  for (const Moment& entry : view.entries()) {
    out += std::string(entry.unreadable()) + " | " + std::to_string(entry.object) + " " +
           std::to_string(static_cast<int>(entry.action)) + " " + member(entry.skip) + " " + member(entry.audio_ref) +
           " " + member(entry.fire_at_given) + " " + std::to_string(static_cast<int>(entry.speaker_ids)) + " " +
           std::to_string(entry.pending) + " " + (entry.volume ? std::to_string(*entry.volume) : "-") + " " +
           std::to_string(entry.duration_s) + "\n";
    if (entry.readable()) out += entry.rule_id.text() + " " + halvane::time::utc_text(entry.fire_at) + "\n";
    guarded([&] { return halvane::time::utc_text(view.instant(entry)); });
    guarded([&] {
      const Sound* sound = view.sound(entry);
      return sound == nullptr ? std::string("none") : std::to_string(sound - first);
    });
    guarded([&] {
      std::string names;
      for (const Speaker* speaker : view.speakers(entry)) {
        try {
          if (speaker->problem) std::rethrow_exception(speaker->problem);
          names += speaker->target->name + ";";
        } catch (const halvane::Error& error) {
          names += std::string(error.kind()) + ": " + error.what() + ";";
        }
      }
      return names;
    });
  }
  for (const std::string& line : view.unreadable()) out += line + "\n";
  guarded([&] { return std::to_string(view.listed_entries().size()); });
  return out;
}

const std::string S1 = "5d1c0b7e-3a2f-4e8d-9c6b-1a2b3c4d5e6f";
const std::string S2 = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";

Json speaker(const std::string& id, const std::string& name) {
  return halvane::test::speaker_entry(id, "cast", name, nullptr, name);
}

// An entry's members read into its record as the firer and the audio cache take them, each once: the action, the
// skip and ref (kept as their text), the speakers its ids name, its pending flag by Python's truth and its length.
TEST(PlanView, EntriesReadIntoTheirRecords) {
  Json full = entry(R1, "2026-03-01T11:00:00Z");
  full.update(Json{{"action", "announce"},
                   {"skip", "skipped_away"},
                   {"audio_ref", "a1"},
                   {"speaker_ids", {S2, "unknown", S1}},
                   {"pending", "yes"},
                   {"volume", 40.0},
                   {"duration_s", 12.5}});
  Json odd = entry(R2, "2026-03-01T11:00:00Z");
  odd.update(Json{{"action", 7}, {"skip", {{"why", 1}}}, {"pending", ""}, {"duration_s", -3}});
  store::HeldPlan plan = held(1, {full, odd, entry(R1, "2026-03-01T11:00:00Z")}, 1);
  plan.plan["speakers"] = Json::array({speaker(S1, "first"), speaker(S2, "second"), speaker(S1, "again")});
  plan.plan["audio"] = Json::array({Json{{"ref", "a1"}, {"sha256", "x"}, {"url", "u"}, {"bytes", 10}},
                                    Json{{"ref", "a1"}, {"sha256", "y"}}});
  const PlanView view(plan);
  const Moment& a = view.entries().at(0);
  EXPECT_EQ(a.action, Action::announce);
  EXPECT_TRUE(a.skip.is("skipped_away"));
  EXPECT_TRUE(a.audio_ref.is("a1"));
  EXPECT_TRUE(a.pending);
  EXPECT_EQ(a.volume, 40);
  EXPECT_EQ(a.duration_s, 12.5);
  ASSERT_NE(view.sound(a), nullptr);
  EXPECT_EQ(view.sound(a)->sha256.text.view(), "x");  // the first sound of a ref is the one
  EXPECT_EQ(view.sound(a)->bytes, 10);
  std::vector<std::string> names;
  for (const Speaker* one : view.speakers(a)) names.push_back(one->target->name);
  EXPECT_EQ(names, (std::vector<std::string>{"second", "again"}));  // the last speaker of an id; unknown ids pass

  const Moment& b = view.entries().at(1);
  EXPECT_EQ(b.action, Action::other);
  EXPECT_EQ(b.skip.shape, Shape::other);
  EXPECT_EQ(b.skip.text.view(), R"({"why":1})");  // a skip that is no text is journalled as its JSON text
  EXPECT_FALSE(b.pending);
  EXPECT_EQ(b.duration_s, 0.0);
  EXPECT_EQ(view.sound(b), nullptr);
  EXPECT_TRUE(view.speakers(b).empty());
  const Moment& c = view.entries().at(2);
  EXPECT_EQ(c.action, Action::absent);
  EXPECT_TRUE(c.skip.none());
  // Entries naming the same ids share one list of speakers.
  EXPECT_EQ(view.speakers(c), view.speakers(b));
}

TEST(PlanView, SpeakersAndSoundsRaiseTheirBlocksErrorsWhenLookedUp) {
  Json names = entry(R1, "2026-03-01T11:00:00Z");
  names.update(Json{{"speaker_ids", {S1}}, {"audio_ref", "a2"}});
  Json none = entry(R2, "2026-03-01T11:00:00Z");
  none.update(Json{{"speaker_ids", Json::array()}, {"audio_ref", "a1"}});
  store::HeldPlan plan = held(1, {names, none}, 1);
  plan.plan["speakers"] = Json::array({Json{{"id", S1}, {"name", "no platform"}}, Json{{"name", "no id"}}});
  plan.plan["audio"] = Json::array({Json{{"ref", "a1"}, {"sha256", "x"}}, Json{{"sha256", "y"}}, Json{{"ref", "a2"}}});
  const PlanView view(plan);
  EXPECT_THROW(view.speakers(view.entries()[0]), halvane::KeyError);  // a speaker without an id
  EXPECT_TRUE(view.speakers(view.entries()[1]).empty());             // naming none, it meets no speaker
  EXPECT_THROW(view.sound(view.entries()[0]), halvane::KeyError);     // an item without a ref comes first
  EXPECT_NE(view.sound(view.entries()[1]), nullptr);

  plan.plan["speakers"] = Json::array({Json{{"id", S1}, {"name", "no platform"}}});
  plan.plan["audio"] = "not a list";
  const PlanView broken(plan);
  const auto found = broken.speakers(broken.entries()[0]);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(found.front()->problem), halvane::KeyError);  // raised only when played
  EXPECT_THROW(broken.sound(broken.entries()[0]), halvane::TypeError);
  EXPECT_THROW(broken.sounds(), halvane::TypeError);

  EXPECT_EQ(dnd_until(Json{{"home", {{"dnd_until", nullptr}}}}), std::nullopt);
  EXPECT_EQ(dnd_until(Json{{"home", {{"dnd_until", "2026-03-01T13:00:00+01:00"}}}}), NOW);
  EXPECT_THROW(dnd_until(Json{{"revision", 1}}), halvane::KeyError);
}

// A plan entry's volume and an order's are read alike: the same value is the same volume, or unreadable in both.
TEST(PlanView, AVolumeReadsAlikeInAPlanEntryAndAnOrder) {
  struct Case {
    const char* json;                 // the volume as JSON text
    std::optional<int> volume;        // none: unreadable
  };
  const std::vector<Case> cases = {
      {"50", 50},
      {"50.0", 50},
      {"5e1", 50},
      {"-0.0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"50.5", std::nullopt},
      {"true", std::nullopt},
      {"\"50\"", std::nullopt},
      {"[50]", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = halvane::json::parse(c.json, 100);
    std::optional<int> ordered;
    bool order_read = true;
    try {
      ordered = orders::reading::volume(value);
    } catch (const halvane::Error&) {
      order_read = false;
    }
    Json moment = entry(R1, hours_ago(1));
    moment["volume"] = value;
    store::HeldPlan plan = held(1, {moment, entry(R2, hours_ago(1))}, 3);
    Views views;
    const auto plans = views.of({plan});
    const auto& entries = plans->views().front()->entries();
    EXPECT_EQ(order_read, c.volume.has_value());
    EXPECT_EQ(entries.at(0).readable(), c.volume.has_value()) << entries.at(0).unreadable();
    if (order_read) {
      EXPECT_EQ(ordered, c.volume);
    }
    // The plan's other moment stands either way.
    EXPECT_EQ(walk(*plans).size(), c.volume ? 2u : 1u);
  }
  EXPECT_EQ(orders::reading::volume(nullptr), std::nullopt);
}

// A plan just taken is viewed from its document, not from a tree: every block, item, lookup and error must read
// as from the plan read whole, malformed blocks and items included.
TEST(PlanView, AViewFromTheDocumentReadsAsOneFromThePlan) {
  const std::string E1 = R"({"rule_id":")" + R1 +
                         R"(","fire_at":"2026-03-01T11:00:00Z","volume":40,"big":123456789012345678901234567890,)"
                         R"("action":"announce","skip":null,"audio_ref":"a1","speaker_ids":["s1",2,"none"],)"
                         R"("pending":1,"duration_s":3})";
  const std::vector<std::string> texts = {
      "{\"revision\":1,\"home\":{\"timezone\":\"Europe/Paris\"},\"entries\":[" + E1 + R"(,{"rule_id":")" + R2 +
          R"(","fire_at":"bad"},{"fire_at":"2026-03-01T11:00:00Z"},7,)"
          R"({"rule_id":"x","fire_at":"2026-03-01T11:00:00Z"},{"rule_id":")" +
          R2 + R"(","fire_at":"2026-03-01T11:00:00Z","volume":"50","audio_ref":"a2","speaker_ids":[]},)"
          R"({"fire_at":"bad","skip":[1],"rule_id":")" + R1 +
          R"(","fire_at":"2026-03-01T12:00:00Z"}],)"
          R"("audio":[{"ref":"a1","sha256":"x","url":"u"},{"ref":"a1","sha256":"y"},{"sha256":"z"},{"ref":"a2"}],)"
          R"("speakers":[{"id":"s1","name":"first"},{"name":"k\u00fcche","id":"s1"},{"id":2}]})",
      R"({"revision":2,"entries":{"a":1},"audio":"none","speakers":[{"id":"s1"},"no speaker",{"id":"s2"}]})",
      R"({"revision":3,"entries":null,"audio":[5,{"ref":"a1"}],"speakers":{"id":"s1"}})",
      R"({"revision":4,"days":["2026-03-01"]})",
      R"({"revision":5,"entries":[],"audio":[],"speakers":[{"id":"s1"},{"nid":"s2"},{"id":"s3"}]})",
  };
  const auto seen = described;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    store::HeldPlan whole;
    whole.revision = 1;
    whole.plan = halvane::json::parse(text, text.size());
    auto document = std::make_shared<halvane::json::Document>(text, text.size());
    store::HeldPlan taken = whole;
    const std::array<std::string_view, 3> lists = {"entries", "audio", "speakers"};
    taken.plan = document->without(lists);
    taken.document = std::move(document);
    const PlanView from_tree(whole);
    const PlanView from_document(taken);
    EXPECT_EQ(seen(from_document), seen(from_tree));
    // Without a digest, either form of the plan knows the other's view as the same plan.
    EXPECT_TRUE(from_document.same_plan(whole));
    EXPECT_TRUE(from_tree.same_plan(taken));
  }
}

// The view keeps its texts side by side in a few large blocks, each repeated text once: every entry must still
// read as its own (texts larger than a block, and those on either side of a block's end, included), each with
// its own reason, and each ref found as the plan's first equal one (text only equal to text, "" included, and
// numbers equal as JSON numbers), up to the first item without a ref, whether the view was read from the
// document or from the tree.
TEST(PlanView, EveryTextAndRefReadsAsItsOwnItem) {
  const std::vector<Json> refs = {Json(7),
                                  Json(""),
                                  Json("7"),
                                  halvane::json::big_integer("123456789012345678901234567890"),
                                  Json(2.5),
                                  Json(nullptr),
                                  Json::array({"a1"}),
                                  Json("a1"),
                                  Json("k\u00fcche \"q\""),
                                  Json(std::string(70 * 1024, 'r'))};
  Json audio = Json::array();
  for (int i = 0; i < 1200; ++i) {
    Json item = Json{{"ref", i < static_cast<int>(refs.size()) ? refs[i]
                                                                : Json("s" + std::to_string(i % 900) +
                                                                       std::string(static_cast<std::size_t>(i * 53 % 500), 'u'))},
                     {"sha256", std::to_string(i)}};
    audio.push_back(std::move(item));
  }
  audio.push_back(Json{{"sha256", "no ref"}});
  audio.push_back(Json{{"ref", "after"}, {"sha256", "late"}});
  std::vector<Json> asked = refs;
  for (const Json& more : {Json(7.0), Json("s5" + std::string(265, 'u')), Json("after"), Json("absent"), Json(8)}) {
    asked.push_back(more);
  }
  Json entries = Json::array();
  for (int i = 0; i < 2000; ++i) {
    Json moment = entry(i % 2 ? R1 : R2, hours_ago(i % 48));
    moment["skip"] = std::string(static_cast<std::size_t>(i * 37 % 400), static_cast<char>('a' + i % 26));
    moment["audio_ref"] = asked[static_cast<std::size_t>(i) % asked.size()];
    if (i % 7 == 3) moment.erase("rule_id");
    if (i % 11 == 5) moment["volume"] = "loud";
    if (i == 1000) moment["skip"] = std::string(300 * 1024, 'x');
    entries.push_back(std::move(moment));
  }
  store::HeldPlan whole;
  whole.revision = 1;
  whole.plan = Json{{"revision", 1}, {"entries", entries}, {"audio", audio}};
  whole.digest = "d";
  const std::string text = halvane::json::dumps(whole.plan);
  auto document = std::make_shared<halvane::json::Document>(text, text.size());
  store::HeldPlan taken = whole;
  const std::array<std::string_view, 3> lists = {"entries", "audio", "speakers"};
  taken.plan = document->without(lists);
  taken.document = std::move(document);

  // The place of the first item whose ref equals `ref`, or the error of the item without one.
  auto first_with = [&audio](const Json& ref) -> std::string {
    for (std::size_t i = 0; i < audio.size(); ++i) {
      if (!audio[i].contains("ref")) return "KeyError";
      if (audio[i].at("ref") == ref) return std::to_string(i);
    }
    return "none";
  };
  auto check = [&](const PlanView& view) {
    ASSERT_EQ(view.entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      const Moment& got = view.entries()[i];
      EXPECT_EQ(got.skip.text.view(), entries[i].at("skip").get<std::string>());
      store::HeldPlan alone;
      alone.plan = Json{{"entries", Json::array({entries[i]})}};
      const PlanView own(alone);
      EXPECT_EQ(got.unreadable(), own.entries().front().unreadable());
      EXPECT_EQ(got.readable(), i % 7 != 3 && i % 11 != 5);
      EXPECT_EQ(got.fire_at_given.text.view(), hours_ago(static_cast<double>(i % 48)));
      if (got.readable()) {
        EXPECT_EQ(halvane::time::utc_text(got.fire_at), hours_ago(static_cast<double>(i % 48)));
      }
      std::string found;
      try {
        const Sound* sound = view.sound(got);
        found = sound ? std::to_string(sound - view.sounds().data()) : "none";
      } catch (const halvane::KeyError&) {
        found = "KeyError";
      }
      EXPECT_EQ(found, first_with(entries[i].at("audio_ref")));
    }
    ASSERT_EQ(view.sounds().size(), audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
      ASSERT_EQ(halvane::json::dumps(view.sounds()[i].ref.value()), halvane::json::dumps(audio[i].value("ref", Json())))
          << i;
    }
  };
  check(PlanView(whole));
  check(PlanView(taken));
}

}  // namespace
}  // namespace halvane_agent::plans
