// The built hub handed orders as the server hands them, through the long poll and the claim route: a test chime
// played on a Cast speaker (the castv2 peer), and a scene and a rule's short test each cut by a Stop, every order
// answered with its exact body; a Stop that leaves a moment of the plan playing and keeps the scene waiting behind
// it silent; a hub stopped mid-scene.
// And a moment's outcome recorded by the server exactly once, whether the hub is killed while its report is
// refused or held, or the answer to a report it sent is lost.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/hash/sha256.h"
#include "halvane/time/instant.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/order_queue.h"
#include "support/serving_hub.h"
#include "support/speaker_entry.h"
#include "support/test_addresses.h"

namespace {

using halvane::test::ORDERS_E2E_ADDRESSES;
using halvane::test::OWN_ADDRESS;
// Its own namespace: the folder's files are compiled together, and their file-local names would clash.
namespace orders_e2e {

using halvane::test::media_step;
using halvane::test::CastPeer;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::OrderQueue;
using halvane::test::OutcomeLedger;
using halvane::test::RecordedRequest;
using halvane::test::answered_wait;
using halvane::test::eventually;
using halvane::test::events;
using halvane::test::wall_now;

const std::string SPEAKER = "7c2e4b1a-5d3f-4a8e-9b6c-1f0e2d3c4b5a";
const std::string DEVICE = "0b8b2f6a-0000-4000-8000-000000000026";
const std::string RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
// Each test's Cast speaker has an address of its own: the suite's shards share one namespace and port 8009.
const char* const CHIME_SPEAKER_ADDRESS = ORDERS_E2E_ADDRESSES.at(26);
const char* const SCENE_SPEAKER_ADDRESS = ORDERS_E2E_ADDRESSES.at(27);
const char* const SHARED_SPEAKER_ADDRESS = ORDERS_E2E_ADDRESSES.at(28);
const char* const STOPPED_HUB_SPEAKER_ADDRESS = ORDERS_E2E_ADDRESSES.at(29);
const char* const RULE_TEST_SPEAKER_ADDRESS = ORDERS_E2E_ADDRESSES.at(30);
constexpr const char* HUB_ADDRESS = OWN_ADDRESS;  // where the hub's media server serves the sound
const std::string SOUND = "an order's sound: the bytes the hub fetches, hashes and serves";
const std::string MOMENT_SOUND = "a moment's sound, another file than the orders'";

// The peer's messages of one media type ("LOAD", "STOP").
std::vector<Json> media_messages(const CastPeer& peer, const std::string& type) {
  std::vector<Json> found;
  for (const Json& line : peer.lines()) {
    if (line.value("ns", "") == "media" && line.value("data", Json::object()).value("type", "") == type) {
      found.push_back(line["data"]);
    }
  }
  return found;
}

class OrdersHub : public halvane::test::ServingHub {
 protected:
  void SetUp() override {
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array({"orders"})}}));
    server_.on("GET", "/media/order.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    server_.on("POST", "/agent/v1/orders/claim", orders_.responder());
    server_.on("POST", "/agent/v1/orders/*", Answer::json(Json::object()));
    // The first long poll says orders wait; later ones hold, as a server with nothing new does.
    auto polls = std::make_shared<std::atomic<int>>(0);
    server_.on("GET", "/agent/v1/wait", [polls](const RecordedRequest&) {
      return (*polls)++ == 0 ? answered_wait(0, true) : Answer::stalled();
    });
  }

  std::unique_ptr<halvane::test::Hub> start_hub() const {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = HUB_ADDRESS;
    return std::make_unique<halvane::test::Hub>(
        halvane::test::HubOptions{.args = {"run"}, .env = environment, .cwd = dir_.path()});
  }

  // A speaker object as an order names it, its id in upper case: the answers must carry the canonical form.
  static Json target(const char* address) {
    std::string id = SPEAKER;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return halvane::test::speaker_entry(id, "cast", "Kitchen", address, DEVICE);
  }

  Json media(double duration_s) const {
    return Json{{"url", server_.url() + "/media/order.mp3?sig=1"},
                {"sha256", halvane::hash::sha256_hex(SOUND)},
                {"bytes", SOUND.size()},
                {"duration_s", duration_s}};
  }

  // A scene's order: job `job` plays the order's sound of `duration_s` seconds on the speaker at `address`.
  Json scene_order(const std::string& job, const char* address, double duration_s) const {
    return Json{{"job_id", job},
                {"kind", "announce.play"},
                {"scene", true},
                {"targets", Json::array({target(address)})},
                {"media", media(duration_s)},
                {"volume", nullptr}};
  }

  // The body the hub posted as the result of job `job` (canonical text), waiting up to `wait`; null when none came.
  Json result_of(const std::string& job, std::chrono::seconds wait = std::chrono::seconds(40)) const {
    const std::string route = "/agent/v1/orders/" + job + "/result";
    Json body;
    eventually(
        [&] {
          const auto posted = server_.requests("POST", route);
          if (!posted.empty()) body = posted.front().json();
          return !posted.empty();
        },
        wait);
    return body;
  }

  // Stops the hub and gives what it wrote.
  static halvane::test::HubResult stop(halvane::test::Hub& hub) {
    hub.signal(SIGTERM);
    return hub.wait();
  }

  CastPeer speaker(const char* address, Json steps) const {
    return CastPeer("cast_receiver.js", address, Json{{"port", 8009}, {"media", std::move(steps)}});
  }

  // Serves a signed plan (revision 5, acknowledged with a hand-over that has passed) with `speakers` and one
  // moment `ahead` from now, the entry's fields `fields` added; gives the moment's instant. The long poll on the
  // plan says orders wait as soon as one is queued, and otherwise nothing new after `poll_s` (0: never).
  halvane::time::Instant serve_moment(std::chrono::seconds ahead, const Json& fields,
                                      const Json& speakers = Json::array(), double poll_s = 0) {
    const halvane::time::Instant fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + ahead);
    Json plan = halvane::test::plan_with_served_sound(server_, MOMENT_SOUND);
    plan.erase("homekit");
    plan["entries"][0]["fire_at"] = halvane::time::utc_text(fire_at);
    for (const auto& [key, value] : fields.items()) plan["entries"][0][key] = value;
    plan["speakers"] = speakers;
    server_.on("GET", "/media/a1.mp3", Answer::text(200, MOMENT_SOUND, "audio/mpeg"));
    server_.on("GET", "/agent/v1/wait", [orders = orders_, poll_s](const RecordedRequest& request) {
      if (request.query != "plan_revision=5") return answered_wait(5);
      if (orders.waiting()) return answered_wait(5, true);
      return poll_s > 0 ? answered_wait(5).after(poll_s) : Answer::stalled();
    });
    serve_signed_plan(5, plan, wall_now(), wall_now() - std::chrono::minutes(1));
    return fire_at;
  }

  // The moment's journal row, read with the store opened beside the hub.
  std::optional<halvane_agent::store::JournalRow> row(halvane::time::Instant fire_at) const {
    std::optional<halvane_agent::store::JournalRow> found;
    halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
      auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
      found = co_await store.entry(*halvane::time::Uuid::parse(RULE), fire_at);
      co_await store.close();
    });
    return found;
  }

  std::optional<std::string> reported(halvane::time::Instant fire_at) const {
    const auto found = row(fire_at);
    return found ? found->reported : std::nullopt;
  }

  OrderQueue orders_;
};

