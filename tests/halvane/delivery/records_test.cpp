/*
 * Pins how the delivery records look from outside: the JSON of results, candidates and
 * capabilities, the texts of targets and enums, and the equality and hash that let targets serve
 * as set keys. kitchen() returns an equal target on each call, so several tests alter one and
 * compare it with a fresh one. The stopwatch tests advance a FakeClock by hand, which makes
 * elapsed values exact. The last test covers Refind::moved(), which compares the old address with
 * the one found.
 */
#include "halvane/delivery/records.h"
#include "halvane/delivery/refind.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "halvane/errors.h"
#include "halvane/json/json.h"
#include "support/fake_clock.h"
#include "support/test_addresses.h"

namespace {

using halvane::test::RECORD_ADDRESSES;

using halvane::ErrorCode;
using halvane::delivery::Candidate;
using halvane::delivery::failed;
using halvane::delivery::Platform;
using halvane::delivery::played;
using halvane::delivery::PlayResult;
using halvane::delivery::SonosConnection;
using halvane::delivery::SpeakerCapabilities;
using halvane::delivery::SpeakerTarget;
using halvane::delivery::SpeakerTargetHash;
using halvane::delivery::Stopwatch;
using halvane::json::Json;
using halvane::test::FakeClock;
using halvane::time::Uuid;

// The id is parsed from fixed text, not drawn at random, because the tests rely on two separate
// calls comparing equal and on the id's text in the expected JSON.
SpeakerTarget kitchen() {
  return SpeakerTarget{*Uuid::parse("6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10"), Platform::CAST, "Kitchen",
                       RECORD_ADDRESSES.at(12), "0b8b2f6a-0000-4000-8000-000000000001"};
}

TEST(DeliveryRecords, ResultJsonKeepsItsKeyOrderAndLeavesEmptyDetailsOut) {
  FakeClock clock;
  Stopwatch stopwatch(clock);
  clock.advance(1.25);
  EXPECT_EQ(halvane::json::canonical(played(kitchen(), stopwatch).to_json()),
            halvane::json::canonical(Json::parse(R"({"speaker_id":"6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10",
                "status":"played","code":null,"error":null,"elapsed_s":1.25})")));
  // The canonical comparison above settles the values; the keys are collected here in iteration
  // order so that a reordering of the entry fails too.
  const Json ok = played(kitchen(), stopwatch).to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : ok.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"speaker_id", "status", "code", "error", "elapsed_s"}));

  // A null and an empty object both mean that there are no details, and neither may leave the key
  // behind.
  for (const Json& none : {Json(nullptr), Json::object()}) {
    const Json out = failed(kitchen(), stopwatch, ErrorCode::SPEAKER_TIMEOUT, "too slow", none).to_json();
    EXPECT_FALSE(out.contains("details"));
    EXPECT_EQ(out["status"], "failed");
    EXPECT_EQ(out["code"], "SPEAKER_TIMEOUT");
  }
  const Json mismatch =
      failed(kitchen(), stopwatch, ErrorCode::SPEAKER_UNREACHABLE, "moved", Json{{"address_mismatch", true}}).to_json();
  // Cutting the text from the last "details" to its end proves two things at once: the value is
  // written as given, and it is the entry's last member, since only the closing brace follows.
  EXPECT_EQ(halvane::json::dumps(mismatch).substr(halvane::json::dumps(mismatch).rfind("\"details\"")),
            "\"details\": {\"address_mismatch\": true}}");
}

