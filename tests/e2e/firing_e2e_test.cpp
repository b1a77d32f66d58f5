// The built hub playing a moment of a signed plan on time, on a Cast speaker (the castv2 peer) and an AirPlay
// speaker (the fake cliairplay fed by the real decoder) inside the test network: the moment is journalled and
// finished with both speakers' entries, a hub killed during the play neither loses the moment's row nor plays it
// more than once more after its restart, and a moment due while the state disk is full plays and is journalled
// and reported, once, when there is room again. The Windows hub under wine plays AirPlay through its loopback
// sender with the fake's Windows build, and reports the moment once and stops on a console Ctrl+C.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/process/process.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/small_state_disk.h"
#include "support/speaker_entry.h"
#include "support/supervisor_fakes.h"
#include "support/test_addresses.h"

namespace {

using halvane::test::FIRING_E2E_ADDRESSES;
using halvane::test::OWN_ADDRESS;

namespace fs = std::filesystem;
using halvane::test::media_step;
using halvane::test::CastPeer;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::answered_wait;
using halvane::test::events;
using halvane::test::wall_now;

const std::string SPEAKER = "6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10";
const std::string DEVICE = "0b8b2f6a-0000-4000-8000-000000000001";
const std::string RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
const std::string AIRPLAY_SPEAKER = "5d9a1f7e-2b7c-4f0a-9a55-6b1c2d3e4f50";
// A Cast speaker of the test network, and the hub's own address there, which the media server serves on.
const char* const SPEAKER_ADDRESS = FIRING_E2E_ADDRESSES.at(20);
const char* const AIRPLAY_ADDRESS = FIRING_E2E_ADDRESSES.at(21);
// The killed-play test's Cast speaker: its own address, since the suite's shards share one namespace and port.
const char* const KILLED_SPEAKER_ADDRESS = FIRING_E2E_ADDRESSES.at(23);
const char* const FULL_DISK_SPEAKER_ADDRESS = FIRING_E2E_ADDRESSES.at(24);
const char* const WINDOWS_SPEAKER_ADDRESS = FIRING_E2E_ADDRESSES.at(25);
constexpr const char* HUB_ADDRESS = OWN_ADDRESS;

std::optional<halvane_agent::store::JournalRow> journal_row(const fs::path& state, halvane::time::Instant fire_at) {
  std::optional<halvane_agent::store::JournalRow> row;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state / "agent.sqlite3");
    row = co_await store.entry(*halvane::time::Uuid::parse(RULE), fire_at);
    co_await store.close();
  });
  return row;
}

// One second of a sine as MP3, made once with the real ffmpeg: the AirPlay speaker's decoder reads it.
const std::string& sound() {
  static const std::string bytes = [] {
    halvane::test::TempDir dir;
    const auto file = dir.path() / "sine.mp3";
    const auto ended = halvane::process::run_dropping_output(
        halvane::process::Command{.program = "/usr/bin/ffmpeg",
                                  .arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                                "sine=frequency=440:duration=1", "-ac", "2", "-ar", "44100",
                                                file.string()}},
        std::chrono::seconds(30));
    EXPECT_TRUE(ended && ended->exit_status == 0) << "ffmpeg could not make the test sound";
    return halvane::test::slurp(file);
  }();
  return bytes;
}