// A play's elapsed seconds, checked and then set to 0, so that the rest of the answer compares exactly.
void settle_elapsed(Json& entry) {
  ASSERT_TRUE(entry.contains("elapsed_s")) << entry.dump();
  ASSERT_TRUE(entry["elapsed_s"].is_number()) << entry.dump();
  const double elapsed = entry["elapsed_s"].get<double>();
  EXPECT_GE(elapsed, 0.0);
  EXPECT_LT(elapsed, 30.0);
  EXPECT_DOUBLE_EQ(elapsed, std::nearbyint(elapsed * 100) / 100) << "not to two decimals: " << elapsed;
  entry["elapsed_s"] = 0.0;
}

// The Stop's answer for the one speaker.
Json stops(const char* outcome) {
  return Json{{"result", {{"stops", Json::array({{{"speaker_id", SPEAKER}, {"outcome", outcome}}})}}}};
}

// A scene's (or a rule test's) answer when the Stop reached its one speaker: played and stopped (no time passed,
// for a speaker whose turn had not come).
Json stopped_scene() {
  return Json{{"result",
               {{"status", "played"},
                {"results", Json::array({{{"speaker_id", SPEAKER},
                                          {"status", "played"},
                                          {"code", nullptr},
                                          {"error", nullptr},
                                          {"elapsed_s", 0.0},
                                          {"stopped", true}}})},
                {"refinds", Json::array()}}}};
}

