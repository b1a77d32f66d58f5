// The support report's speakers section: each AirPlay and Cast speaker of the newest plan asked at its address,
// against fake speakers in the test namespace (a block of addresses of their own), and with a scripted ask for the
// limits, failures and the cut at fifty.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/time/instant.h"
#include "halvane_agent/diagnostics.h"
#include "support/async_test.h"
#include "support/fake_platform.h"
#include "support/fake_speakers.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/speaker_entry.h"
#include "support/test_addresses.h"

namespace halvane_agent::diagnostics {
namespace {

using halvane::test::SPEAKER_REPORT_ADDRESSES;

namespace async = halvane::async;
using halvane::delivery::SpeakerTarget;
using halvane::test::FakeSpeakers;
using halvane::json::Json;

// A speaker id of the form 5eaced00-0000-4000-8000-0000000000NN.
std::string id(int n) {
  // 36 characters of id and the closing zero. The number is padded to twelve digits, so 7 ends in
  // 000000000007.
  char text[37];
  std::snprintf(text, sizeof text, "5eaced00-0000-4000-8000-%012d", n);
  return text;
}

// The name is built from the number as well, which lets a scripted ask recognise a speaker by it
// and lets the report be searched for names that leaked.
Json speaker(int n, const std::string& platform, Json address, const std::string& identifier) {
  return halvane::test::speaker_entry(id(n), platform, "Speaker " + std::to_string(n), std::move(address), identifier);
}

// Takes the answer as Json because it has three values: true, false, and null when asking failed.
Json entry(int n, const std::string& platform, Json answered) {
  return Json{{"speaker_id", id(n)}, {"platform", platform}, {"answered", std::move(answered)}};
}

// Like the collector's fixture, but with a plan in the store and a registry of speakers found
// elsewhere. Reach and addresses are scripted, so a full collection needs no server.
class SpeakerAnswersTest : public testing::Test {
 protected:
  SpeakerAnswersTest() {
    config.server = "http://127.0.0.1:9";
    config.state_dir = dir.path();
    store = std::make_unique<store::Store>(run(store::Store::open(dir.path() / store::STORE_FILE)));
    options.registry = &registry;
    options.reach = [](std::string, int) { return Reach{true, 1, std::nullopt}; };
    options.addresses = [] { return std::vector<std::string>{}; };
  }
  ~SpeakerAnswersTest() override { run(store->close()); }

  // The section reads its speakers from the stored plan, so this must run before section() for
  // there to be anything to ask.
  void hold_plan(Json speakers) {
    run(store->save_plan(3, Json{{"revision", 3}, {"speakers", std::move(speakers)}},
                         halvane::time::parse_instant("2026-03-01T09:00:00Z")));
  }
  // Runs the speakers part alone, with a collector built from the options as they stand at the
  // call.
  Json section() {
    const Diagnostics diagnostics(config, platform, *store, options);
    return run(diagnostics.speakers());
  }