class FiringHub : public halvane::test::ServingHub {
 protected:
  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
    server_.on("GET", "/media/a1.mp3", Answer::text(200, sound(), "audio/mpeg"));
    // The AirPlay sender: the fake behind a script at the sender's path, logging what it was fed. The Windows hub
    // starts the fake's Windows build itself, which takes the same options from its environment.
    if (halvane::test::windows_hub()) return;
    std::ofstream script(sender());
    script << "#!/bin/sh\nexec '" << halvane::test::test_tools_dir()
           << "/fake_cliairplay' '--fake-log=" << (dir_.path() / "sender.log").string() << "' \"$@\"\n";
    script.close();
    fs::permissions(sender(), fs::perms::owner_all);
  }

  fs::path sender() const {
    return halvane::test::windows_hub() ? halvane::test::windows_tools() / "fake_cliairplay.exe"
                                        : dir_.path() / "cliairplay";
  }
  // The sender's log lines that begin with `prefix`, without it.
  std::vector<std::string> sender_log(const std::string& prefix) const {
    std::vector<std::string> found;
    std::ifstream in(dir_.path() / "sender.log");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

  // The plan with one announcement on the Cast speaker `ahead` from now, served as revision 5 and acknowledged
  // with a hand-over that has passed.
  halvane::time::Instant serve_moment(std::chrono::seconds ahead, bool with_airplay) {
    return serve_moments({ahead}, with_airplay).front();
  }
  // The same with one announcement of the rule at each of `aheads`.
  std::vector<halvane::time::Instant> serve_moments(const std::vector<std::chrono::seconds>& aheads,
                                                    bool with_airplay) {
    const auto now = wall_now();
    std::vector<halvane::time::Instant> fire_ats;
    for (const auto ahead : aheads) fire_ats.push_back(std::chrono::floor<std::chrono::seconds>(now + ahead));
    Json plan = halvane::test::plan_with_served_sound(server_, sound());
    plan.erase("homekit");
    plan["speakers"] = Json::array(
        {halvane::test::speaker_entry(SPEAKER, "cast", "Kitchen", cast_address_, DEVICE),
         halvane::test::speaker_entry(AIRPLAY_SPEAKER, "airplay", "Hall", AIRPLAY_ADDRESS, "AA:BB:CC:DD:EE:01")});
    const Json first = plan["entries"][0];
    plan["entries"] = Json::array();
    for (const auto fire_at : fire_ats) {
      Json entry = first;
      entry["fire_at"] = halvane::time::utc_text(fire_at);
      entry["speaker_ids"] = with_airplay ? Json::array({SPEAKER, AIRPLAY_SPEAKER}) : Json::array({SPEAKER});
      entry["duration_s"] = 1.0;
      plan["entries"].push_back(std::move(entry));
    }
    const std::string current = "plan_revision=5";
    server_.on("GET", "/agent/v1/wait", [current](const halvane::test::RecordedRequest& request) {
      return request.query == current ? Answer::stalled() : answered_wait(5);
    });
    serve_signed_plan(5, plan, wall_now(), wall_now() - std::chrono::minutes(1));
    return fire_ats;
  }

  std::unique_ptr<halvane::test::Hub> start_hub() const {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = HUB_ADDRESS;
    environment["HALVANE_AGENT_CLIAIRPLAY_PATH"] = sender().string();
    environment["PATH"] = "/usr/bin:/bin";  // where the real ffmpeg is found
    if (halvane::test::windows_hub()) {
      environment["FAKE_CLIAIRPLAY_SCENARIO"] = "--fake-log=" + (dir_.path() / "sender.log").string();
    }
    return std::make_unique<halvane::test::Hub>(
        halvane::test::HubOptions{.args = {"run"}, .env = environment, .cwd = dir_.path()});
  }

  // Whether the moment's row gets its outcome within 40 s.
  bool finished(halvane::time::Instant fire_at) const {
    return halvane::test::eventually(
        [&] {
          const auto row = journal_row(state(), fire_at);
          return row && row->status != "started";
        },
        std::chrono::seconds(40));
  }

  CastPeer speaker(Json media) const {
    return CastPeer("cast_receiver.js", cast_address_, Json{{"port", 8009}, {"media", std::move(media)}});
  }
  // The Cast speaker's address for this test's plan and peer.
  std::string cast_address_ = SPEAKER_ADDRESS;
};

TEST_F(FiringHub, PlaysADueMomentOnItsSpeakerAndFinishesItsRow) {
  CastPeer peer =
      speaker(Json::array({media_step("BUFFERING"), media_step("PLAYING", 100), media_step("IDLE", 500, "FINISHED")}));
  const auto fire_at = serve_moment(std::chrono::seconds(6), true);
  auto hub = start_hub();
  if (!finished(fire_at)) {
    hub->signal(SIGTERM);
    FAIL() << "the moment was never finished\n" << describe(hub->wait());
  }
  // The row is finished a store write before the firer logs the moment; a stop in between would cut the line.
  hub->printed("agent.moment_fired");
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  const auto row = journal_row(state(), fire_at);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "played") << describe(ended);
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->results.size(), 2u);
  for (std::size_t i = 0; i < row->results.size() && i < 2; ++i) {
    EXPECT_EQ(row->results[i]["speaker_id"], i == 0 ? SPEAKER : AIRPLAY_SPEAKER);
    EXPECT_EQ(row->results[i]["status"], "played") << row->results[i].dump();
  }
  EXPECT_EQ(peer.loads(), 1u);
  // The AirPlay sender was fed the decoded sound: about a second of 16-bit stereo at 44100 Hz.
  const auto fed = sender_log("pcm ");
  EXPECT_EQ(fed.size(), 1u);
  if (!fed.empty()) {
    EXPECT_GT(std::stol(fed[0]), 44100 * 4 / 2);
  }
  // The speaker was given the hub's own media server, never the server's signed URL.
  for (const Json& line : peer.lines()) {
    const Json data = line.value("data", Json::object());
    if (data.value("type", "") != "LOAD") continue;
    const std::string url = data["media"].value("contentId", "");
    EXPECT_EQ(url.rfind(std::string("http://") + HUB_ADDRESS + ":", 0), 0u) << url;
  }
  const auto fired = events(ended.out, "agent.moment_fired");
  ASSERT_EQ(fired.size(), 1u) << describe(ended);
  EXPECT_EQ(fired[0]["status"], "played");
}

