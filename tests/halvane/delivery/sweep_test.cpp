// The subnet sweep against fake speakers in the test namespace (a block of addresses no other test
// uses), the host addresses it asks, and the identity rules that tell two descriptions are one device.
#include <dirent.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/delivery/sweep.h"
#include "support/async_test.h"
#include "support/fake_speakers.h"
#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace halvane::delivery {
namespace {

using halvane::test::RECORD_ADDRESSES;
using halvane::test::SWEEP_ADDRESSES;
using halvane::test::SWEEP_CANCEL_ADDRESSES;
using halvane::test::TEST_NETWORK;

using json::Json;
using halvane::test::FakeDevice;
using halvane::test::FakeSpeakers;

// A null `txt` leaves `airplay_txt` out of the capabilities altogether, while an empty object or
// an array is passed on as it is, so a case can tell "no TXT" from "TXT of the wrong shape". The
// parameters run identifier first, then address, the reverse of their order in Candidate. As both
// are texts, a swap would still compile.
Candidate airplay(std::string identifier, std::optional<std::string> address, Json txt = nullptr) {
  Json capabilities = Json::object();
  if (!txt.is_null()) capabilities["airplay_txt"] = std::move(txt);
  return Candidate{"airplay", "Kitchen", std::nullopt, std::move(address), std::move(identifier),
                   SpeakerCapabilities::from_json(capabilities)};
}
Candidate cast(std::string identifier, std::optional<std::string> address) {
  return Candidate{"cast", "Den", std::nullopt, std::move(address), std::move(identifier)};
}

// Turns networks into their text form, in order and with repeats kept, so a failed comparison
// prints readable addresses.
std::vector<std::string> texts(const std::vector<net::Network>& list) {
  std::vector<std::string> out;
  for (const auto& network : list) out.push_back(network.text());
  return out;
}

// The count takes in "." and ".." and the descriptor that opendir itself holds, so it is higher
// than the true number by a fixed amount. Compare two calls with each other and never read one as
// an exact figure. A directory that can't be opened gives 0.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
  if (dir != nullptr) ::closedir(dir);
  return count;
}

