// The built hub taking a plan while its state disk fills: the server answers the acknowledgement just as the disk
// takes nothing more, so the answer cannot be recorded. The plan governs from memory all the same: its next moment
// plays on its Cast speaker, and once there is room again the acknowledgement and the moment's row both land. An
// acknowledgement the server refuses at that moment is honoured all the same while the hub runs on: the refused
// plan does not govern.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halvane_agent/store.h"
#include "halvane_agent/supervisor.h"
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

CastPeer kitchen(const char* address) {
  return CastPeer("cast_receiver.js", address,
                  Json{{"port", 8009},
                       {"media", Json::array({media_step("BUFFERING"), media_step("PLAYING", 100),
                                              media_step("IDLE", 500, "FINISHED")})}});
}

class FullDiskAck : public halvane::test::ServingHub {
 protected:
  // Serves revision 5: one announcement of FULL_DISK_RULE at `fire_at` on the Cast speaker at `address`, with its
  // sound.
  void serve_plan(const char* address, halvane::time::Instant fire_at) {
    const std::string sound = "ID3 the call to prayer";
    server_.on("GET", "/media/a1.mp3", Answer::text(200, sound, "audio/mpeg"));
    Json plan = halvane::test::plan_with_served_sound(server_, sound);
    plan.erase("homekit");
    plan["speakers"] = Json::array(
        {halvane::test::speaker_entry(KITCHEN, "cast", "Kitchen", address, "0b8b2f6a-0000-4000-8000-000000000038")});
    plan["entries"][0]["fire_at"] = halvane::time::utc_text(fire_at);
    plan["entries"][0]["speaker_ids"] = Json::array({KITCHEN});
    plan["entries"][0]["duration_s"] = 1.0;
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
    server_.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(5, plan)));
  }

  // Starts the hub on a small state disk that fills as the server takes the acknowledgement, before `answer`
  // leaves.
  std::unique_ptr<halvane::test::Hub> start_filling_at_ack(std::function<Answer()> answer) {
    server_.on("POST", "/agent/v1/plan/ack", [this, answer](const halvane::test::RecordedRequest&) {
      std::lock_guard lock(filled_lock_);
      if (filler_.empty()) filler_ = halvane::test::fill_disk(seen_);
      return answer();
    });
    std::lock_guard lock(filled_lock_);
    auto hub = start_on_disk();
    seen_ = disk_.seen();
    return hub;
  }
  std::unique_ptr<halvane::test::Hub> start_on_disk() {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = halvane::test::OWN_ADDRESS;
    environment["PATH"] = "/usr/bin:/bin";
    return disk_.start(environment, dir_.path());
  }
  // Runs the hub until it has sent the acknowledgement, which goes unanswered, and stops it: the next start holds
  // the plan as acknowledged without confirmation, from the note the acknowledgement left. Answers whether it did.
  testing::AssertionResult leave_acknowledgement_unanswered() {
    server_.on("POST", "/agent/v1/plan/ack", Answer::stalled());
    const std::unique_ptr<halvane::test::Hub> hub = start_on_disk();
    const bool sent = requested("/agent/v1/plan/ack", std::chrono::seconds(20));
    hub->signal(SIGTERM);
    const auto result = hub->wait();
    server_.clear_requests();
    if (!sent) return testing::AssertionFailure() << "the acknowledgement was never sent\n" << describe(result);
    return testing::AssertionSuccess();
  }
  void make_room() {
    std::lock_guard lock(filled_lock_);
    fs::remove(filler_);
  }

  halvane::test::SmallStateDisk disk_{state(), dir_.path() / "small"};
  std::mutex filled_lock_;
  fs::path seen_;
  fs::path filler_;
};

