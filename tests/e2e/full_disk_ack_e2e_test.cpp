// The built hub taking a plan while its state disk fills: the server answers the acknowledgement just as the disk
// takes nothing more, so the answer cannot be recorded. The plan governs from memory all the same: its next moment
// plays on its Cast speaker, and once there is room again the acknowledgement and the moment's row both land.
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/small_state_disk.h"
#include "support/supervisor_fakes.h"
#include "support/test_addresses.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::answered_wait;
using halvane::test::CastPeer;
using halvane::test::events;
using halvane::test::media_step;
using halvane::test::wall_now;

const std::string KITCHEN = "6f1c2f0e-9a51-4c1e-8d55-0b8b2f6a9a10";
const std::string FULL_DISK_RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";

std::size_t cast_loads(const CastPeer& peer) {
  std::size_t count = 0;
  for (const Json& line : peer.lines()) {
    if (line.value("data", Json::object()).value("type", "") == "LOAD") ++count;
  }
  return count;
}

class FullDiskAck : public halvane::test::ServingHub {};

TEST_F(FullDiskAck, AnAnsweredAcknowledgementTheStoreCannotTakeGovernsFromMemoryAndLandsOnceThereIsRoom) {
  if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
  if (!halvane::test::SmallStateDisk::possible()) GTEST_SKIP() << "mounting a tmpfs needs root";
  enrol_on_disk();
  const char* const address = halvane::test::FULL_DISK_ACK_E2E_ADDRESSES.at(70);
  CastPeer peer("cast_receiver.js", address,
                Json{{"port", 8009},
                     {"media", Json::array({media_step("BUFFERING"), media_step("PLAYING", 100),
                                            media_step("IDLE", 500, "FINISHED")})}});

  // Revision 5: one announcement on the speaker, due once the plan has been taken and the disk filled.
  const auto fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + std::chrono::seconds(20));
  const std::string sound = "ID3 the call to prayer";
  server_.on("GET", "/media/a1.mp3", Answer::text(200, sound, "audio/mpeg"));
  Json plan = halvane::test::plan_with_served_sound(server_, sound);
  plan.erase("homekit");
  plan["speakers"] = Json::array({Json{{"id", KITCHEN},
                                       {"platform", "cast"},
                                       {"name", "Kitchen"},
                                       {"address", address},
                                       {"identifier", "0b8b2f6a-0000-4000-8000-000000000038"}}});
  plan["entries"][0]["fire_at"] = halvane::time::utc_text(fire_at);
  plan["entries"][0]["speaker_ids"] = Json::array({KITCHEN});
  plan["entries"][0]["duration_s"] = 1.0;
  server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  server_.on("GET", "/agent/v1/wait", [](const halvane::test::RecordedRequest& request) {
    return request.query == "plan_revision=5" ? Answer::stalled() : answered_wait(5);
  });
  server_.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(5, plan)));
  halvane::test::OutcomeLedger ledger;
  server_.on("POST", "/agent/v1/outcomes",
             [&ledger](const halvane::test::RecordedRequest& request) { return Answer::json(ledger.answer(request)); });

  // The disk fills as the server takes the acknowledgement, before its answer leaves.
  halvane::test::SmallStateDisk disk(state(), dir_.path() / "small");
  std::mutex filled_lock;
  fs::path seen;
  fs::path filler;
  server_.on("POST", "/agent/v1/plan/ack", [&](const halvane::test::RecordedRequest&) {
    std::lock_guard lock(filled_lock);
    if (filler.empty()) filler = halvane::test::fill_disk(seen);
    return Answer::json({{"acked_revision", 5},
                         {"serving_since", halvane::time::utc_text(wall_now())},
                         {"handover_at", halvane::time::utc_text(wall_now() - std::chrono::minutes(1))}});
  });
  halvane::test::Environment environment = env();
  environment["HALVANE_AGENT_PUBLISH_IP"] = halvane::test::OWN_ADDRESS;
  environment["PATH"] = "/usr/bin:/bin";
  std::unique_ptr<halvane::test::Hub> hub;
  {
    std::lock_guard lock(filled_lock);
    hub = disk.start(environment, dir_.path());
    seen = disk.seen();
  }
  auto stop = [&](const std::string& why) {
    hub->signal(SIGTERM);
    return why + "\n" + describe(hub->wait());
  };

  if (!hub->printed("agent.plan_ack_unrecorded", std::chrono::seconds(40))) {
    FAIL() << stop("the acknowledgement's record was never refused");
  }
  // The moment falls due while neither the acknowledgement nor its own row can be written: it plays.
  if (!halvane::test::eventually([&] { return cast_loads(peer) == 1; }, std::chrono::seconds(40))) {
    FAIL() << stop("the moment of the plan held in memory never played");
  }
  if (!hub->printed("agent.moment_unrecorded", std::chrono::seconds(20))) FAIL() << stop("the row was written");
  {
    std::lock_guard lock(filled_lock);
    fs::remove(filler);
  }
  // Room again: the acknowledgement lands, then the moment's row, which is reported.
  if (!hub->printed("agent.plan_ack_recorded", std::chrono::seconds(30))) FAIL() << stop("the record never landed");
  const bool reported =
      halvane::test::eventually([&] { return ledger.received().size() == 1; }, std::chrono::seconds(40));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // time for the report's mark to be written
  hub->signal(SIGTERM);
  const auto result = hub->wait();
  ASSERT_TRUE(reported) << describe(result);

  EXPECT_EQ(server_.requests("POST", "/agent/v1/plan/ack").size(), 1u) << describe(result);
  EXPECT_EQ(cast_loads(peer), 1u);
  EXPECT_EQ(events(result.out, "agent.plan_ack_unrecorded").size(), 1u);
  EXPECT_EQ(events(result.out, "agent.plan_ack_recorded").size(), 1u);
  std::optional<halvane_agent::store::JournalRow> row;
  std::vector<halvane_agent::store::HeldPlan> acknowledged;
  Json pending;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    row = co_await store.entry(*halvane::time::Uuid::parse(FULL_DISK_RULE), fire_at);
    acknowledged = co_await store.acknowledged_heads();
    pending = co_await store.get("ack_pending");
    co_await store.close();
  });
  ASSERT_TRUE(row) << describe(result);
  EXPECT_EQ(row->status, "played");
  EXPECT_TRUE(row->reported);
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(acknowledged[0].revision, 5);
  EXPECT_TRUE(acknowledged[0].confirmed);
  EXPECT_TRUE(pending.is_null()) << pending.dump();
}

}  // namespace