TEST_F(OrdersHub, TestChimePlaysOnTheCastSpeakerAndIsAnsweredWithItsPlayResult) {
  CastPeer peer =
      speaker(CHIME_SPEAKER_ADDRESS,
              Json::array({media_step("BUFFERING"), media_step("PLAYING", 100), media_step("IDLE", 300, "FINISHED")}));
  // The job id in upper case: the result goes to the canonical route, the log keeps it as given.
  const std::string job = "3F2B1C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D";
  orders_.push({{"job_id", job},
                {"kind", "speaker.test_play"},
                {"targets", Json::array({target(CHIME_SPEAKER_ADDRESS)})},
                {"media", media(1.0)},
                {"volume", 40}});
  auto hub = start_hub();
  Json body = result_of("3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
  if (body.is_null()) FAIL() << "no result was posted\n" << describe(stop(*hub));
  // The hub logs the order as done once the server has answered the result; stopping it before then would race.
  hub->printed("agent.order_done");
  const auto ended = stop(*hub);

  ASSERT_TRUE(body.contains("result")) << body.dump();
  settle_elapsed(body["result"]);
  EXPECT_EQ(body.dump(), Json({{"result",
                                {{"speaker_id", SPEAKER},
                                 {"status", "played"},
                                 {"code", nullptr},
                                 {"error", nullptr},
                                 {"elapsed_s", 0.0}}}})
                             .dump())
      << describe(ended);
  // Played once, at the order's volume, from the hub's own media server, never from the server's signed URL.
  const auto loads = media_messages(peer, "LOAD");
  ASSERT_EQ(loads.size(), 1u);
  const std::string url = loads[0]["media"].value("contentId", "");
  EXPECT_EQ(url.rfind(std::string("http://") + HUB_ADDRESS + ":", 0), 0u) << url;
  bool volume_set = false;
  for (const Json& line : peer.lines()) {
    const Json data = line.value("data", Json::object());
    if (data.value("type", "") == "SET_VOLUME" && data["volume"].value("level", -1.0) == 0.4) volume_set = true;
  }
  EXPECT_TRUE(volume_set);
  const auto done = events(ended.out, "agent.order_done");
  ASSERT_EQ(done.size(), 1u) << ended.out;
  EXPECT_EQ(done[0]["job_id"], job);
  EXPECT_EQ(done[0]["kind"], "speaker.test_play");
}

// A play a Stop cuts: a scene, or a rule's short test stopped before its own cut is due.
struct CutCase {
  const char* name;
  const char* kind;
  double play_for_s;  // the rule test's own cut; 0: none (a scene)
  const char* address;
};

class StoppedPlay : public OrdersHub, public testing::WithParamInterface<CutCase> {};

TEST_P(StoppedPlay, AStopCutsThePlayAndBothOrdersAreAnsweredWithWhatHappened) {
  const CutCase& c = GetParam();
  // The sound plays on until the speaker is told to stop; the speaker tells the play's own connection that its
  // session was cancelled, so the play ends at once, long before the sound's 30 s and the rule test's own cut.
  CastPeer peer = speaker(c.address, Json::array({media_step("BUFFERING"), media_step("PLAYING", 100)}));
  const std::string play_job = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  const std::string stop_job = "1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a";
  Json play = scene_order(play_job, c.address, 30.0);
  play["kind"] = c.kind;
  if (c.play_for_s > 0) {
    play.erase("scene");
    play["play_for_s"] = c.play_for_s;
  }
  orders_.push(std::move(play));
  auto hub = start_hub();
  if (!eventually([&] { return media_messages(peer, "LOAD").size() == 1; }, std::chrono::seconds(30))) {
    FAIL() << "the play never started\n" << describe(stop(*hub));
  }
  // The Stop is claimed while the play runs: the hub claims again beside the play, never long-polling meanwhile.
  orders_.push({{"job_id", stop_job},
                {"kind", "speaker.stop"},
                {"play_job_id", play_job},
                {"targets", Json::array({target(c.address)})}});
  Json stopped = result_of(stop_job);
  Json played = result_of(play_job, std::chrono::seconds(10));
  if (stopped.is_null() || played.is_null()) FAIL() << "a result is missing\n" << describe(stop(*hub));
  ASSERT_TRUE(eventually([&] { return server_.requests("GET", "/agent/v1/wait").size() == 2; }))
      << "the hub did not go back to the long poll";
  const auto ended = stop(*hub);

  EXPECT_EQ(stopped.dump(), stops("stopped").dump());
  ASSERT_TRUE(played.contains("result") && played["result"].contains("results")) << played.dump();
  ASSERT_EQ(played["result"]["results"].size(), 1u) << played.dump();
  settle_elapsed(played["result"]["results"][0]);
  EXPECT_EQ(played.dump(), stopped_scene().dump()) << describe(ended);
  EXPECT_EQ(media_messages(peer, "LOAD").size(), 1u);
  EXPECT_EQ(media_messages(peer, "STOP").size(), 1u) << "the play was stopped again";
  EXPECT_GE(server_.requests("POST", "/agent/v1/orders/claim").size(), 3u);
  EXPECT_EQ(events(ended.out, "agent.order_done").size(), 2u) << ended.out;
  EXPECT_TRUE(events(ended.out, "agent.test_play_not_stopped").empty()) << ended.out;
}

INSTANTIATE_TEST_SUITE_P(OrdersHub, StoppedPlay,
                         testing::Values(CutCase{"Scene", "announce.play", 0, SCENE_SPEAKER_ADDRESS},
                                         CutCase{"RuleTest", "rule.test_play", 20, RULE_TEST_SPEAKER_ADDRESS}),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST_F(OrdersHub, AStopLeavesTheMomentPlayingAndKeepsTheSceneWaitingBehindItFromSounding) {
  if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
  // The moment plays 8 s; the scene queued behind it on the same speaker is stopped while it waits.
  CastPeer peer =
      speaker(SHARED_SPEAKER_ADDRESS,
              Json::array({media_step("BUFFERING"), media_step("PLAYING", 100), media_step("IDLE", 8000, "FINISHED")}));
  Json on_speaker = target(SHARED_SPEAKER_ADDRESS);
  on_speaker["id"] = SPEAKER;
  const auto fire_at =
      serve_moment(std::chrono::seconds(7), Json{{"speaker_ids", Json::array({SPEAKER})}, {"duration_s", 8.0}},
                   Json::array({on_speaker}), 1.0);
  auto hub = start_hub();
  if (!eventually([&] { return media_messages(peer, "LOAD").size() == 1; }, std::chrono::seconds(30))) {
    FAIL() << "the moment never played\n" << describe(stop(*hub));
  }
  const std::string scene_job = "6b5a4f3e-2d1c-4b0a-9f8e-7d6c5b4a3f2e";
  orders_.push(scene_order(scene_job, SHARED_SPEAKER_ADDRESS, 1.0));
  // The scene's fetch shows its task under way, waiting for the speaker the moment holds.
  if (!eventually([&] { return !server_.requests("GET", "/media/order.mp3").empty(); })) {
    FAIL() << "the scene was never started\n" << describe(stop(*hub));
  }
  const std::string stop_job = "2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b";
  orders_.push({{"job_id", stop_job},
                {"kind", "speaker.stop"},
                {"play_job_id", scene_job},
                {"targets", Json::array({target(SHARED_SPEAKER_ADDRESS)})}});
  Json stopped = result_of(stop_job);
  Json scene = result_of(scene_job);
  const bool finished = eventually([&] {
    const auto moment = row(fire_at);
    return moment && moment->status != "started";
  });
  const auto ended = stop(*hub);
  ASSERT_FALSE(stopped.is_null() || scene.is_null()) << "a result is missing\n" << describe(ended);
  ASSERT_TRUE(finished) << describe(ended);

  // The speaker played the moment, not the Stop's scene: left alone, and the scene never sounded.
  EXPECT_EQ(stopped.dump(), stops("idle").dump());
  EXPECT_EQ(scene.dump(), stopped_scene().dump()) << describe(ended);
  EXPECT_EQ(media_messages(peer, "LOAD").size(), 1u);
  EXPECT_TRUE(media_messages(peer, "STOP").empty());
  const auto moment = row(fire_at);
  ASSERT_TRUE(moment);
  EXPECT_EQ(moment->status, "played") << moment->results.dump();
}

TEST_F(OrdersHub, AHubStoppedWhileASceneIsPlayingEndsCleanlyWithoutAnsweringIt) {
  CastPeer peer =
      speaker(STOPPED_HUB_SPEAKER_ADDRESS, Json::array({media_step("BUFFERING"), media_step("PLAYING", 100)}));
  const std::string job = "4c5d6e7f-8a9b-4c0d-9e1f-2a3b4c5d6e7f";
  orders_.push(scene_order(job, STOPPED_HUB_SPEAKER_ADDRESS, 30.0));
  auto hub = start_hub();
  if (!eventually([&] { return media_messages(peer, "LOAD").size() == 1; }, std::chrono::seconds(30))) {
    FAIL() << "the scene never played\n" << describe(stop(*hub));
  }
  const auto stopping = std::chrono::steady_clock::now();
  const auto ended = stop(*hub);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10)) << "the stop waited for the play";
  EXPECT_EQ(ended.status, 0) << describe(ended);
  EXPECT_EQ(events(ended.out, "agent.stopped").size(), 1u) << describe(ended);
  EXPECT_TRUE(server_.requests("POST", "/agent/v1/orders/" + job + "/result").empty());
}