TEST_F(FullDiskAck, AnAnsweredAcknowledgementTheStoreCannotTakeGovernsFromMemoryAndLandsOnceThereIsRoom) {
  if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
  if (!halvane::test::SmallStateDisk::possible()) GTEST_SKIP() << "mounting a tmpfs needs root";
  enrol_on_disk();
  const CastPeer peer = kitchen(halvane::test::FULL_DISK_ACK_E2E_ADDRESSES.at(70));

  // Revision 5: one announcement on the speaker, due once the plan has been taken and the disk filled.
  const auto fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + std::chrono::seconds(20));
  serve_plan(halvane::test::FULL_DISK_ACK_E2E_ADDRESSES.at(70), fire_at);
  server_.on("GET", "/agent/v1/wait", [](const halvane::test::RecordedRequest& request) {
    return request.query == "plan_revision=5" ? Answer::stalled() : answered_wait(5);
  });
  halvane::test::OutcomeLedger ledger;
  server_.on("POST", "/agent/v1/outcomes",
             [&ledger](const halvane::test::RecordedRequest& request) { return Answer::json(ledger.answer(request)); });

  // The disk fills as the server takes the acknowledgement, before its answer leaves.
  const std::unique_ptr<halvane::test::Hub> hub = start_filling_at_ack([] {
    return halvane::test::acked_answer(5, wall_now(), wall_now() - std::chrono::minutes(1));
  });
  auto stop = [&](const std::string& why) {
    hub->signal(SIGTERM);
    return why + "\n" + describe(hub->wait());
  };

  if (!hub->printed("agent.plan_ack_unrecorded", std::chrono::seconds(40))) {
    FAIL() << stop("the acknowledgement's record was never refused");
  }
  // The moment falls due while neither the acknowledgement nor its own row can be written: it plays.
  if (!halvane::test::eventually([&] { return peer.loads() == 1; }, std::chrono::seconds(40))) {
    FAIL() << stop("the moment of the plan held in memory never played");
  }
  if (!hub->printed("agent.moment_unrecorded", std::chrono::seconds(20))) FAIL() << stop("the row was written");
  make_room();
  // Room again: the acknowledgement lands, then the moment's row, which is reported.
  if (!hub->printed("agent.plan_ack_recorded", std::chrono::seconds(30))) FAIL() << stop("the record never landed");
  const bool reported =
      halvane::test::eventually([&] { return ledger.received().size() == 1; }, std::chrono::seconds(40));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // time for the report's mark to be written
  hub->signal(SIGTERM);
  const auto result = hub->wait();
  ASSERT_TRUE(reported) << describe(result);

  EXPECT_EQ(server_.requests("POST", "/agent/v1/plan/ack").size(), 1u) << describe(result);
  EXPECT_EQ(peer.loads(), 1u);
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