TEST(DeliveryRecords, ElapsedSecondsRoundHalfToEvenOnTheBinaryValue) {
  struct Case {
    double seconds;
    std::string shown;  // the result's JSON form
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12 and
  // 0.38. 2.675 and 1.005 are stored slightly below their decimal form, so they round down to 2.67
  // and 1.0; rounding the decimal text would give 2.68 and 1.01.
  const std::vector<Case> cases = {{0.125, "0.12"}, {0.375, "0.38"},    {2.675, "2.67"},
                                   {1.005, "1.0"},  {12.3456, "12.35"}, {0.0, "0.0"}};
  for (const auto& [seconds, shown] : cases) {
    PlayResult result{Uuid{}, true, seconds};
    EXPECT_EQ(halvane::json::dumps(result.to_json()["elapsed_s"]), shown) << seconds;
  }
  // The stopwatch has a finer rounding of its own, to thousandths. 0.0004 reads as 0.0, yet it is
  // not lost: the next reading is of 0.0016 in total and gives 0.002. Counting from the last
  // reading, 0.0012, would give 0.001.
  FakeClock clock;
  Stopwatch stopwatch(clock);
  clock.advance(0.0004);
  EXPECT_EQ(stopwatch.elapsed(), 0.0);
  clock.advance(0.0012);
  EXPECT_EQ(stopwatch.elapsed(), 0.002);
}

TEST(DeliveryRecords, CandidateJsonShowsNullsAndOmitsEmptyCapabilities) {
  // The two nullopt members, model and address, must appear as null, while capabilities that hold
  // nothing get no key at all.
  Candidate bare{"airplay", "Den", std::nullopt, std::nullopt, "AA:BB"};
  EXPECT_EQ(halvane::json::dumps(bare.to_json()),
            R"({"platform": "airplay", "name": "Den", "model": null, "address": null, "identifier": "AA:BB"})");
  Candidate rich{
      "airplay", "Den", "AudioAccessory5,1", RECORD_ADDRESSES.at(9), "AA:BB", SpeakerCapabilities{.airplay_features = "0x1"}};
  // back() is the value of the last member, so this also checks that capabilities come after the
  // other keys.
  EXPECT_EQ(rich.to_json().back(), (Json{{"airplay_features", "0x1"}}));
}

// Stored capabilities of any shape are read as the senders have always read them: what is not text or an object
// where they expect one is no capability, and a TXT value keeps the text the record's writer shows for it.
TEST(DeliveryRecords, StoredCapabilitiesAreReadAsTheSendersUseThem) {
  struct Case {
    const char* name;
    Json stored;
    SpeakerCapabilities expected;
  };
  // Each unusable member is dropped by itself and nothing throws: a number for the features and a
  // text for the record leave both empty. In the last case the letter case of 0X1c3 survives,
  // scalars become texts such as True, None and 1e+16, and nested values become JSON text with a
  // space after each comma and colon.
  const Case cases[] = {
      {"not an object", Json::array({Json{{"airplay_features", "0x1"}}}), {}},
      {"features not text", Json{{"airplay_features", 446}, {"airplay_txt", "deviceid=X"}}, {}},
      {"an empty record", Json{{"airplay_txt", Json::object()}}, {}},
      {"members the senders do not read", Json{{"txt", {{"pk", "ab"}}}, {"features", "0x1"}}, {}},
      {"values as the record's writer shows them",
       Json{{"airplay_txt",
             {{"s", "x y"}, {"i", 7}, {"f", 2.5}, {"g", 1e16}, {"t", true}, {"n", nullptr}, {"l", {1, "a"}},
              {"o", {{"k", false}}}}},
            {"airplay_features", "0X1c3"}},
       {.airplay_features = "0X1c3",
        .airplay_txt = {{"s", "x y"},
                        {"i", "7"},
                        {"f", "2.5"},
                        {"g", "1e+16"},
                        {"t", "True"},
                        {"n", "None"},
                        {"l", R"([1, "a"])"},
                        {"o", R"({"k": false})"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpeakerCapabilities::from_json(c.stored), c.expected);
  }
  // Written out features first, then the record in its own order, as identification made them.
  const SpeakerCapabilities known{.airplay_features = "0x7", .airplay_txt = {{"rsf", "1"}, {"acl", "2"}}};
  EXPECT_EQ(known.to_json().dump(), R"({"airplay_features":"0x7","airplay_txt":{"rsf":"1","acl":"2"}})");
  // What to_json writes, from_json must read back as an equal value, the order of the record
  // included, because airplay_txt is an ordered list of pairs.
  EXPECT_EQ(SpeakerCapabilities::from_json(known.to_json()), known);
  // txt() returns a pointer to the stored value itself, so the addresses are compared, not the
  // texts. The pointer is good only while the capabilities live unchanged. Keys match by exact
  // case, and a missing one gives nullptr.
  EXPECT_EQ(known.txt("acl"), &known.airplay_txt[1].second);
  EXPECT_EQ(known.txt("ACL"), nullptr);
}

TEST(DeliveryRecords, TargetsHideSecretsAndHashWithoutCapabilities) {
  SpeakerTarget secret = kitchen();
  secret.credentials = "hunter2-credential";
  secret.ha =
      halvane::delivery::HaConnection{std::string("http://") + RECORD_ADDRESSES.at(5) + ":8123", "ha-token-value"};
  // Both a plain credential and the token inside the Home Assistant connection must stay out of
  // the text, while the name stays in so that the text is still of use.
  const std::string text = secret.text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("ha-token-value"), std::string::npos);
  EXPECT_NE(text.find("'Kitchen'"), std::string::npos);

  SpeakerTarget a = kitchen();
  SpeakerTarget b = kitchen();
  b.capabilities.airplay_features = "0x1";
  EXPECT_NE(a, b);
  // Equal hashes for unequal targets are allowed; what a hash must not do is differ for equal
  // ones. Leaving the capabilities out keeps that rule.
  EXPECT_EQ(SpeakerTargetHash{}(a), SpeakerTargetHash{}(b));
  // The set must hold all three: a and b share a hash and are told apart by equality alone, and
  // the third differs in its address. at_address returns a changed copy, so a itself keeps its
  // address.
  std::unordered_set<SpeakerTarget, SpeakerTargetHash> keys{a, b, a.at_address(RECORD_ADDRESSES.at(13))};
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(a.at_address(RECORD_ADDRESSES.at(13)).address, RECORD_ADDRESSES.at(13));

  // One connection holds a lambda and the other nullptr in the third member, and they are still
  // equal: that member takes no part in the comparison.
  SonosConnection one{"token", "household", [](const std::string& t) { return t; }};
  SonosConnection two{"token", "household", nullptr};
  EXPECT_EQ(one, two);
}

// The four platforms are known by their exact names; any other name (the case of a known one included) is kept
// as the server sent it, in the target's text, its equality and its hash.
TEST(DeliveryRecords, APlatformIsKnownByItsExactNameAndAnyOtherNameIsKept) {
  const std::pair<std::string, Platform> cases[] = {
      {"airplay", Platform::AIRPLAY}, {"cast", Platform::CAST},   {"ha", Platform::HA}, {"sonos", Platform::SONOS},
      {"AirPlay", Platform::OTHER},   {"alexa", Platform::OTHER}, {"", Platform::OTHER}};
  for (const auto& [name, platform] : cases) {
    SCOPED_TRACE(name);
    SpeakerTarget target = kitchen();
    target.set_platform(name);
    EXPECT_EQ(target.platform, platform);
    EXPECT_EQ(target.platform_name(), name);
    EXPECT_NE(target.text().find(", platform='" + name + "', "), std::string::npos) << target.text();
    // Only a known platform can be turned into its name from the enum alone. OTHER stands for many
    // names, so for those the text lives in the target.
    if (platform != Platform::OTHER) {
      EXPECT_EQ(Json(platform), Json(name));
    }
  }
  SpeakerTarget alexa = kitchen();
  alexa.set_platform("alexa");
  SpeakerTarget google = kitchen();
  google.set_platform("google");
  // Both targets are OTHER in the enum, so these two checks fail if equality or the hash looks at
  // the enum and forgets the name.
  EXPECT_NE(alexa, google);
  EXPECT_NE(SpeakerTargetHash{}(alexa), SpeakerTargetHash{}(google));
  // Going back to a known name must leave no trace of alexa, or the target would differ from a
  // kitchen() that was built as CAST directly.
  alexa.set_platform("cast");
  EXPECT_EQ(alexa, kitchen());
}

// The texts a result entry and a stop's answer carry to the journal and the server.
TEST(DeliveryRecords, EachEntryStatusAndStopOutcomeHasItsText) {
  using halvane::delivery::EntryStatus;
  using halvane::delivery::StopOutcome;
  const std::pair<EntryStatus, std::string_view> statuses[] = {
      {EntryStatus::PLAYED, "played"}, {EntryStatus::FAILED, "failed"}, {EntryStatus::SKIPPED, "skipped"}};
  // to_text is found through the namespace of its argument, so the same call serves both enums.
  for (const auto& [status, text] : statuses) EXPECT_EQ(to_text(status), text);
  const std::pair<StopOutcome, std::string_view> outcomes[] = {
      {StopOutcome::STOPPED, "stopped"}, {StopOutcome::NOT_PLAYING, "not_playing"}, {StopOutcome::FAILED, "failed"}};
  for (const auto& [outcome, text] : outcomes) EXPECT_EQ(to_text(outcome), text);
}

TEST(DeliveryRecords, ALookMovedOnlyWhenTheSpeakerWasFoundElsewhere) {
  const auto id = kitchen().id;
  const auto at = [](std::optional<std::string> address) {
    return Candidate{"cast", "Kitchen", std::nullopt, std::move(address), "0b8b2f6a-0000-4000-8000-000000000001"};
  };
  struct Case {
    std::optional<std::string> old_address;
    std::optional<Candidate> found;
    bool moved;
  };
  // Nothing found is no move, whether or not an address was stored. With a find, the addresses are
  // compared, and having had no address before counts as different from any address found.
  const Case cases[] = {
      {RECORD_ADDRESSES.at(12), std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {RECORD_ADDRESSES.at(12), at(RECORD_ADDRESSES.at(12)), false},
      {RECORD_ADDRESSES.at(12), at(RECORD_ADDRESSES.at(13)), true},
      {std::nullopt, at(RECORD_ADDRESSES.at(13)), true},
  };
  for (const auto& c : cases) {
    const halvane::delivery::Refind look{id, c.old_address, false, c.found, true};
    EXPECT_EQ(look.moved(), c.moved) << c.old_address.value_or("none");
  }
}

}  // namespace
