// The built hub starting on a store whose held plan has one byte gone bad in its text (not valid UTF-8 any more,
// while the engine's own check of the file still passes): it says so once, naming the file and the revision,
// fetches the server's plan again, keeps it, and plays its next moment on time.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"
#include "support/speaker_entry.h"
#include "support/supervisor_fakes.h"
#include "support/test_addresses.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::CastPeer;
using halvane::test::events;
using halvane::test::media_step;
using halvane::test::wall_now;

const char* const ROTTEN_SPEAKER_ADDRESS = halvane::test::STORED_PLAN_E2E_ADDRESSES.at(37);
const std::string ROTTEN_SPEAKER = "3e8c1d2f-7a6b-4c5d-9e8f-1a2b3c4d5e6f";
const std::string ROTTEN_RULE = "0a3f1c52-8d1e-4c57-9a3b-2f0e5d7c9b11";
// The speaker's name: text found once in the stored plan, where its byte goes bad.
const std::string ROTTEN_SPEAKER_NAME = "Scullery";
const std::string ROTTEN_SOUND = "the sound of the moment the hub plays after its plan went bad on the card";

class StoredPlanHub : public halvane::test::ServingHub {
 protected:
  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan";
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
    server_.on("GET", "/media/a1.mp3", Answer::text(200, ROTTEN_SOUND, "audio/mpeg"));
  }

  // Serves revision 5, acknowledged with a hand-over that has passed, with one moment on the Cast speaker at
  // `fire_at`.
  void serve_plan(halvane::time::Instant fire_at) {
    Json plan = halvane::test::plan_with_served_sound(server_, ROTTEN_SOUND);
    plan.erase("homekit");
    plan["speakers"] = Json::array({halvane::test::speaker_entry(
        ROTTEN_SPEAKER, "cast", ROTTEN_SPEAKER_NAME, ROTTEN_SPEAKER_ADDRESS, "0b8b2f6a-0000-4000-8000-000000000037")});
    plan["entries"][0]["fire_at"] = halvane::time::utc_text(fire_at);
    plan["entries"][0]["speaker_ids"] = Json::array({ROTTEN_SPEAKER});
    plan["entries"][0]["duration_s"] = 1.0;
    server_.on("GET", "/agent/v1/wait", [](const halvane::test::RecordedRequest& request) {
      return request.query == "plan_revision=5" ? Answer::stalled() : halvane::test::answered_wait(5);
    });
    serve_signed_plan(5, plan, wall_now(), wall_now() - std::chrono::minutes(1));
  }

  std::unique_ptr<halvane::test::Hub> start_hub() const {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = halvane::test::OWN_ADDRESS;
    return std::make_unique<halvane::test::Hub>(
        halvane::test::HubOptions{.args = {"run"}, .env = environment, .cwd = dir_.path()});
  }

  fs::path store_file() const { return state() / halvane_agent::store::STORE_FILE; }

  std::optional<halvane_agent::store::JournalRow> journal_row(halvane::time::Instant fire_at) const {
    std::optional<halvane_agent::store::JournalRow> row;
    halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
      auto store = co_await halvane_agent::store::Store::open(store_file());
      row = co_await store.entry(*halvane::time::Uuid::parse(ROTTEN_RULE), fire_at);
      co_await store.close();
    });
    return row;
  }
};

TEST_F(StoredPlanHub, APlanWhoseStoredTextWentBadIsFetchedAgainAndItsNextMomentPlays) {
  CastPeer peer("cast_receiver.js", ROTTEN_SPEAKER_ADDRESS,
                Json{{"port", 8009},
                     {"media", Json::array({media_step("BUFFERING"), media_step("PLAYING", 100),
                                            media_step("IDLE", 500, "FINISHED")})}});
  const auto fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + std::chrono::seconds(35));
  serve_plan(fire_at);

  // The hub takes and acknowledges the plan, and stops before its moment.
  {
    auto hub = start_hub();
    const bool taken = hub->printed("agent.plan_acknowledged", std::chrono::seconds(20));
    hub->signal(SIGTERM);
    const auto ended = hub->wait();
    ASSERT_TRUE(taken) << describe(ended);
    ASSERT_EQ(ended.status, 0) << describe(ended);
  }
  ASSERT_EQ(server_.requests("GET", "/agent/v1/plan").size(), 1u);

  // One byte of the plan's stored text, in the file itself, becomes one no UTF-8 text holds.
  {
    auto connection = halvane_agent::store::sqlite::Connection::open(store_file().string());
    connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string bytes = halvane::test::slurp(store_file());
  const auto at = bytes.find(ROTTEN_SPEAKER_NAME);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(ROTTEN_SPEAKER_NAME, at + 1), std::string::npos);
  bytes[at + 1] = '\xff';
  std::ofstream(store_file(), std::ios::binary | std::ios::trunc) << bytes;
  {
    auto connection = halvane_agent::store::sqlite::Connection::open(store_file().string());
    const auto checked = connection.fetch("PRAGMA integrity_check");
    ASSERT_EQ(checked.size(), 1u);
    ASSERT_EQ(std::get<std::string>(checked.at(0).at(0)), "ok");
  }

  auto hub = start_hub();
  const bool played = halvane::test::eventually(
      [&] {
        const auto row = journal_row(fire_at);
        return row && row->status != "started";
      },
      std::chrono::seconds(60));
  hub->printed("agent.moment_fired");
  hub->signal(SIGTERM);
  const auto ended = hub->wait();
  ASSERT_TRUE(played) << "the moment was never played\n" << describe(ended);
  EXPECT_EQ(ended.status, 0) << describe(ended);
  EXPECT_EQ(journal_row(fire_at)->status, "played") << describe(ended);
  const auto said = events(ended.out, "agent.stored_plan_unreadable");
  ASSERT_EQ(said.size(), 1u) << describe(ended);
  EXPECT_EQ(said[0]["level"], "error");
  EXPECT_EQ(said[0]["path"], store_file().string());
  EXPECT_EQ(said[0]["revision"], 5);
  EXPECT_EQ(server_.requests("GET", "/agent/v1/plan").size(), 2u) << "the plan was not fetched again";
  EXPECT_EQ(server_.requests("POST", "/agent/v1/plan/ack").size(), 2u);
}

}  // namespace