// `identities` returns a set of trimmed, lower-cased names, so a name that comes from two sources
// counts once: identifier "P-1" and TXT pi "p-1" both give "p-1", and device id "AA:BB" adds
// "aa:bb". An empty set means that nothing in the description can tie it to another.
TEST(SweepIdentities, NamesADeviceGoesBy) {
  const struct {
    const char* name;
    Candidate candidate;
    std::set<std::string> expected;
  } cases[] = {
      {"identifier trimmed and lower-cased", cast(" 0B8B2F6A-0000 ", RECORD_ADDRESSES.at(9)), {"0b8b2f6a-0000"}},
      {"TXT device id and pi join the identifier",
       airplay("P-1", RECORD_ADDRESSES.at(7), Json{{"deviceid", "AA:BB"}, {"pi", "p-1"}, {"other", "x"}}),
       {"p-1", "aa:bb"}},
      {"an identifier that is the address says nothing", airplay(RECORD_ADDRESSES.at(7), RECORD_ADDRESSES.at(7)), {}},
      {"TXT that is no map, and empty TXT values",
       airplay("X", RECORD_ADDRESSES.at(7), Json::array({"deviceid=Y"})),
       {"x"}},
      {"empty TXT values add nothing", airplay("X", RECORD_ADDRESSES.at(7), Json{{"deviceid", ""}, {"pi", ""}}), {"x"}},
      {"keys match exactly", airplay("X", RECORD_ADDRESSES.at(7), Json{{"DeviceID", "Y"}, {"PI", "Z"}}), {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identities(c.candidate), c.expected);
  }
}

// The stored side brings one identifier, the candidate its whole set of names, and one name in
// common is enough. Here `by_device_id` goes by "aa:bb:cc:dd:ee:ff" and "p-1", so either text
// finds it, whatever its case or trailing space.
TEST(SweepIdentities, SameDeviceNeedsThePlatformAndOneSharedName) {
  const Candidate by_device_id = airplay("AA:BB:CC:DD:EE:FF", RECORD_ADDRESSES.at(7), Json{{"pi", "P-1"}});
  const struct {
    const char* platform;
    const char* identifier;
    // A reference, so that rows can share `by_device_id`. The last row binds it to a temporary,
    // which lives as long as `cases` because the braces initialise the aggregate directly.
    const Candidate& candidate;
    bool same;
  } cases[] = {
      {"airplay", "aa:bb:cc:dd:ee:ff ", by_device_id, true},
      {"airplay", "P-1", by_device_id, true},  // stored under its pi, described under its device id
      {"airplay", "P-2", by_device_id, false},
      {"cast", "P-1", by_device_id, false},  // the platforms must match exactly
      {"airplay", RECORD_ADDRESSES.at(7), airplay(RECORD_ADDRESSES.at(7), RECORD_ADDRESSES.at(7)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.identifier);
    EXPECT_EQ(same_device(c.platform, c.identifier, c.candidate), c.same);
  }
}

// Order and choice both matter here: heard entries keep their places, and what only the sweep
// found follows in the sweep's order. The candidates for one kitchen differ in address, so
// comparing whole candidates shows which description was kept.
TEST(SweepIdentities, MergedPutsTheSweptEntryInTheHeardOnesPlaceAndAddsWhatOnlyTheSweepFound) {
  // No address, as the swept entry is to supply it. Its only name is "aa:bb".
  const Candidate heard_kitchen = airplay("AA:BB", std::nullopt);
  const Candidate swept_kitchen = airplay("aa:bb", RECORD_ADDRESSES.at(7), Json{{"pi", "P-1"}});
  // The same names as `swept_kitchen`, "aa:bb" and "p-1", but with identifier and TXT changed
  // about and another address. Whichever of the two comes first in the sweep must stand.
  const Candidate swept_kitchen_again = airplay("P-1", RECORD_ADDRESSES.at(8), Json{{"deviceid", "AA:BB"}});
  const Candidate heard_den = cast("uuid-1", std::nullopt);
  const Candidate swept_hall = cast("uuid-2", RECORD_ADDRESSES.at(9));
  // Identifier and address are equal, so this entry and the next have no names. Two empty sets
  // share nothing, and both entries have to survive the merge.
  const Candidate nameless_a = airplay(RECORD_ADDRESSES.at(10), RECORD_ADDRESSES.at(10));
  const Candidate nameless_b = airplay(RECORD_ADDRESSES.at(11), RECORD_ADDRESSES.at(11));
  // Carries the name "aa:bb" as the heard kitchen does, so the platform alone keeps the two apart.
  const Candidate cast_kitchen = cast("aa:bb", RECORD_ADDRESSES.at(7));
  const struct {
    const char* name;
    std::vector<Candidate> heard, swept, expected;
  } cases[] = {
      {"nothing swept", {heard_kitchen, heard_den}, {}, {heard_kitchen, heard_den}},
      {"swept entry takes the heard place; sweep-only entries follow",
       {heard_kitchen, heard_den},
       {swept_hall, swept_kitchen},
       {swept_kitchen, heard_den, swept_hall}},
      {"one device found twice: the first found stands, the second is dropped",
       {heard_kitchen},
       {swept_kitchen, swept_kitchen_again},
       {swept_kitchen}},
      {"nothing heard: each device once, in the sweep's order",
       {},
       {swept_kitchen_again, swept_kitchen, swept_hall},
       {swept_kitchen_again, swept_hall}},
      {"entries without names are never joined", {nameless_a}, {nameless_b}, {nameless_a, nameless_b}},
      {"a shared name across platforms is two devices", {heard_kitchen}, {cast_kitchen}, {heard_kitchen, cast_kitchen}},
      {"two heard entries of one device each take a swept one",
       {heard_kitchen, heard_kitchen},
       {swept_kitchen, swept_kitchen_again},
       {swept_kitchen, swept_kitchen_again}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies are handed over and then compared with the originals, to show that merging leaves
    // both of its inputs as they were.
    const auto heard = c.heard;
    const auto swept = c.swept;
    EXPECT_EQ(merged(heard, swept), c.expected);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(swept, c.swept);
  }
}

// Host bits are cleared rather than refused: fd12::7/120 reads as fd12::/120. A bare address
// becomes a /32, and a repeated text gives a repeated network, since duplicates are dealt with
// later, when the addresses are listed.
TEST(SweepNetworks, ReadsCidrTextsAndRefusesAnythingElse) {
  EXPECT_EQ(texts(networks({std::string(RECORD_ADDRESSES.at(7)) + "/24", RECORD_ADDRESSES.at(5), RECORD_ADDRESSES.at(5),
                            "fd12::7/120"})),
            (std::vector<std::string>{TEST_NETWORK, RECORD_ADDRESSES.network(5, 32), RECORD_ADDRESSES.network(5, 32),
                                      "fd12::/120"}));
  // Each bad text follows a good one, so a single unreadable entry must fail the whole call
  // instead of being skipped. Spaces around a network are not trimmed, unlike those around an
  // identifier.
  for (const char* bad : {" 198.18.0.0/24", "198.18.0.0/24 ", "198.18.0.0/33", "speakers.local", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(networks({TEST_NETWORK, bad}), ValueError);
  }
}

// In the overlap case the /30 gives .201 and .202 first, then the /28 adds the other twelve of its
// hosts .193 to .206, which makes 14. Addresses .200 and .203 are the edges of the /30 but
// ordinary hosts of the /28, so they are listed too.
TEST(SweepHostAddresses, EveryHostOnceLeavingOutWhatASweepMayNotAsk) {
  const struct {
    const char* name;
    std::vector<std::string> subnets;
    std::vector<std::string> expected;  // empty with `count` set: only the count is checked
    std::size_t count;
  } cases[] = {
      {"a /30 gives its two middle addresses",
       {SWEEP_ADDRESSES.network(200, 30)},
       {SWEEP_ADDRESSES.at(201), SWEEP_ADDRESSES.at(202)},
       2},
      {"a /31 gives both", {SWEEP_ADDRESSES.network(200, 31)}, {SWEEP_ADDRESSES.at(200), SWEEP_ADDRESSES.at(201)}, 2},
      {"a /32 gives its one", {SWEEP_ADDRESSES.network(200, 32)}, {SWEEP_ADDRESSES.at(200)}, 1},
      {"IPv6 /127 gives both", {"fd12::/127"}, {"fd12::", "fd12::1"}, 2},
      {"IPv6 /128 gives its one", {"fd12::5/128"}, {"fd12::5"}, 1},
      {"wider IPv6 leaves out only the first", {"fd12::/126"}, {"fd12::1", "fd12::2", "fd12::3"}, 3},
      {"loopback gives nothing", {"127.0.0.0/24"}, {}, 0},
      {"link-local gives nothing", {"169.254.1.0/24"}, {}, 0},
      {"the public internet gives nothing", {"8.8.8.0/30"}, {}, 0},
      {"overlapping networks list each address once, at its first place",
       {SWEEP_ADDRESSES.network(200, 30), SWEEP_ADDRESSES.network(192, 28)},
       {SWEEP_ADDRESSES.at(201), SWEEP_ADDRESSES.at(202), SWEEP_ADDRESSES.at(193), SWEEP_ADDRESSES.at(194),
        SWEEP_ADDRESSES.at(195), SWEEP_ADDRESSES.at(196), SWEEP_ADDRESSES.at(197), SWEEP_ADDRESSES.at(198),
        SWEEP_ADDRESSES.at(199), SWEEP_ADDRESSES.at(200), SWEEP_ADDRESSES.at(203), SWEEP_ADDRESSES.at(204),
        SWEEP_ADDRESSES.at(205), SWEEP_ADDRESSES.at(206)},
       14},
      {"a /22 is the widest taken", {"198.18.0.0/22"}, {}, 1022},
      {"no networks", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, otherwise the done events of earlier cases would add up and
    // the check for exactly one would fail.
    halvane::test::LogCapture capture("info");
    // With no platform nothing is asked, yet every host address is listed and counted.
    const SweepResult result = test::run_async(sweep(networks(c.subnets), {}));
    EXPECT_TRUE(result.candidates.empty());
    EXPECT_EQ(result.probed.size(), c.count);
    // The /22 case leaves its list empty because 1024 addresses less the first and last are too
    // many to write out. The count above still checks it.
    if (!c.expected.empty()) {
      EXPECT_EQ(result.probed, c.expected);
    }
    const auto done = capture.events("delivery.sweep.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["asked"], c.count);
    EXPECT_EQ(done[0]["found"], 0);
    // Counts the networks as given, even those such as loopback that yield no address to ask.
    EXPECT_EQ(done[0]["subnets"].size(), c.subnets.size());
  }
  // One step wider than the /22 above, which was accepted: a /21 must raise ValueError, not be cut
  // down to the limit.
  EXPECT_THROW(test::run_async(sweep(networks({"198.18.0.0/21"}), {})), ValueError);
}

// The /27 from .192 spans .193 to .222 as hosts, and the fakes sit at four of them: one slow, one
// serving both platforms, one refusing. Between them they show that neither timing nor a refusal
// changes the order or the other finds.
TEST(Sweep, FindsTheDevicesInAddressOrderAndEachPlatformOnItsOwn) {
  FakeSpeakers fakes;
  fakes.add("kitchen", {.platform = "airplay",
                        .address = SWEEP_ADDRESSES.at(200),
                        .identifier = "AA:BB:CC:DD:EE:01",
                        .pi = "P-1",
                        .name = "Kitchen"});
  fakes.add("den", {.platform = "cast",
                    .address = SWEEP_ADDRESSES.at(203),
                    .identifier = "0b8b2f6a-0000-4000-8000-000000000203",
                    .name = "Den",
                    // answers after .205 has: the answers stand in the order of the addresses, not of their coming
                    .answer_after_s = 0.2});
  // Two fakes at one address, one for each platform. They must come back as two candidates, as a
  // find on one platform does not end the search on the other.
  fakes.add("both-airplay",
            {.platform = "airplay", .address = SWEEP_ADDRESSES.at(205), .identifier = "AA:BB:CC:DD:EE:05"});
  fakes.add(
      "both-cast",
      {.platform = "cast", .address = SWEEP_ADDRESSES.at(205), .identifier = "0b8b2f6a-0000-4000-8000-000000000205"});
  fakes.add(
      "refuses",
      {.platform = "airplay", .address = SWEEP_ADDRESSES.at(207), .identifier = "AA:BB:CC:DD:EE:07", .status = 403});

  // At debug level the capture also holds the quieter records, which the check after the refusal
  // needs in order to mean anything.
  halvane::test::LogCapture capture("debug");
  // No platform list is given, and the default asks for both.
  const SweepResult both = test::run_async(sweep(networks({SWEEP_ADDRESSES.network(192, 27)})));
  std::vector<std::pair<std::string, std::string>> found;
  for (const Candidate& candidate : both.candidates) found.emplace_back(*candidate.address, candidate.platform);
  // Fatal on a mismatch, because the lines below index into the candidates.
  ASSERT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{SWEEP_ADDRESSES.at(200), "airplay"},
                                                                     {SWEEP_ADDRESSES.at(203), "cast"},
                                                                     {SWEEP_ADDRESSES.at(205), "airplay"},
                                                                     {SWEEP_ADDRESSES.at(205), "cast"}}));
  EXPECT_EQ(both.candidates[0].identifier, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(*both.candidates[0].capabilities.txt("pi"), "P-1");
  EXPECT_EQ(both.candidates[1],
            (Candidate{"cast", "Den", "Nest Audio", SWEEP_ADDRESSES.at(203), "0b8b2f6a-0000-4000-8000-000000000203"}));
  EXPECT_EQ(both.probed.size(), 30u);
  const auto done = capture.events("delivery.sweep.done");
  ASSERT_EQ(done.size(), 1u);
  // The done event must also be the last record of all, so nothing may be logged once the sweep
  // has reported its result.
  EXPECT_EQ(done[0].dump(), capture.records().back().dump());
  EXPECT_EQ(done[0]["subnets"], nlohmann::ordered_json::array({SWEEP_ADDRESSES.network(192, 27)}));
  EXPECT_EQ(done[0]["asked"], 30);
  // Counts candidates, not addresses: .205 answers on both platforms and so adds two.
  EXPECT_EQ(done[0]["found"], 4);
  // The refusal at .207 is no candidate and writes nothing of the sweep's own.
  for (const auto& record : capture.records()) EXPECT_NE(record.value("event", ""), "delivery.sweep.cast_failed");

  const SweepResult cast_only = test::run_async(sweep(networks({SWEEP_ADDRESSES.network(192, 27)}), {"cast"}));
  ASSERT_EQ(cast_only.candidates.size(), 2u);
  EXPECT_EQ(cast_only.candidates[0].address, SWEEP_ADDRESSES.at(203));
  EXPECT_EQ(cast_only.candidates[1].address, SWEEP_ADDRESSES.at(205));
  // Narrowing the platforms changes who is found, not which addresses are listed as probed.
  EXPECT_EQ(cast_only.probed, both.probed);
}

// The /28 from .208 has the 14 hosts .209 to .222, and this test starts no fake on them. Silence
// is a normal outcome: an empty list, no exception, and the addresses still reported.
TEST(Sweep, ASubnetWithNobodyHomeFindsNothing) {
  const SweepResult result = test::run_async(sweep(networks({SWEEP_ADDRESSES.network(208, 28)})));
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(result.probed.size(), 14u);
}

TEST(Sweep, CancelledMidwayLeavesNoSocketOpen) {
  // Mute listeners take every connection and never answer, so each question holds its socket until cancelled.
  // A block of the namespace no other test listens in: the shards run at once, and a speaker test's own fake on
  // one of these addresses would find the port taken.
  FakeSpeakers fakes;
  // Hosts .129 to .158 are all 30 usable addresses of the /27 swept below, so no question can end
  // early for want of a listener.
  for (int host = 129; host <= 158; ++host) {
    fakes.mute(SWEEP_CANCEL_ADDRESSES.at(host), 7000);
    fakes.mute(SWEEP_CANCEL_ADDRESSES.at(host), 8443);
  }
  // Declared outside the coroutines, which capture it by reference, so that it outlives the
  // spawned sweep.
  const std::vector<net::Network> subnets = networks({SWEEP_CANCEL_ADDRESSES.network(128, 27)});
  test::run_async([&]() -> async::Awaitable<void> {
    co_await async::sleep(0.01);  // the loop's own descriptors exist from here on
    const std::size_t before = open_descriptors();
    // Run as a task of its own, so that this coroutine can go on to count and cancel while the
    // sweep is waiting.
    async::Task sweeping = async::Task::spawn(co_await boost::asio::this_coro::executor, "sweep",
                                              [&]() -> async::Awaitable<void> { co_await sweep(subnets); });
    co_await async::sleep(0.3);
    // Guards the last check, which would also pass if no socket had ever been opened. With 30
    // addresses and two platforms up to 60 questions can be waiting, so 40 leaves room for slow
    // starts.
    EXPECT_GT(open_descriptors(), before + 40) << "the questions should be holding sockets by now";
    sweeping.cancel();
    // Joining has to come before the final count: a cancel is only a request, and the sockets
    // close as the task unwinds.
    EXPECT_TRUE(test::is_cancelled(co_await sweeping.join()));
    EXPECT_EQ(open_descriptors(), before);
  });
}

}  // namespace
}  // namespace halvane::delivery