// ---- Outcomes reported exactly once ------------------------------------------------------------------------

// What the server does with the outcome reports the hub sends until the trouble is over.
enum class Trouble {
  refused,  // answers 503 and records nothing
  held,     // records the outcomes and never answers
  lost,     // records the outcomes and drops the connection before answering
};

struct ReportCase {
  const char* name;
  Trouble trouble;
  bool killed;            // the hub is killed with SIGKILL during the trouble and started again
  const char* reported;   // the row's mark at the end
};

class ReportedOnce : public OrdersHub, public testing::WithParamInterface<ReportCase> {
 protected:
  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
    OrdersHub::SetUp();
  }

  // The outcomes route: the trouble while `troubled` holds (once only unless the hub is to be killed), then
  // the ledger's plain answers.
  void answer_outcomes(Trouble trouble, bool lasting) {
    server_.on("POST", "/agent/v1/outcomes",
               [ledger = ledger_, troubled = troubled_, trouble, lasting](const RecordedRequest& request) {
                 if (!troubled->load()) return Answer::json(ledger->answer(request));
                 if (!lasting) troubled->store(false);
                 if (trouble == Trouble::refused) {
                   return Answer::error(503, "SERVICE_BUSY", "busy");
                 }
                 ledger->answer(request);
                 return trouble == Trouble::held ? Answer::stalled() : Answer::dropped();
               });
  }

  std::shared_ptr<OutcomeLedger> ledger_ = std::make_shared<OutcomeLedger>();
  std::shared_ptr<std::atomic<bool>> troubled_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_P(ReportedOnce, TheServerRecordsTheMomentOnceAndTheRowEndsMarked) {
  const ReportCase& c = GetParam();
  // A moment skipped a few seconds from now: the firer journals it finished at once. The reconciler's first look
  // finds nothing and its next comes 10 s later, so the moment may come late enough for a loaded machine.
  const auto fire_at = serve_moment(std::chrono::seconds(8), Json{{"skip", "skipped_away"}});
  answer_outcomes(c.trouble, c.killed);
  auto hub = start_hub();
  // The firer journals the moment; the reconciler's look after its first 10 s pause sends it.
  if (!eventually([&] { return !server_.requests("POST", "/agent/v1/outcomes").empty(); }, std::chrono::seconds(40))) {
    FAIL() << "no outcome was reported\n" << describe(stop(*hub));
  }
  std::string first_run;  // what the killed hub wrote
  if (c.killed) {
    if (c.trouble != Trouble::refused) {
      ASSERT_TRUE(eventually([&] { return !ledger_->received().empty(); }));
    }
    hub->signal(SIGKILL);
    first_run = describe(hub->wait());
    EXPECT_EQ(reported(fire_at), std::nullopt) << "the row was marked without an answer\n" << first_run;
    troubled_->store(false);
    hub = start_hub();
  }
  const bool marked = eventually([&] { return reported(fire_at).has_value(); }, std::chrono::seconds(40));
  const std::size_t posts = server_.requests("POST", "/agent/v1/outcomes").size();
  const auto ended = stop(*hub);
  ASSERT_TRUE(marked) << "the row was never marked\n" << first_run << describe(ended);

  EXPECT_EQ(reported(fire_at), c.reported);
  const std::string moment = RULE + "|" + halvane::time::utc_text(fire_at);
  const auto recorded = ledger_->recorded();
  ASSERT_EQ(recorded.size(), 1u) << first_run << describe(ended);
  Json outcome = recorded[0];
  ASSERT_TRUE(outcome.contains("completed_at") && outcome["completed_at"].is_string()) << outcome.dump();
  EXPECT_NO_THROW(halvane::time::parse_instant(outcome["completed_at"])) << outcome.dump();
  outcome["completed_at"] = nullptr;
  EXPECT_EQ(outcome.dump(), Json({{"rule_id", RULE},
                                  {"fire_at", halvane::time::utc_text(fire_at)},
                                  {"status", "skipped_away"},
                                  {"results", Json::array()},
                                  {"completed_at", nullptr},
                                  {"refinds", Json::array()}})
                                .dump());
  // Sent again after the trouble, and not once more after the answer that marked the row.
  EXPECT_GE(posts, 2u);
  EXPECT_EQ(server_.requests("POST", "/agent/v1/outcomes").size(), posts);
  const auto received = ledger_->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.begin()->first, moment);
}

INSTANTIATE_TEST_SUITE_P(OrdersHub, ReportedOnce,
                         testing::Values(ReportCase{"RefusedThenKilled", Trouble::refused, true, "accepted"},
                                         ReportCase{"HeldThenKilled", Trouble::held, true, "duplicate"},
                                         ReportCase{"AnswerLost", Trouble::lost, false, "duplicate"}),
                         [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

}  // namespace orders_e2e
}  // namespace
