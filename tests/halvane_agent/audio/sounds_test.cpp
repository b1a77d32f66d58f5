// The audio cache's pure rules: how far held sounds carry a plan, the nearest-first order of missing sounds,
// the one origin sounds come from, and hashing a kept file.
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane/hash/sha256.h"
#include "halvane/time/instant.h"
#include "halvane_agent/audio.h"
#include "halvane_agent/audio/sounds.h"
#include "support/hub_process.h"

namespace {

namespace audio = halvane_agent::audio;
using audio::Coverage;
using halvane::json::Json;
using halvane::time::Instant;
using std::chrono::hours;

const Instant RULES_NOW = halvane::time::parse_instant("2026-03-01T12:00:00Z");

std::string at(hours offset) { return halvane::time::utc_text(RULES_NOW + offset); }
Instant instant(hours offset) { return RULES_NOW + offset; }

std::string digest_of(const std::string& ref) { return halvane::hash::sha256_hex(ref); }

Json item(const std::string& ref) {
  return {{"ref", ref}, {"url", "https://hub.example/a/" + ref}, {"sha256", digest_of(ref)}, {"bytes", 3}};
}
Json announce(hours offset, Json ref) {
  return {{"fire_at", at(offset)},
          {"action", "announce"},
          {"skip", nullptr},
          {"audio_ref", std::move(ref)},
          {"pending", false}};
}
Json plan_of(std::vector<Json> items, std::vector<Json> entries) {
  return {{"revision", 7}, {"audio", std::move(items)}, {"entries", std::move(entries)}};
}
std::set<std::string> held(std::initializer_list<std::string> refs) {
  std::set<std::string> digests;
  for (const auto& ref : refs) digests.insert(digest_of(ref));
  return digests;
}

TEST(AudioCoverage, HowFarHeldSoundsCarryThePlan) {
  Json skipped = announce(hours(1), "m");
  skipped["skip"] = "quiet";
  Json chime = announce(hours(2), "m");
  chime["action"] = "chime";
  const std::vector<Json> items = {item("h"), item("m")};

  struct Case {
    const char* name;
    Json plan;
    std::set<std::string> held;
    Coverage expected;
  };
  const std::vector<Case> cases = {
      {"no entries", Json::object(), {}, {std::nullopt, true}},
      {"every sound held",
       plan_of(items, {announce(hours(1), "h"), announce(hours(3), "m")}),
       held({"h", "m"}),
       {instant(hours(3)), true}},
      {"first missing sound beyond the horizon", plan_of(items, {announce(hours(50), "m")}), {}, {std::nullopt, true}},
      {"first missing sound within the horizon", plan_of(items, {announce(hours(1), "m")}), {}, {std::nullopt, false}},
      // Written out of order: the entries are walked in fire_at order.
      {"a moment still rendering does not stop the reach",
       plan_of(items, {announce(hours(3), "m"), announce(hours(2), nullptr), announce(hours(1), "h")}),
       held({"h"}),
       {instant(hours(2)), false}},
      {"a missing sound needed only before now",
       plan_of(items, {announce(hours(-1), "m"), announce(hours(1), "h")}),
       held({"h"}),
       {instant(hours(1)), true}},
      {"skipped moments and other actions need nothing",
       plan_of(items, {skipped, chime}),
       {},
       {instant(hours(2)), true}},
      {"missing at exactly now", plan_of(items, {announce(hours(0), "m")}), {}, {std::nullopt, false}},
      {"missing at exactly the horizon",
       plan_of(items, {announce(hours(1), "h"), announce(hours(48), "m")}),
       held({"h"}),
       {instant(hours(1)), true}},
      {"same instant, second sound missing",
       plan_of(items, {announce(hours(4), "h"), announce(hours(4), "m")}),
       held({"h"}),
       {instant(hours(4)), false}},
      {"a ref that no item names counts as missing",
       plan_of(items, {announce(hours(5), "x")}),
       held({"h", "m"}),
       {std::nullopt, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::coverage(c.plan, c.held, RULES_NOW), c.expected) << c.name;
  }
}

TEST(AudioCoverage, MalformedPlanFailsWithWhatItCouldNotRead) {
  Json no_sha = item("m");
  no_sha.erase("sha256");
  Json no_ref = item("m");
  no_ref.erase("ref");
  Json no_fire_at = announce(hours(1), "m");
  no_fire_at.erase("fire_at");
  Json no_skip = announce(hours(1), "m");
  no_skip.erase("skip");
  Json no_action = announce(hours(1), "m");
  no_action.erase("action");
  Json bad_instant = announce(hours(1), "m");
  bad_instant["fire_at"] = "2026-03-01T13:00:00";  // no offset

  enum Kind { KEY, TYPE, VALUE };
  struct Case {
    const char* name;
    Json plan;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"item without sha256", plan_of({no_sha}, {}), KEY},
      {"item without ref", plan_of({no_ref}, {}), KEY},
      {"entry without fire_at", plan_of({item("m")}, {no_fire_at}), KEY},
      {"announce entry without skip", plan_of({item("m")}, {no_skip}), KEY},
      {"entry without action", plan_of({item("m")}, {no_action}), KEY},
      {"instant without offset", plan_of({item("m")}, {bad_instant}), VALUE},
      {"audio block not a list", Json{{"audio", Json::object({{"ref", "m"}})}}, TYPE},
      {"entry not an object", plan_of({}, {Json("x")}), TYPE},
      {"plan not an object", Json::array(), TYPE},
  };
  for (const auto& c : cases) {
    try {
      audio::coverage(c.plan, {}, RULES_NOW);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const halvane::KeyError&) {
      EXPECT_EQ(c.kind, KEY) << c.name;
    } catch (const halvane::TypeError&) {
      EXPECT_EQ(c.kind, TYPE) << c.name;
    } catch (const halvane::ValueError&) {
      EXPECT_EQ(c.kind, VALUE) << c.name;
    }
  }

  // The walk stops at the first missing sound: later entries are read only for their fire_at.
  EXPECT_EQ(audio::coverage(plan_of({item("m")}, {announce(hours(1), "m"), no_action}), {}, RULES_NOW),
            (Coverage{std::nullopt, false}));
}

std::vector<std::string> refs_of(const std::vector<Json>& items) {
  std::vector<std::string> refs;
  for (const auto& i : items) refs.push_back(i.value("ref", std::string("<none>")));
  return refs;
}

TEST(AudioNearestFirst, OrdersByFirstMomentFromNowAndSplitsAtTheHorizon) {
  Json skipped = announce(hours(2), "s");
  skipped["skip"] = "quiet";
  Json refless = item("z");
  refless.erase("ref");
  Json bare = {{"fire_at", at(hours(1))}, {"audio_ref", "b"}};  // no action: needs nothing

  struct Case {
    const char* name;
    std::vector<Json> entries;
    std::vector<Json> items;
    std::vector<std::string> near;
    std::vector<std::string> far;
  };
  const std::vector<Case> cases = {
      {"earliest moment counts, whatever the order of entries",
       {announce(hours(30), "a"), announce(hours(10), "b"), announce(hours(5), "a")},
       {item("b"), item("a")},
       {"a", "b"},
       {}},
      {"sounds no moment to come needs go last, in the given order",
       {announce(hours(-1), "y"), skipped, announce(hours(3), "p"), announce(hours(3), "q"), bare},
       {item("y"), item("q"), refless, item("s"), item("p"), item("b")},
       {"q", "p"},
       {"y", "<none>", "s", "b"}},
      {"first needed at exactly the horizon is far",
       {announce(hours(48), "a"), announce(hours(47), "b")},
       {item("a"), item("b")},
       {"b"},
       {"a"}},
      {"nothing to order", {announce(hours(1), "a")}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto [near, far] = audio::sounds::nearest_first(plan_of({}, c.entries), c.items, RULES_NOW);
    EXPECT_EQ(refs_of(near), c.near) << c.name;
    EXPECT_EQ(refs_of(far), c.far) << c.name;
  }

  // Only a moment that needs a sound must have a readable fire_at.
  Json no_fire_at = announce(hours(1), "a");
  no_fire_at.erase("fire_at");
  EXPECT_THROW(audio::sounds::nearest_first(plan_of({}, {no_fire_at}), {item("a")}, RULES_NOW), halvane::KeyError);
  no_fire_at["skip"] = "quiet";
  EXPECT_NO_THROW(audio::sounds::nearest_first(plan_of({}, {no_fire_at}), {item("a")}, RULES_NOW));
}

TEST(AudioOrigin, OnlyTheSameSchemeAndAuthorityAsWritten) {
  const auto origin = audio::sounds::origin_of("https://Hub.example");
  ASSERT_TRUE(origin);
  EXPECT_EQ(*origin, std::make_pair(std::string("https"), std::string("Hub.example")));

  struct Case {
    const char* url;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://Hub.example/a/b.mp3?sig=1", true},
      {"HTTPS://Hub.example/x", true},  // the scheme's case does not matter
      {"https://hub.example/x", false},
      {"https://Hub.example:443/x", false},
      {"http://Hub.example/x", false},
      {"https://user@Hub.example/x", false},
      {"/a/b.mp3", false},
      {"https://[::1/x", false},  // cannot be split
  };
  for (const auto& c : cases) EXPECT_EQ(audio::sounds::origin_of(c.url) == origin, c.same) << c.url;

  // The query goes as given; the fragment never does, and a byte a request line cannot carry is encoded.
  EXPECT_EQ(audio::sounds::request_target("https://h/a/b c.mp3?sig=a%2Fb&x=1#frag"), "/a/b%20c.mp3?sig=a%2Fb&x=1");
  EXPECT_EQ(audio::sounds::request_target("https://h?q"), "/?q");
  EXPECT_EQ(audio::sounds::request_target("https://h/\xc3\xa9\"<>\\^`{|}\x7f"),
            "/%C3%A9%22%3C%3E%5C%5E%60%7B%7C%7D%7F");
}

TEST(AudioDigest, FileHashesToItsNameOnly) {
  halvane::test::TempDir dir;
  const auto empty = dir.path() / "empty";
  std::ofstream(empty).close();
  const std::string none = halvane::hash::sha256_hex("");
  EXPECT_EQ(none, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(audio::sounds::has_digest(empty, none));
  EXPECT_FALSE(audio::sounds::has_digest(empty, halvane::hash::sha256_hex("x")));

  // Larger than one read block, so the blocks must chain.
  const std::string big(200000, 'q');
  const auto file = dir.path() / "big";
  std::ofstream(file, std::ios::binary) << big;
  const std::string digest = halvane::hash::sha256_hex(big);
  EXPECT_TRUE(audio::sounds::has_digest(file, digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(audio::sounds::has_digest(file, upper));
  EXPECT_THROW(audio::sounds::has_digest(dir.path() / "missing", digest), halvane::OSError);
}

}  // namespace