TEST_F(FiringHub, AHubKilledDuringAPlayReplaysItOnceAfterItsRestartAndKeepsItsRow) {
  cast_address_ = KILLED_SPEAKER_ADDRESS;
  // The first play never ends by itself; the replay finishes.
  CastPeer peer = speaker(Json::array({media_step("BUFFERING"), media_step("PLAYING", 100)}));
  const auto fire_at = serve_moment(std::chrono::seconds(6), false);
  auto hub = start_hub();
  if (!halvane::test::eventually([&] { return peer.loads() == 1; }, std::chrono::seconds(30))) {
    hub->signal(SIGTERM);
    std::ostringstream said;
    for (const Json& line : peer.lines()) said << line.dump() << "\n";
    FAIL() << "the speaker was never loaded; it said:\n" << said.str() << describe(hub->wait());
  }
  const auto started = journal_row(state(), fire_at);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, "started");
  hub->signal(SIGKILL);
  hub->wait();

  auto again = start_hub();
  if (!finished(fire_at)) {
    again->signal(SIGTERM);
    FAIL() << "the replay never finished\n" << describe(again->wait());
  }
  again->signal(SIGTERM);
  const auto ended = again->wait();
  const auto row = journal_row(state(), fire_at);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attempts, 2);
  EXPECT_EQ(row->results.size(), 1u);
  EXPECT_EQ(peer.loads(), 2u) << row->results[0].dump() << describe(ended);  // the cut-off play and its one replay
  const auto retried = events(ended.out, "agent.moment_retried");
  ASSERT_EQ(retried.size(), 1u) << describe(ended);
  EXPECT_EQ(retried[0]["attempt"], 2);
}

TEST_F(FiringHub, AMomentDueWhileTheStateDiskIsFullPlaysAndIsJournalledAndReportedOnceThereIsRoom) {
  // The hub runs in a mount namespace of its own with its state directory on a small tmpfs there (the test
  // reaches it through the /proc root of the shell that mounted it); its state is copied back once it stopped.
  if (!halvane::test::SmallStateDisk::possible()) GTEST_SKIP() << "mounting a tmpfs needs root";
  cast_address_ = FULL_DISK_SPEAKER_ADDRESS;
  CastPeer peer =
      speaker(Json::array({media_step("BUFFERING"), media_step("PLAYING", 100), media_step("IDLE", 500, "FINISHED")}));
  halvane::test::OutcomeLedger ledger;
  server_.on("POST", "/agent/v1/outcomes",
             [&ledger](const halvane::test::RecordedRequest& request) { return Answer::json(ledger.answer(request)); });
  const auto fire_ats = serve_moments({std::chrono::seconds(6), std::chrono::seconds(22)}, false);
  halvane::test::Environment environment = env();
  environment["HALVANE_AGENT_PUBLISH_IP"] = HUB_ADDRESS;
  environment["PATH"] = "/usr/bin:/bin";
  halvane::test::SmallStateDisk disk(state(), dir_.path() / "small");
  auto hub = disk.start(environment, dir_.path());
  const fs::path seen = disk.seen();
  auto stop = [&](const std::string& why) {
    hub->signal(SIGTERM);
    return why + "\n" + describe(hub->wait());
  };

  // The first moment plays and is finished; then the disk fills, before the reconciler has marked it.
  if (!hub->printed("agent.moment_fired", std::chrono::seconds(40))) FAIL() << stop("the first moment never ended");
  const fs::path filler = halvane::test::fill_disk(seen);
  const auto filled_at = std::chrono::steady_clock::now();
  // The second falls due while the journal cannot take its row: it plays all the same.
  if (!hub->printed("agent.moment_unrecorded", std::chrono::seconds(40))) FAIL() << stop("no record was refused");
  if (!halvane::test::eventually([&] { return peer.loads() == 2; }, std::chrono::seconds(20))) {
    FAIL() << stop("the moment due while the disk was full never played");
  }
  // Long enough for the reconciler to have posted the first moment and met its refused mark more than once.
  std::this_thread::sleep_until(filled_at + std::chrono::seconds(25));
  fs::remove(filler);

  // Once there is room the second moment's row lands with its real outcome and is reported.
  const bool reported =
      halvane::test::eventually([&] { return ledger.received().size() == 2; }, std::chrono::seconds(40));
  std::this_thread::sleep_for(std::chrono::seconds(6));  // time for the kept mark to be written
  const std::string ended = stop("");
  ASSERT_TRUE(reported) << ended;
  const auto first = journal_row(state(), fire_ats[0]);
  const auto second = journal_row(state(), fire_ats[1]);
  ASSERT_TRUE(first && second) << ended;
  EXPECT_EQ(second->status, "played") << ended;
  EXPECT_EQ(second->results.size(), 1u);
  EXPECT_TRUE(first->reported && second->reported) << ended;
  EXPECT_EQ(peer.loads(), 2u);
  for (const auto& [moment, times] : ledger.received()) EXPECT_EQ(times, 1) << moment << ended;
  for (const Json& outcome : ledger.recorded()) {
    if (outcome["fire_at"] == halvane::time::utc_text(fire_ats[1])) {
      EXPECT_EQ(outcome["status"], "played");
    }
  }
}