namespace {

struct Refusal {
  int status;
  const char* code;
  const char* said;  // the event that tells of it
  int speaker;        // the last byte of its speaker's address: the cases may run at once, in several shards
  // The acknowledgement refused is the one sent again after a restart: the first went unanswered, so the store
  // holds the plan as acknowledged without confirmation when the refusal comes.
  bool sent_again = false;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.status << " " << refusal.code << (refusal.sent_again ? " sent again" : "");
}

class FullDiskAckRefused : public FullDiskAck, public testing::WithParamInterface<Refusal> {};

// The server refuses the acknowledgement just as the disk fills, so the store cannot clear the note written before
// it was sent, nor withdraw an acknowledgement held without confirmation. The refusal is honoured all the same
// while the hub runs on: the refused plan does not govern (its moment is not played), no restart of the long-poll
// reads the note back as an acknowledgement sent without its answer, and once there is room again the note is
// cleared and the plan is held as fetched only.
TEST_P(FullDiskAckRefused, TheRefusedPlanNeverGovernsAndItsNoteIsClearedOnceThereIsRoom) {
  if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
  if (!halvane::test::SmallStateDisk::possible()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const Refusal refusal = GetParam();
  enrol_on_disk();
  const CastPeer peer = kitchen(halvane::test::FULL_DISK_ACK_E2E_ADDRESSES.at(refusal.speaker));
  // Time for a first run, when the acknowledgement is to be sent again.
  const auto lead = std::chrono::seconds(refusal.sent_again ? 35 : 20);
  const auto fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + lead);
  serve_plan(halvane::test::FULL_DISK_ACK_E2E_ADDRESSES.at(refusal.speaker), fire_at);
  // Until the moment has passed the server answers every wait: each answer's record of the contact meets the full
  // disk, which restarts the long-poll, and each restart reads the note again. Then it has nothing new to say.
  std::atomic<bool> quiet{false};
  server_.on("GET", "/agent/v1/wait", [&quiet](const halvane::test::RecordedRequest&) {
    return quiet ? Answer::stalled() : answered_wait(5);
  });
  if (refusal.sent_again) {
    ASSERT_TRUE(leave_acknowledgement_unanswered());
  }

  const std::unique_ptr<halvane::test::Hub> hub = start_filling_at_ack([refusal] {
    return Answer::error(refusal.status, refusal.code, "refused",
                         {{"reason", "superseded"}, {"field", "cached_until"}});
  });
  const bool taken = hub->printed(refusal.said, std::chrono::seconds(40));
  // The moment falls due, and passes, while the note is still in the store.
  const bool played = halvane::test::eventually(
      [&] { return peer.loads() > 0; },
      std::chrono::duration_cast<std::chrono::milliseconds>(fire_at - wall_now() + std::chrono::seconds(10)));
  // Room again, once no answered wait can still be on its way to the disk: the clearing lands at the next pass of
  // the task that writes what waits in memory.
  quiet = true;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  make_room();
  std::this_thread::sleep_for(std::chrono::seconds(2) +
                              std::chrono::duration<double>(halvane_agent::supervisor::RECORD_AGAIN_S));
  hub->signal(SIGTERM);
  const auto result = hub->wait();

  EXPECT_TRUE(taken) << describe(result);
  EXPECT_FALSE(events(result.out, "agent.task_failed").empty()) << "the long-poll never met the full disk";
  EXPECT_FALSE(played) << describe(result);
  EXPECT_EQ(server_.requests("POST", "/agent/v1/plan/ack").size(), 1u) << describe(result);
  EXPECT_EQ(events(result.out, refusal.said).size(), 1u);
  // Sent again, the plan is held unconfirmed from the note at the start, before the refusal.
  EXPECT_EQ(events(result.out, "agent.plan_ack_unconfirmed").size(), refusal.sent_again ? 1u : 0u);
  EXPECT_TRUE(events(result.out, "agent.plan_ack_unrecorded").empty());
  EXPECT_TRUE(events(result.out, "agent.moment_fired").empty());
  std::optional<halvane_agent::store::JournalRow> row;
  std::vector<halvane_agent::store::HeldPlan> acknowledged;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    row = co_await store.entry(*halvane::time::Uuid::parse(FULL_DISK_RULE), fire_at);
    acknowledged = co_await store.acknowledged_heads();
    co_await store.close();
  });
  EXPECT_FALSE(row) << row->status;
  EXPECT_TRUE(acknowledged.empty());
  EXPECT_TRUE(halvane::test::stored_fact(state(), "ack_pending").is_null()) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Refusals, FullDiskAckRefused,
                         testing::Values(Refusal{409, "AGENT_PLAN_STALE", "agent.plan_ack_stale", 71},
                                         Refusal{422, "AGENT_REPORT_INVALID", "agent.plan_ack_refused", 72},
                                         Refusal{409, "AGENT_PLAN_STALE", "agent.plan_ack_stale", 73, true},
                                         Refusal{422, "AGENT_REPORT_INVALID", "agent.plan_ack_refused", 74, true}),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return std::to_string(info.param.status) + (info.param.sent_again ? "SentAgain" : "");
                         });

}  // namespace
