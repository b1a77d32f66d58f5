// Who answers at a speaker's stored address, the look for a moved speaker by its identity, the play with its
// one look and the nightly probe: against fake speakers in their own block of the test namespace, and with
// steps of the test's making where only the decisions are at stake.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/delivery/refind.h"
#include "halvane/delivery/refind/steps.h"
#include "halvane/errors.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_speakers.h"
#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace halvane::delivery {
namespace {

using halvane::test::REFIND_ADDRESSES;
using halvane::test::TEST_NETWORK;

using halvane::test::FakeSpeakers;
using Json = nlohmann::ordered_json;

constexpr const char* KITCHEN_ID = "AA:BB:CC:DD:EE:10";
constexpr const char* DEN_UUID = "0b8b2f6a-0000-4000-8000-000000000213";
// A /27 spans 32 addresses, here 160 to 191, and so covers the /29 blocks below. It is given only
// to calls that do not sweep: those with scripted steps, and those for ha and sonos. A real sweep
// of it would cross into the other tests' blocks.
const std::vector<std::string> TEST_SUBNETS{REFIND_ADDRESSES.network(160, 27)};
// Each test that sweeps for a speaker sweeps a /29 of its own, with its speakers in it and no other test's: the
// suite's shards run at once, and a sweep of the whole block would find another test's speaker claiming the same
// identity. The speakers that are asked but never swept for lie in the first /29, which no test sweeps.
const std::vector<std::string> MOVED_SUBNETS{REFIND_ADDRESSES.network(168, 29)};
// Eight addresses, 176 to 183: both claimants, the bystander and the stored address at 182 lie
// inside.
const std::vector<std::string> CLAIMED_SUBNETS{REFIND_ADDRESSES.network(176, 29)};
// Addresses 184 to 191, which hold the old place of the played speaker, 188, and its new one, 190.
const std::vector<std::string> PLAYED_SUBNETS{REFIND_ADDRESSES.network(184, 29)};

// A speaker as the server names its platform.
SpeakerTarget speaker(const std::string& platform, std::optional<std::string> address, std::string identifier) {
  // Each call draws a new id, so two calls with the same arguments give two different speakers. A
  // test that looks for one speaker twice has to keep the target and pass it again.
  SpeakerTarget target{.id = time::Uuid::v4(),
                       .name = "Speaker",
                       .address = std::move(address),
                       .identifier = std::move(identifier),
                       .credentials = "secret",
                       .model = "AudioAccessory5,1"};
  target.set_platform(platform);
  return target;
}

TEST(IdentityAt, TellsTheSpeakerAnotherDeviceARefusalAndSilenceApart) {
  FakeSpeakers fakes;
  fakes.add("kitchen",
            {.platform = "airplay", .address = REFIND_ADDRESSES.at(161), .identifier = KITCHEN_ID, .pi = "P-10"});
  fakes.add(
      "stranger",
      {.platform = "airplay", .address = REFIND_ADDRESSES.at(162), .identifier = "AA:BB:CC:DD:EE:99", .pi = "P-99"});
  // This receiver has the right identifier but answers with 403, so the identity cannot be read
  // from it: the expected answer is UNVERIFIED, neither SAME nor OTHER.
  fakes.add("refuses",
            {.platform = "airplay", .address = REFIND_ADDRESSES.at(163), .identifier = KITCHEN_ID, .status = 403});
  fakes.add("den", {.platform = "cast", .address = REFIND_ADDRESSES.at(164), .identifier = DEN_UUID});
  // Its identifier is empty, and the target that asks for it is stored under the bare address.
  // Having the right address must not pass for a matching identity.
  fakes.add("anonymous", {.platform = "airplay", .address = REFIND_ADDRESSES.at(167), .identifier = ""});
  // The cases fix three rules. One matching name is enough for SAME, be it the device id or the
  // pi. A Cast identifier matches despite a leading space and other letter case. SILENT means that
  // no answer came to the platform's own question, so it also covers a Cast speaker's address held
  // by an AirPlay receiver, and Sonos at an address where a receiver does answer.
  const struct {
    const char* name;
    SpeakerTarget target;
    Identity expected;
  } cases[] = {
      {"stored under its pi, described by its device id", speaker("airplay", REFIND_ADDRESSES.at(161), "P-10"),
       Identity::SAME},
      {"stored under its device id", speaker("airplay", REFIND_ADDRESSES.at(161), KITCHEN_ID), Identity::SAME},
      {"every name differs", speaker("airplay", REFIND_ADDRESSES.at(162), KITCHEN_ID), Identity::OTHER},
      {"a receiver that names nobody is another device",
       speaker("airplay", REFIND_ADDRESSES.at(167), REFIND_ADDRESSES.at(167)), Identity::OTHER},
      {"/info refused", speaker("airplay", REFIND_ADDRESSES.at(163), KITCHEN_ID), Identity::UNVERIFIED},
      {"Cast identifier in another letter case",
       speaker("cast", REFIND_ADDRESSES.at(164), " 0B8B2F6A-0000-4000-8000-000000000213"), Identity::SAME},
      {"a Cast speaker's address taken by an AirPlay-only device", speaker("cast", REFIND_ADDRESSES.at(161), DEN_UUID),
       Identity::SILENT},
      {"nothing listens", speaker("airplay", REFIND_ADDRESSES.at(187), KITCHEN_ID), Identity::SILENT},
      {"no address", speaker("airplay", std::nullopt, KITCHEN_ID), Identity::SILENT},
      {"empty address", speaker("cast", "", DEN_UUID), Identity::SILENT},
      {"Home Assistant", speaker("ha", std::nullopt, "media_player.kitchen"), Identity::SILENT},
      {"Sonos", speaker("sonos", REFIND_ADDRESSES.at(161), "RINCON_1"), Identity::SILENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::run_async(identity_at(c.target)), c.expected);
  }
}

TEST(Refind, AMovedSpeakerIsFoundAgainByItsIdentity) {
  FakeSpeakers fakes;
  fakes.add("kitchen",
            {.platform = "airplay", .address = REFIND_ADDRESSES.at(168), .identifier = KITCHEN_ID, .pi = "P-10"});
  fakes.add("den", {.platform = "cast", .address = REFIND_ADDRESSES.at(171), .identifier = DEN_UUID});
  // The speakers move before any look, so their old addresses fall silent and only a sweep can
  // find them. Both the old and the new places lie within the swept /29.
  fakes.move("kitchen", REFIND_ADDRESSES.at(169));
  fakes.move("den", REFIND_ADDRESSES.at(172));
  // The first case stores the pi in lower case, while the speaker gives it as P-10. The mismatch
  // flag is the caller's knowledge: it does not steer the search here, and must come back
  // unchanged in the result and in the log event.
  const struct {
    SpeakerTarget target;
    bool mismatch;
    const char* new_address;
  } cases[] = {
      {speaker("airplay", REFIND_ADDRESSES.at(168), "p-10"), false, REFIND_ADDRESSES.at(169)},
      {speaker("cast", REFIND_ADDRESSES.at(171), DEN_UUID), true, REFIND_ADDRESSES.at(172)},
      {speaker("airplay", std::nullopt, KITCHEN_ID), false,
       REFIND_ADDRESSES.at(169)},  // no address: configured subnets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target.platform_name()));
    // A new capture for each case keeps the count of done events at one; a shared one would add up
    // over the loop.
    halvane::test::LogCapture capture("info");
    const Refind look = test::run_async(refind(c.target, MOVED_SUBNETS, c.mismatch));
    ASSERT_TRUE(look.found);
    EXPECT_EQ(look.found->address, c.new_address);
    EXPECT_EQ(look.found->platform, c.target.platform_name());
    // This holds for the third case too: its old address is nullopt, which differs from the
    // address found.
    EXPECT_TRUE(look.moved());
    EXPECT_TRUE(look.swept);
    EXPECT_EQ(look.mismatch, c.mismatch);
    EXPECT_EQ(look.old_address, c.target.address);
    const auto done = capture.events("speaker.refind.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["speaker_id"], c.target.id.text());
    // The configured subnets replace the stored address's own network: the first two targets have
    // an address, yet only the /29 is swept.
    EXPECT_EQ(done[0]["subnets"], Json::array({MOVED_SUBNETS[0]}));
    EXPECT_EQ(done[0]["mismatch"], c.mismatch);
    EXPECT_EQ(done[0]["found"], true);
    EXPECT_EQ(done[0]["new_address"], c.new_address);
  }
}

TEST(Refind, TwoDevicesClaimingOneIdentityCountAsNotFound) {
  FakeSpeakers fakes;
  fakes.add("one", {.platform = "airplay", .address = REFIND_ADDRESSES.at(177), .identifier = KITCHEN_ID});
  halvane::test::LogCapture capture("info");
  test::FakeClock clock;
  // The bystander is swept like the others but claims neither name, so it must not show up in
  // claimed_at.
  fakes.add("bystander",
            {.platform = "airplay", .address = REFIND_ADDRESSES.at(179), .identifier = "AA:BB:CC:DD:EE:66"});
  const SpeakerTarget kitchen = speaker("airplay", REFIND_ADDRESSES.at(182), KITCHEN_ID);
  // The second claim comes through the pi while the device id differs. A look that compared device
  // ids alone would see just one claimant and report it as found.
  fakes.add("claims-too", {.platform = "airplay",
                           .address = REFIND_ADDRESSES.at(178),
                           .identifier = "AA:BB:CC:DD:EE:55",
                           .pi = KITCHEN_ID});
  const Refind look = test::run_async(refind(kitchen, CLAIMED_SUBNETS, false, clock));
  // Ambiguity looks like an ordinary miss to the caller: swept is true and nothing is found.
  // Picking either device could send the sound to the wrong speaker; the two addresses go to the
  // log only.
  EXPECT_EQ(look, (Refind{kitchen.id, REFIND_ADDRESSES.at(182), false, std::nullopt, true}));
  const auto ambiguous = capture.events("speaker.refind.ambiguous");
  ASSERT_EQ(ambiguous.size(), 1u);
  EXPECT_EQ(ambiguous[0]["level"], "warning");
  EXPECT_EQ(ambiguous[0]["claimed_at"], Json::array({REFIND_ADDRESSES.at(177), REFIND_ADDRESSES.at(178)}));
  EXPECT_TRUE(capture.events("speaker.refind.done").empty());
  // The ambiguous sweep counts for the rate limit.
  clock.advance(10);
  // Ten seconds later the same target is refused a sweep, which shows that the period starts even
  // when a sweep gives no usable answer.
  EXPECT_FALSE(test::run_async(refind(kitchen, CLAIMED_SUBNETS, false, clock)).swept);
  EXPECT_EQ(capture.events("speaker.refind.rate_limited").size(), 1u);
}

TEST(Refind, SweepsASpeakerAtMostOncePerRateLimitPeriod) {
  // A platform no sweep asks keeps this off the network: the sweep runs with no questions.
  test::FakeClock clock;
  const SpeakerTarget target = speaker("other", REFIND_ADDRESSES.at(165), "x");
  halvane::test::LogCapture capture("info");
  // With no subnets configured, the network to sweep is worked out from the stored address. The
  // same target and clock go into each look, so only the time between them varies.
  auto look = [&] { return test::run_async(refind(target, {}, false, clock)); };
  EXPECT_TRUE(look().swept);
  // The period is 300 seconds: at 299.9 the look is refused, at 300 it sweeps. The refused look
  // must not start the period again, or the one a tenth of a second later would be refused as
  // well.
  clock.advance(299.9);
  EXPECT_EQ(look(), (Refind{target.id, REFIND_ADDRESSES.at(165), false, std::nullopt, false}));
  clock.advance(0.1);
  EXPECT_TRUE(look().swept);
  const auto done = capture.events("speaker.refind.done");
  // Three looks leave two done events and one rate_limited event: a refused look reports no
  // finished sweep.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["subnets"], Json::array({TEST_NETWORK}));  // the /24 around the stored address
  EXPECT_EQ(done[0]["found"], false);
  EXPECT_EQ(done[0]["new_address"], nullptr);
  const auto limited = capture.events("speaker.refind.rate_limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0]["speaker_id"], target.id.text());

  // Two looks started together: only the first sweeps.
  const SpeakerTarget twice = speaker("other", REFIND_ADDRESSES.at(165), "y");
  // Both looks are made before either is awaited, and when_all returns the results in the order
  // they were added, so index 0 is the look that swept. The lambda holds twice and clock by
  // reference; they stay alive because run_async returns only once the coroutine is done.
  const auto both = test::run_async([&]() -> async::Awaitable<std::vector<Refind>> {
    std::vector<async::Awaitable<Refind>> together;
    together.push_back(refind(twice, {}, false, clock));
    together.push_back(refind(twice, {}, false, clock));
    co_return co_await async::when_all(std::move(together));
  });
  EXPECT_TRUE(both[0].swept);
  EXPECT_FALSE(both[1].swept);

  // A sweep that fails reaches the caller and still counts.
  const SpeakerTarget failing = speaker("other", REFIND_ADDRESSES.at(165), "z");
  // A /21 spans 2048 addresses, and refind throws for it. The error is not turned into a miss
  // here; catching it is up to the caller, as play_or_refind does.
  EXPECT_THROW(test::run_async(refind(failing, {"198.18.0.0/21"}, false, clock)), ValueError);
  // The /24 would be accepted, and the clock has not moved, so only the failed attempt before it
  // can be what holds this sweep back.
  EXPECT_FALSE(test::run_async(refind(failing, {TEST_NETWORK}, false, clock)).swept);
}

TEST(Refind, WithNowhereToLookAnswersWithoutSweepingOrRemembering) {
  test::FakeClock clock;
  // A /24 can be worked out only from an IPv4 address, so a missing or empty address, a host name
  // and IPv6 leave nothing to sweep when no subnets are given. ha and sonos get subnets and still
  // do not sweep: for them the platform decides.
  const struct {
    const char* name;
    SpeakerTarget target;
    std::vector<std::string> subnets;
  } cases[] = {
      {"no address", speaker("other", std::nullopt, "x"), {}},
      {"empty address", speaker("other", "", "x"), {}},
      {"a host name", speaker("other", "kitchen.local", "x"), {}},
      {"IPv6", speaker("other", "fd12::7", "x"), {}},
      {"Home Assistant", speaker("ha", REFIND_ADDRESSES.at(165), "x"), TEST_SUBNETS},
      {"Sonos", speaker("sonos", REFIND_ADDRESSES.at(165), "x"), TEST_SUBNETS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured from debug level up, so that the empty list below means nothing was logged, not
    // that a quiet event was filtered out.
    halvane::test::LogCapture capture("debug");
    const Refind look = test::run_async(refind(c.target, c.subnets, true, clock));
    EXPECT_EQ(look, (Refind{c.target.id, c.target.address, true, std::nullopt, false}));
    EXPECT_TRUE(capture.records().empty());
    // ha and sonos are left out because more subnets would not make them sweep. The /30 covers 184
    // to 187 only and stops short of the speakers that another test has at 188 and 190.
    if (c.target.platform_name() == "other") {
      // Nothing was remembered: with subnets configured it sweeps at once.
      EXPECT_TRUE(test::run_async(refind(c.target, {REFIND_ADDRESSES.network(184, 30)}, true, clock)).swept);
    }
  }
}

// ---- the play with its one look, step by step ------------------------------------------------------------

struct Script {
  // Used through at(), so a play beyond the scripted ones throws instead of reading past the end.
  // An empty list therefore means that no play is expected.
  std::vector<PlayResult> plays;          // answered in turn
  std::optional<Identity> identity;       // none: identity_at throws
  std::optional<Refind> look;             // none: refind throws
  bool connects = false;
  // What happened.
  std::vector<SpeakerTarget> played_at{};
  // Kept whole besides the targets, so that a test can check that a retry changed nothing else in
  // the request.
  std::vector<PlayRequest> requests{};
  // Counts the question before it may throw, so a broken question counts as asked; the look is
  // recorded in the same way.
  int identity_asked = 0;
  std::vector<bool> looked_with_mismatch{};
  int connects_asked = 0;

  // The steps hold a pointer to this Script and write into it. The Script must outlive them and
  // must not be copied or moved in between, or the records would land in the old object.
  refind_steps::Steps steps() {
    return refind_steps::Steps{
        .play_at = [this](PlayRequest request) -> async::Awaitable<PlayResult> {
          // The target is copied out before the request is moved away on the next line. The push
          // also picks the answer: after the first play the size is 1, which selects plays[0].
          played_at.push_back(request.target);
          requests.push_back(std::move(request));
          co_return plays.at(played_at.size() - 1);
        },
        .identity_at = [this](SpeakerTarget) -> async::Awaitable<Identity> {
          ++identity_asked;
          if (!identity) throw std::runtime_error("the question broke");
          co_return *identity;
        },
        .refind = [this](SpeakerTarget, std::vector<std::string>, bool mismatch) -> async::Awaitable<Refind> {
          looked_with_mismatch.push_back(mismatch);
          if (!look) throw std::runtime_error("the look broke");
          co_return *look;
        },
        .cast_connects = [this](SpeakerTarget) -> async::Awaitable<bool> {
          ++connects_asked;
          co_return connects;
        },
    };
  }
};

TEST(PlayOrRefind, LooksOnlyWhenNobodyOrAnotherDeviceAnswersAndRetriesWhereTheSpeakerIs) {
  const SpeakerTarget target = speaker("airplay", REFIND_ADDRESSES.at(166), KITCHEN_ID);
  const Candidate there{"airplay", "Kitchen", std::nullopt, REFIND_ADDRESSES.at(169), KITCHEN_ID};
  const Candidate at_home{"airplay", "Kitchen", std::nullopt, REFIND_ADDRESSES.at(166), KITCHEN_ID};
  Stopwatch watch;
  // The results are made once and compared as whole values later. The two failures differ in code
  // and text, so a case can tell which attempt's result was returned.
  const PlayResult ok = played(target, watch);
  const PlayResult first_failure = failed(target, watch, ErrorCode::SPEAKER_UNREACHABLE, "refused");
  const PlayResult second_failure = failed(target, watch, ErrorCode::SPEAKER_TIMEOUT, "timed out");
  const Refind found{target.id, REFIND_ADDRESSES.at(166), false, there, true};
  // Found at the very address that was stored: the speaker was silent for a moment and has not
  // moved. It still earns a second play, at the same place.
  const Refind found_home{target.id, REFIND_ADDRESSES.at(166), false, at_home, true};
  const Refind not_found{target.id, REFIND_ADDRESSES.at(166), true, std::nullopt, true};
  // Each row gives the script, then what must come out: the answer, the look handed back, the
  // addresses played in order, and the mismatch flag of each look. An empty last list means that
  // no look was made. OTHER must turn the flag to true and SILENT must leave it false.
  const struct {
    const char* name;
    Script script;
    bool known_mismatch;
    PlayResult answer;
    std::optional<Refind> look;
    std::vector<std::optional<std::string>> played_at;
    std::vector<bool> looked_with_mismatch;
  } cases[] = {
      {"played at once", {{ok}, Identity::SILENT, found}, false, ok, std::nullopt, {REFIND_ADDRESSES.at(166)}, {}},
      {"the speaker itself is there",
       {{first_failure}, Identity::SAME, found},
       false,
       first_failure,
       std::nullopt,
       {REFIND_ADDRESSES.at(166)},
       {}},
      {"a refusing receiver is there",
       {{first_failure}, Identity::UNVERIFIED, found},
       false,
       first_failure,
       std::nullopt,
       {REFIND_ADDRESSES.at(166)},
       {}},
      {"silent, found elsewhere",
       {{first_failure, ok}, Identity::SILENT, found},
       false,
       ok,
       found,
       {REFIND_ADDRESSES.at(166), REFIND_ADDRESSES.at(169)},
       {false}},
      {"silent, found at home",
       {{first_failure, ok}, Identity::SILENT, found_home},
       false,
       ok,
       found_home,
       {REFIND_ADDRESSES.at(166), REFIND_ADDRESSES.at(166)},
       {false}},
      {"the retry fails too",
       {{first_failure, second_failure}, Identity::SILENT, found},
       false,
       second_failure,
       found,
       {REFIND_ADDRESSES.at(166), REFIND_ADDRESSES.at(169)},
       {false}},
      {"another device, not found",
       {{first_failure}, Identity::OTHER, not_found},
       false,
       first_failure,
       not_found,
       {REFIND_ADDRESSES.at(166)},
       {true}},
      {"the question fails",
       {{first_failure}, std::nullopt, found},
       false,
       first_failure,
       std::nullopt,
       {REFIND_ADDRESSES.at(166)},
       {}},
      {"the look fails",
       {{first_failure}, Identity::SILENT, std::nullopt},
       false,
       first_failure,
       std::nullopt,
       {REFIND_ADDRESSES.at(166)},
       {false}},
      {"known mismatch, found", {{ok}, Identity::SAME, found}, true, ok, found, {REFIND_ADDRESSES.at(169)}, {true}},
  };
  // Taken by value, since the table is const and the run writes into the script. The steps are
  // made from this copy, so the records are read from it too.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    halvane::test::LogCapture capture("info");
    // Nearly all members are set to values of the test's own, so that one lost on the way to the
    // retry shows up in the comparison below.
    const PlayRequest request{.target = target,
                              .media_url = "http://198.18.0.1:8080/m/a.mp3",
                              .volume = 35,
                              .timeout_s = 42.0,
                              .firing_id = time::Uuid::parse("3f6c2a10-8b4d-4e7a-9c21-5d0e1f2a3b4c"),
                              .known_mismatch = c.known_mismatch,
                              .settings = {.cliairplay_path = "/opt/cliairplay", .speaker_subnets = TEST_SUBNETS}};
    const auto [result, look] = test::run_async(refind_steps::play_or_refind(request, c.script.steps()));
    EXPECT_EQ(result, c.answer);
    EXPECT_EQ(look, c.look);
    std::vector<std::optional<std::string>> addresses;
    for (const SpeakerTarget& where : c.script.played_at) {
      addresses.push_back(where.address);
      EXPECT_EQ(where, target.at_address(where.address));  // the retried target differs in its address alone
    }
    // Also a copy: putting the original target back cancels the one allowed difference, and the
    // rest must then equal the request as it was passed in.
    for (PlayRequest played : c.script.requests) {  // and the retried request in its target alone
      played.target = target;
      EXPECT_EQ(played, request);
    }
    EXPECT_EQ(addresses, c.played_at);
    EXPECT_EQ(c.script.looked_with_mismatch, c.looked_with_mismatch);
    const auto retries = capture.events("speaker.refind.retry");
    // The event marks a play that follows a find. That is the second of two plays, or the only
    // play when the mismatch was known, since the stored address is then skipped. Found at home
    // logs it as well, with 166 as both the old and the new address.
    if (c.played_at.size() == 2 || c.known_mismatch) {
      ASSERT_EQ(retries.size(), 1u);
      EXPECT_EQ(retries[0]["old_address"], REFIND_ADDRESSES.at(166));
      // c.look and its find can be dereferenced here because the rows that reach this branch all
      // expect a look that found the speaker.
      EXPECT_EQ(retries[0]["new_address"], c.look->found->address.value());
    } else {
      EXPECT_TRUE(retries.empty());
    }
    // An empty identity or look in the script makes that step throw. The exception must end as one
    // log event with the first failure still returned: trouble in the search must not hide why the
    // play failed.
    const bool contained = !c.script.identity || !c.script.look;
    EXPECT_EQ(capture.events("speaker.refind.failed").size(), contained ? 1u : 0u);
  }
}

TEST(PlayOrRefind, AKnownMismatchWithTheSpeakerNowhereIsNotPlayed) {
  const SpeakerTarget target = speaker("airplay", REFIND_ADDRESSES.at(166), KITCHEN_ID);
  // No plays are scripted, so any attempt would throw. The identity is set to SAME, which would
  // speak against a look, to show that a known mismatch is acted on without asking again. The look
  // has swept false, as a rate-limited one does.
  Script script{{}, Identity::SAME, Refind{target.id, REFIND_ADDRESSES.at(166), true, std::nullopt, false}};
  const auto [result, look] =
      test::run_async(refind_steps::play_or_refind({.target = target, .known_mismatch = true}, script.steps()));
  EXPECT_TRUE(script.played_at.empty());
  EXPECT_EQ(script.identity_asked, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, ErrorCode::SPEAKER_UNREACHABLE);
  // With no play made there is no speaker's error to pass on, so play_or_refind words its own and
  // marks the cause in details for code that does not read the text.
  EXPECT_EQ(result.error, "another device answers at " + std::string(REFIND_ADDRESSES.at(166)) +
                              "; the speaker was not found elsewhere");
  EXPECT_EQ(result.details, (json::Json{{"address_mismatch", true}}));
  // Nothing was played or waited for, so the time must stay near zero. The limit is loose because
  // a real clock runs here.
  EXPECT_LT(result.elapsed_s, 0.5);
  // The fruitless look is still returned, so the caller can see that one was made and that it did
  // not sweep.
  EXPECT_EQ(look, script.look);
}

TEST(PlayOrRefind, AMovedSpeakerIsPlayedWhereItIsNow) {
  // The real question and look against a fake receiver that moved; only the plays are the test's.
  FakeSpeakers fakes;
  fakes.add("kitchen", {.platform = "airplay", .address = REFIND_ADDRESSES.at(188), .identifier = KITCHEN_ID});
  fakes.move("kitchen", REFIND_ADDRESSES.at(190));
  const SpeakerTarget target = speaker("airplay", REFIND_ADDRESSES.at(188), KITCHEN_ID);
  Stopwatch watch;
  // Only play_at is taken from this script. Its identity and look are placeholders that the real
  // steps stand in for, and the two results answer the plays at the old and the new address.
  Script script{{failed(target, watch, ErrorCode::SPEAKER_UNREACHABLE, "refused"), played(target, watch)},
                Identity::SAME,
                std::nullopt};
  refind_steps::Steps steps = refind_steps::real_steps();
  // The temporary Steps may go at once: the lambda taken from it points to script, which lives to
  // the end of the test.
  steps.play_at = script.steps().play_at;
  halvane::test::LogCapture capture("info");
  const PlayRequest request{.target = target, .settings = {.speaker_subnets = PLAYED_SUBNETS}};
  const auto [result, look] = test::run_async(refind_steps::play_or_refind(request, std::move(steps)));
  EXPECT_TRUE(result.ok);
  ASSERT_TRUE(look && look->found);
  EXPECT_EQ(look->found->address, REFIND_ADDRESSES.at(190));
  EXPECT_TRUE(look->moved());
  // The old address fell silent and no other device took it, so the look started without a
  // mismatch.
  EXPECT_FALSE(look->mismatch);
  ASSERT_EQ(script.played_at.size(), 2u);
  EXPECT_EQ(script.played_at[1].address, REFIND_ADDRESSES.at(190));
  EXPECT_EQ(capture.events("speaker.refind.retry").size(), 1u);

  // Failing again within the rate-limit period: asked again, not swept, the failure stands.
  script.played_at.clear();
  // Clearing played_at also rewinds the script, because its size picks the answer: the next play
  // gets plays[0], the failure, again.
  refind_steps::Steps again = refind_steps::real_steps();
  again.play_at = script.steps().play_at;
  // The same request carries the same speaker id, and only moments have passed on the real clock,
  // so the first look's sweep still counts.
  const auto [second, second_look] = test::run_async(refind_steps::play_or_refind(request, std::move(again)));
  EXPECT_FALSE(second.ok);
  // A refused look is a look all the same: it is handed back with swept false, not left out.
  ASSERT_TRUE(second_look);
  EXPECT_FALSE(second_look->swept);
}

TEST(Probe, AsksAtTheStoredAddressAndLooksOnlyWhenNobodyOrAnotherDeviceAnswered) {
  const Candidate there{"cast", "Den", std::nullopt, REFIND_ADDRESSES.at(169), DEN_UUID};
  // The first members feed the script and the last five are what must come out. answer_identity is
  // separate because a probe may report something other than what identity_at said.
  struct Case {
    const char* name;
    const char* platform;
    Identity identity;
    bool connects;
    bool found;  // what the look finds
    bool answered;
    bool looked;
    Identity answer_identity;
    int connects_asked;
    std::vector<bool> looked_with_mismatch;
  };
  // The connection is a second chance for a silent Cast speaker only. If it is taken, the speaker
  // counts as answering but UNVERIFIED, and no look follows. The silent AirPlay row scripts
  // connects as true and expects it not to be asked. A speaker found by the look counts as
  // answered, while identity still tells what the stored address said.
  const Case cases[] = {
      {"itself", "cast", Identity::SAME, true, true, true, false, Identity::SAME, 0, {}},
      {"a refusing receiver", "airplay", Identity::UNVERIFIED, false, true, true, false, Identity::UNVERIFIED, 0, {}},
      {"silent Cast that takes a connection",
       "cast",
       Identity::SILENT,
       true,
       true,
       true,
       false,
       Identity::UNVERIFIED,
       1,
       {}},
      {"silent Cast that does not, found",
       "cast",
       Identity::SILENT,
       false,
       true,
       true,
       true,
       Identity::SILENT,
       1,
       {false}},
      {"silent AirPlay, not found",
       "airplay",
       Identity::SILENT,
       true,
       false,
       false,
       true,
       Identity::SILENT,
       0,
       {false}},
      {"another device, not found", "cast", Identity::OTHER, true, false, false, true, Identity::OTHER, 0, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpeakerTarget target = speaker(c.platform, REFIND_ADDRESSES.at(166), DEN_UUID);
    // The mismatch is worked out as the probe should do it: true only if another device answered.
    // The look is prepared in each row, even where none may be made, so an unwanted one would show
    // up in the records and not as an exception.
    Refind look{target.id, REFIND_ADDRESSES.at(166), c.identity == Identity::OTHER,
                c.found ? std::optional<Candidate>(there) : std::nullopt, true};
    Script script{{}, c.identity, look, c.connects};
    const ProbeAnswer answer = test::run_async(refind_steps::probe(target, TEST_SUBNETS, script.steps()));
    EXPECT_EQ(answer.answered, c.answered);
    EXPECT_EQ(answer.looked.has_value(), c.looked);
    // Compared only where a look is due; elsewhere the check above has already required that none
    // is returned.
    if (c.looked) {
      EXPECT_EQ(answer.looked, look);
    }
    EXPECT_EQ(answer.identity, c.answer_identity);
    EXPECT_EQ(script.connects_asked, c.connects_asked);
    EXPECT_EQ(script.looked_with_mismatch, c.looked_with_mismatch);
  }
}

}  // namespace
}  // namespace halvane::delivery