  halvane::test::LogCapture logs{"info"};
  halvane::test::TempDir dir;
  halvane::async::Loop loop;
  halvane::test::RunOn run{loop};
  config::AgentConfig config;
  halvane::test::FakePlatform platform;
  std::unique_ptr<store::Store> store;
  firing::Speakers registry;
  DiagnosticsOptions options;
};

TEST_F(SpeakerAnswersTest, AsksEachAirPlayAndCastSpeakerOfTheNewestPlanWhoAnswersAtItsAddress) {
  FakeSpeakers fakes;
  fakes.add("kitchen",
            {.platform = "airplay", .address = SPEAKER_REPORT_ADDRESSES.at(96), .identifier = "AA:BB:CC:DD:EE:16"});
  // Refuses with 403, which still counts as an answer: something at that address spoke.
  fakes.add("shy", {.platform = "airplay",
                    .address = SPEAKER_REPORT_ADDRESSES.at(97),
                    .identifier = "AA:BB:CC:DD:EE:17",
                    .status = 403});
  // Sits at the address of speaker 3 but with another identifier, ending in 999 where the plan
  // expects 218, so it must count as not answered.
  fakes.add("impostor", {.platform = "cast",
                         .address = SPEAKER_REPORT_ADDRESSES.at(98),
                         .identifier = "0b8b2f6a-0000-4000-8000-000000000999"});
  fakes.add("den", {.platform = "cast",
                    .address = SPEAKER_REPORT_ADDRESSES.at(100),
                    .identifier = "0b8b2f6a-0000-4000-8000-000000000220"});

  EXPECT_EQ(section(), Json::array()) << "no plan held: no speakers";

  // The id is given in upper case and must be reported in lower case, as entry(6) expects.
  Json upper = speaker(6, "cast", SPEAKER_REPORT_ADDRESSES.at(100), "0b8b2f6a-0000-4000-8000-000000000220");
  upper["id"] = "5EACED00-0000-4000-8000-000000000006";
  // Eleven elements of which seven are reported, in the plan's order. The ha speaker, the id that
  // is no UUID, the object without an id and the bare text are left out silently and do not spoil
  // the rest. A speaker without an address stays in, as not answered.
  hold_plan(Json::array({
      speaker(1, "airplay", SPEAKER_REPORT_ADDRESSES.at(96), "AA:BB:CC:DD:EE:16"),   // itself
      speaker(2, "airplay", SPEAKER_REPORT_ADDRESSES.at(97),
              "AA:BB:CC:DD:EE:17"),   // a receiver that will not say who it is
      speaker(3, "cast", SPEAKER_REPORT_ADDRESSES.at(98), "0b8b2f6a-0000-4000-8000-000000000218"),  // another device
      speaker(4, "cast", SPEAKER_REPORT_ADDRESSES.at(99), "0b8b2f6a-0000-4000-8000-000000000219"),  // nobody
      speaker(5, "airplay", nullptr, "AA:BB:CC:DD:EE:05"),          // no address to ask
      speaker(7, "ha", SPEAKER_REPORT_ADDRESSES.at(96), "media_player.kitchen"),  // not a platform this report asks
      halvane::test::speaker_entry("not-a-uuid", "cast", "x", nullptr, "x"),
      Json{{"platform", "cast"}, {"name", "no id"}, {"address", nullptr}, {"identifier", "x"}},
      "a text where a speaker belongs", upper,
      speaker(1, "airplay", SPEAKER_REPORT_ADDRESSES.at(96), "AA:BB:CC:DD:EE:16"),  // listed twice: asked twice
  }));

  // Through the whole collection, as the report order gets it.
  const Diagnostics diagnostics(config, platform, *store, options);
  const Json report = run(diagnostics.collect());
  EXPECT_EQ(report["speakers"],
            Json::array({entry(1, "airplay", true), entry(2, "airplay", true), entry(3, "cast", false),
                         entry(4, "cast", false), entry(5, "airplay", false), entry(6, "cast", true),
                         entry(1, "airplay", true)}));
  // The report names speakers by id and platform only.
  const std::string text = report["speakers"].dump();
  // One fragment each of the addresses, the names, the AirPlay identifiers and the Cast
  // identifiers used above.
  for (const char* hidden : {"198.18.0", "Speaker ", "AA:BB", "0b8b2f6a"})
    EXPECT_EQ(text.find(hidden), std::string::npos);
}

TEST_F(SpeakerAnswersTest, EachAskHasItsOwnLimitAndFailure) {
  // Ten seconds pass in half a second.
  options.sleep = [](double seconds) -> async::Awaitable<void> { co_await async::sleep(seconds / 20); };
  std::vector<std::string> asked_at;
  // Replaces the real ask with one outcome for each speaker: 1 answers, 2 throws, 3 hangs.
  // Capturing by reference works because the asks run within section(), while these locals are
  // alive.
  options.answers = [&](SpeakerTarget target) -> async::Awaitable<bool> {
    asked_at.push_back(target.address.value_or("none"));
    if (target.name == "Speaker 2") throw halvane::ValueError("no answer from 198.18.0.2");
    if (target.name == "Speaker 3") {
      // Never set, so only the limit can end this ask. The event lives in the coroutine's own
      // frame and lasts as long as the wait.
      async::Event never;
      co_await never.wait();
    }
    co_return true;
  };
  // Records a newer address for speaker 1 than the plan's; the ask must go to the one ending the
  // pair of checks below at a count of 1, not to the plan's.
  registry.moved(*halvane::time::Uuid::parse(id(1)), SPEAKER_REPORT_ADDRESSES.at(127));
  hold_plan(Json::array({speaker(1, "airplay", SPEAKER_REPORT_ADDRESSES.at(101), "a"),
                         speaker(2, "cast", SPEAKER_REPORT_ADDRESSES.at(102), "b"),
                         speaker(3, "cast", SPEAKER_REPORT_ADDRESSES.at(103), "c")}));

  // Running out of time is a plain false, since nobody answered, while an ask that threw is null,
  // since nothing is known.
  EXPECT_EQ(section(), Json::array({entry(1, "airplay", true), entry(2, "cast", nullptr), entry(3, "cast", false)}));
  // A speaker a re-find found elsewhere during this run is asked where it was found.
  EXPECT_EQ(std::count(asked_at.begin(), asked_at.end(), SPEAKER_REPORT_ADDRESSES.at(127)), 1);
  EXPECT_EQ(std::count(asked_at.begin(), asked_at.end(), SPEAKER_REPORT_ADDRESSES.at(101)), 0);
  const auto unknown = logs.events("agent.diagnostics_speaker_unknown");
  // One line for speaker 2 alone: the ask that ran out of time is not logged as unknown.
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["error"], "ValueError") << "the kind of the failure, never its text";
  EXPECT_EQ(unknown[0]["level"], "info");
}

TEST_F(SpeakerAnswersTest, ListsTheFirstFiftyThatReadAsSpeakers) {
  options.answers = [](SpeakerTarget) -> async::Awaitable<bool> { co_return false; };
  // If the element without an id counted towards the fifty, the last one listed would be speaker
  // 49.
  Json speakers = Json::array({Json{{"platform", "cast"}}});  // left out before the cut: makes room for one more
  // Odd numbers are airplay and even ones cast, so the fiftieth listed must be a cast speaker.
  for (int n = 1; n <= 60; ++n) speakers.push_back(speaker(n, n % 2 ? "airplay" : "cast", nullptr, "x"));
  hold_plan(speakers);

  const Json listed = section();
  // Asserted first, because front() and back() below need a list that is not empty.
  ASSERT_EQ(listed.size(), SPEAKERS_MAX);
  EXPECT_EQ(listed.front(), entry(1, "airplay", false));
  EXPECT_EQ(listed.back(), entry(50, "cast", false));
}

}  // namespace
}  // namespace halvane_agent::diagnostics