TEST_F(FiringHub, OnWindowsAMomentPlaysThroughTheLoopbackSenderIsReportedOnceAndACtrlCStopsTheHub) {
  if (!halvane::test::windows_hub()) GTEST_SKIP() << "the Windows hub's own road: its sender and its stop";
  cast_address_ = WINDOWS_SPEAKER_ADDRESS;
  halvane::test::OutcomeLedger ledger;
  server_.on("POST", "/agent/v1/outcomes",
             [&ledger](const halvane::test::RecordedRequest& request) { return Answer::json(ledger.answer(request)); });
  CastPeer peer =
      speaker(Json::array({media_step("BUFFERING"), media_step("PLAYING", 100), media_step("IDLE", 500, "FINISHED")}));
  const auto fire_at = serve_moment(std::chrono::seconds(15), true);
  auto hub = start_hub();
  const bool reported = halvane::test::eventually([&] { return !ledger.received().empty(); }, std::chrono::seconds(60));
  // A moment whose report was not marked would be sent again at once.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  hub->signal(SIGINT);  // a console Ctrl+C, as the service wrapper stops the hub
  const auto ended = hub->wait();
  ASSERT_TRUE(reported) << describe(ended);
  EXPECT_EQ(ended.status, 0) << describe(ended);
  EXPECT_EQ(server_.requests("POST", "/agent/v1/plan/ack").size(), 1u);

  for (const auto& [moment, times] : ledger.received()) EXPECT_EQ(times, 1) << moment;
  const auto outcomes = ledger.recorded();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["fire_at"], halvane::time::utc_text(fire_at));
  EXPECT_EQ(outcomes[0]["status"], "played") << outcomes[0].dump();
  ASSERT_EQ(outcomes[0]["results"].size(), 2u) << outcomes[0].dump();
  for (const Json& result : outcomes[0]["results"]) EXPECT_EQ(result["status"], "played") << result.dump();
  EXPECT_EQ(peer.loads(), 1u);
  // The sender took its commands over the loopback channel with the play's token and was fed the decoded sound.
  EXPECT_EQ(sender_log("token-env "), std::vector<std::string>{"yes"});
  EXPECT_EQ(sender_log("channel "), std::vector<std::string>{"accepted"});
  const auto fed = sender_log("pcm ");
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_GT(std::stol(fed[0]), 44100 * 4 / 2);

  EXPECT_EQ(events(ended.out, "agent.moment_fired").size(), 1u);
  EXPECT_EQ(events(ended.out, "agent.stopped").size(), 1u) << describe(ended);
  const auto row = journal_row(state(), fire_at);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "played");
}

}  // namespace
