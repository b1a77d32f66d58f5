// The speaker search and the health probe, against fake speakers in the test namespace (a block of addresses
// no other test uses): what a sweep of the subnets found, how the answer is cut and kept in
// mDNS's order, and what a probe learnt about each speaker's address.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orders_bench.h"
#include "support/fake_speakers.h"
#include "support/speaker_entry.h"
#include "support/test_addresses.h"

namespace halvane_agent::orders {
namespace {

using halvane::test::RECORD_ADDRESSES;
using halvane::test::SEARCH_ADDRESSES;

namespace async = halvane::async;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::delivery::Candidate;
using halvane::test::FakeSpeakers;
using orders_bench::OrdersBench;
using orders_bench::speaker_id;

const std::string JOB = "0b6f6c57-3b0e-4c7a-9a50-2f0f7d3c1a01";

// Address and identifier are given apart, so that an entry can name an address where its device no
// longer is, or where another device answers.
Json entry(int n, const std::string& platform, const std::string& address, const std::string& identifier) {
  return halvane::test::speaker_entry(speaker_id(n), platform, "S" + std::to_string(n), address, identifier);
}

TEST(SpeakerSearchOrder, ReportsWhatTheSweepOfTheSubnetsFound) {
  FakeSpeakers fakes;
  fakes.add("kitchen", {.platform = "airplay",
                        .address = SEARCH_ADDRESSES.at(225),
                        .identifier = "AA:BB:CC:DD:EE:25",
                        .pi = "P-25",
                        .name = "Kitchen"});
  fakes.add("den", {.platform = "cast",
                    .address = SEARCH_ADDRESSES.at(226),
                    .identifier = "0b8b2f6a-0000-4000-8000-000000000226",
                    .name = "Den"});
  OrdersBench bench;
  // A /28 from 224 covers 224 to 239, so both fakes, at 225 and 226, lie inside the sweep.
  bench.config.speaker_subnets = {SEARCH_ADDRESSES.network(224, 28)};
  // The targets are a text, which would not read as a list: the search answers only because
  // discover mode leaves them alone.
  bench.hand_out({{Json{{"kind", "speaker.probe"}, {"mode", "discover"}, {"job_id", JOB}, {"targets", "ignored"}}}});
  bench.run_orders();

  ASSERT_EQ(bench.results().size(), 1u);
  const Json answer = bench.results()[0].second["result"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // Compared as a list, so the order of the members counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"candidates", "heard", "swept_subnets"}));
  EXPECT_EQ(answer["swept_subnets"], Json::array({SEARCH_ADDRESSES.network(224, 28)}));
  // Other tests' devices may answer mDNS in the shared test namespace meanwhile: they come first, and only the
  // swept ones are looked at here, in address order.
  Json swept = Json::array();
  for (const Json& candidate : answer["candidates"]) {
    const std::string address = candidate.value("address", "");
    if (address == SEARCH_ADDRESSES.at(225) || address == SEARCH_ADDRESSES.at(226)) swept.push_back(candidate);
  }
  ASSERT_EQ(swept.size(), 2u) << answer.dump();
  const Json& kitchen = swept[0];
  EXPECT_EQ(kitchen["platform"], "airplay");
  EXPECT_EQ(kitchen["name"], "Kitchen");
  EXPECT_EQ(kitchen["address"], SEARCH_ADDRESSES.at(225));
  EXPECT_EQ(kitchen["identifier"], "AA:BB:CC:DD:EE:25");
  EXPECT_EQ(kitchen["capabilities"]["airplay_txt"]["pi"], "P-25") << "the receiver's own description";
  // The whole text is compared, so a member too many, such as capabilities on this cast device,
  // fails just as a wrong value does.
  EXPECT_EQ(swept[1].dump(), R"({"platform":"cast","name":"Den","model":"Nest Audio","address":"198.18.0.226",)"
                             R"("identifier":"0b8b2f6a-0000-4000-8000-000000000226"})");
}

TEST(SpeakerSearchOrder, KeepsMdnsDevicesFirstAndCutsTheAnswer) {
  auto device = [](std::string platform, std::string name, std::string identifier) {
    // Every device shares one address; as they are all kept apart below, candidates are not merged
    // by address.
    return Candidate{std::move(platform), std::move(name), std::nullopt, std::string(RECORD_ADDRESSES.at(9)),
                     std::move(identifier)};
  };
  OrdersBench bench;
  std::vector<std::vector<std::string>> asked;
  // Stands in for the real search, so nothing goes out on the network, and notes the subnets of
  // each call.
  bench.options.find = [&](std::vector<std::string> subnets) -> async::Awaitable<Found> {
    asked.push_back(subnets);
    Found found;
    // Only the first of these three can be reported: the second has no name and the third no
    // identifier.
    found.heard = {device("airplay", "Heard", "h-1"), device("cast", "", "h-2"), device("cast", "Nameless", "")};
    found.found = found.heard;
    found.found.push_back(device("ha", "Assistant", "ha-1"));
    // With h-1 these make 206 devices that can be reported, more than the answer takes.
    for (int n = 0; n < 205; ++n) found.found.push_back(device("cast", "Swept", "s-" + std::to_string(n)));
    co_return found;
  };
  // make() hands the options to the Orders, so the search hook has to be set before it.
  Orders& orders = bench.make();
  const std::optional<Json> answer =
      bench.run(orders.carry_out(Json{{"kind", "speaker.probe"}, {"mode", "discover"}, {"job_id", JOB}}));
  ASSERT_TRUE(answer);
  // One call with an empty list: with no subnets configured the search still runs, but sweeps
  // none.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{}}));
  // Counts what mDNS heard before the filter, so the two devices left out of the candidates are
  // included.
  EXPECT_EQ((*answer)["heard"], 3);
  EXPECT_EQ((*answer)["swept_subnets"], Json::array());
  const Json& candidates = (*answer)["candidates"];
  ASSERT_EQ(candidates.size(), CANDIDATES_MAX);
  EXPECT_EQ(candidates[0]["identifier"], "h-1");
  EXPECT_EQ(candidates[1]["identifier"], "s-0") << "nameless, identifier-less and other platforms left out";
  // h-1 takes place 0 and s-0 place 1, so place n holds s-(n-1) and place 199 holds s-198.
  EXPECT_EQ(candidates[199]["identifier"], "s-198");
}

TEST(HealthProbeOrder, SaysWhoAnsweredAndPlaysAMovedSpeakerWhereItWasFound) {
  FakeSpeakers fakes;
  fakes.add("here", {.platform = "airplay", .address = SEARCH_ADDRESSES.at(231), .identifier = "AA:BB:CC:DD:EE:31"});
  fakes.add("moved", {.platform = "airplay", .address = SEARCH_ADDRESSES.at(232), .identifier = "AA:BB:CC:DD:EE:32"});
  // Answers at the address recorded for speaker 34, but under an identifier ending in 99 instead
  // of 34.
  fakes.add("stranger",
            {.platform = "airplay", .address = SEARCH_ADDRESSES.at(233), .identifier = "AA:BB:CC:DD:EE:99"});
  OrdersBench bench;
  // A /27 from 224 covers 224 to 255, which takes in the fakes at 231 to 233 as well as the silent
  // addresses 240 and 241.
  bench.config.speaker_subnets = {SEARCH_ADDRESSES.network(224, 27)};
  Json here = entry(31, "airplay", SEARCH_ADDRESSES.at(231), "AA:BB:CC:DD:EE:31");
  // Given in upper case; the answer must name the speaker by the lower-case form.
  here["id"] = "0DE7E700-0000-4000-8000-000000000031";
  // Recorded at 240, where no fake stands, while its identifier answers at 232: only the sweep can
  // tie the two together.
  const Json moved = entry(32, "airplay", SEARCH_ADDRESSES.at(240), "AA:BB:CC:DD:EE:32");
  // No fake has this address or this identifier, so the answer is a bare ok false, without a
  // mismatch.
  const Json gone = entry(33, "cast", SEARCH_ADDRESSES.at(241), "0b8b2f6a-0000-4000-8000-000000000233");
  const Json taken = entry(34, "airplay", SEARCH_ADDRESSES.at(233), "AA:BB:CC:DD:EE:34");
  // The second order names no mode and is still answered with probes, so health is what a probe
  // does by default.
  bench.hand_out({{Json{{"kind", "speaker.probe"},
                        {"mode", "health"},
                        {"job_id", JOB},
                        {"targets", Json::array({here, moved, gone, taken})}}},
                  {Json{{"kind", "speaker.probe"}, {"job_id", JOB}, {"targets", Json::array()}}}});
  bench.run_orders();

  const auto results = bench.results();
  ASSERT_EQ(results.size(), 2u);
  // A speaker found in its place gets no further members; mismatch false comes only with moved_to,
  // and mismatch true means that a different device answered at the address.
  EXPECT_EQ(results[0].second["result"].dump(),
            Json({{"probes", Json::array({{{"speaker_id", speaker_id(31)}, {"ok", true}},
                                          {{"speaker_id", speaker_id(32)},
                                           {"ok", true},
                                           {"mismatch", false},
                                           {"moved_to", SEARCH_ADDRESSES.at(232)}},
                                          {{"speaker_id", speaker_id(33)}, {"ok", false}},
                                          {{"speaker_id", speaker_id(34)}, {"ok", false}, {"mismatch", true}}})}})
                .dump());
  EXPECT_EQ(results[1].second["result"].dump(), R"({"probes":[]})");

  // From now on the moved speaker is played where it was found, whatever address an order or plan gives.
  EXPECT_EQ(bench.speakers.target(moved).address, SEARCH_ADDRESSES.at(232));
  // A mismatch is not a move: speaker 34 keeps the address it was given, even though a stranger
  // answers there.
  EXPECT_EQ(bench.speakers.target(taken).address, SEARCH_ADDRESSES.at(233));
}

}  // namespace
}  // namespace halvane_agent::orders
