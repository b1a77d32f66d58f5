// The beat and the credential's rotation, on the supervisor rig: what each beat carries, how the beat meets the
// client's failures, and when and how the token is replaced.
#include <algorithm>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/supervisor.h"
#include "support/async_test.h"
#include "support/log_capture.h"
#include "support/supervisor_fakes.h"

namespace {

namespace async = halvane::async;
namespace client = halvane_agent::client;
using async::Awaitable;
using halvane::json::Json;
using halvane::test::LogCapture;
using halvane::test::answering;
using halvane::test::failing;
using halvane::test::run_rig;
using halvane::test::SupervisorRig;
using halvane::time::parse_instant;

// A watch whose measurement is fixed from the start.
class FixedWatch : public halvane_agent::capabilities::CapabilityWatch {
 public:
  Awaitable<void> run() override { co_await never_.wait(); }
  std::optional<halvane_agent::capabilities::Capabilities> current() const override {
    return halvane_agent::capabilities::Capabilities{true, std::nullopt, false, "no Cast here"};
  }

 private:
  async::Event never_;
};

// A beat answer that first waits (in real time) until `ready` holds.
halvane::test::Step<client::StatusAnswer> answering_once(std::function<bool()> ready, client::StatusAnswer answer) {
  return [ready, answer]() -> Awaitable<client::StatusAnswer> {
    for (int i = 0; i < 2000 && !ready(); ++i) co_await async::sleep(0.005);
    co_return answer;
  };
}

TEST(SupervisorBeat, CarriesFactsSkewCapabilitiesAndTheRefusedScheduleAsAccepted) {
  SupervisorRig rig;
  FixedWatch watch;
  rig.options.capabilities = &watch;
  // One answered wait whose plan is refused: the skew and the refusal are then known.
  rig.client.waits = {answering(halvane::test::wait_answer(42, parse_instant("2025-03-01T08:59:58.765440Z")))};
  client::PlanAnswer tampered = halvane::test::signed_answer(42, halvane::test::test_plan(42));
  tampered.digest = std::string(64, '0');
  rig.client.plans = {answering(tampered)};
  rig.client.statuses = {
      answering_once([&] { return rig.supervisor && rig.supervisor->plan_refused() && rig.supervisor->skew_s(); },
                     client::StatusAnswer{{"capabilities", "installation_id"}, "1.5.0-b3"}),
      // The id file goes while the hub serves: the id read at the first need stays.
      halvane::test::answering_after<client::StatusAnswer>([&] { std::filesystem::remove(rig.dir / "installation"); },
                                                           client::StatusAnswer{{"installation_id"}, std::nullopt}),
  };
  Json latest;
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.open();
    co_await rig.serve([&] { return rig.client.beats.size() >= 3; });
    latest = co_await rig.store.get("latest_version");
  });

  ASSERT_GE(rig.client.beats.size(), 3u);
  const Json& first = rig.client.beats[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // The facts alone: nothing of the skew, the measurement or the refusal is known or accepted yet.
  if (keys.size() == 3) {
    EXPECT_EQ(keys.back(), "hostname");
  }
  keys.resize(2);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "agent_version"}));
  EXPECT_EQ(first["platform"], "fake");

  const Json& second = rig.client.beats[1];
  EXPECT_EQ(second["clock_skew_s"], 1.235);
  EXPECT_EQ(second["capabilities"].dump(),
            R"({"airplay":true,"airplay_reason":null,"cast":false,"cast_reason":"no Cast here"})");
  EXPECT_EQ(second["error"].dump(),
            R"({"code":"AGENT_PLAN_REFUSED","message":"the schedule of revision 42 was refused (digest): not kept )"
            R"(and not acknowledged, so this hub plays the schedule it holds, at most fifteen days"})");
  const std::string id = second["installation_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(rig.client.beats[2]["installation_id"], id);
  // An answer that no longer names a field takes it out again; the refusal stays until a plan passes.
  EXPECT_FALSE(rig.client.beats[2].contains("capabilities"));
  EXPECT_TRUE(rig.client.beats[2].contains("error"));
  EXPECT_EQ(latest, nullptr) << "the second answer offered no release, and that is kept";
}

TEST(SupervisorBeat, MeetsTheClientsFailuresWithItsOwnPauses) {
  SupervisorRig rig;
  LogCapture logs;
  rig.client.statuses = {
      failing<client::StatusAnswer>(halvane::test::unreachable(120.0)),
      failing<client::StatusAnswer>(halvane::test::refused(404, halvane::ErrorCode::NOT_FOUND)),
      failing<client::StatusAnswer>(halvane::test::revoked_token()),
  };
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.open();
    co_await rig.serve([&] { return rig.supervisor && rig.supervisor->revoked(); });
  });
  std::vector<double> expected = {30.0, 300.0, 30.0};
  expected.insert(expected.end(), 10, 0.5);  // the looks for a credential stored beside the service
  EXPECT_EQ(rig.sleeps.requested(), expected);
  EXPECT_EQ(logs.events("agent.beat_unreachable").size(), 1u);
  ASSERT_EQ(logs.events("agent.beat_refused").size(), 1u);
  EXPECT_EQ(logs.events("agent.beat_refused")[0]["level"], "warning");
  EXPECT_FALSE(logs.events("agent.beat_refused")[0].contains("retry_in_s"));
  EXPECT_EQ(logs.events("agent.revoked").size(), 1u);
}

TEST(SupervisorRotation, ReplacesATokenThirtyDaysOldAndStoresItFirst) {
  struct Case {
    std::chrono::seconds age;
    bool rotated;
  };
  const Case cases[] = {{std::chrono::hours(30 * 24) - std::chrono::hours(1), false},
                        {std::chrono::hours(30 * 24), true}};
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    const auto issued = rig.clock.now() - c.age;
    rig.client.use(
        std::make_shared<const halvane_agent::credential::Credential>(halvane::test::test_credential('a', issued)));
    rig.client.waits = {answering(halvane::test::wait_answer(0, rig.clock.now()))};
    rig.client.rotations = {answering(std::make_shared<const halvane_agent::credential::Credential>(
        halvane::test::test_credential('c', rig.clock.now())))};
    run_rig(rig, [&]() -> Awaitable<void> {
      co_await rig.open();
      co_await rig.serve();
    });
    const bool asked = std::count(rig.client.calls.begin(), rig.client.calls.end(), "rotate") == 1;
    EXPECT_EQ(asked, c.rotated) << c.age.count();
    const auto stored = halvane_agent::credential::read_credential(rig.dir);
    if (c.rotated) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->prefix(), "hv_ag_cccccc");
      ASSERT_EQ(logs.events("agent.rotated").size(), 1u);
      EXPECT_EQ(logs.events("agent.rotated")[0]["prefix"], "hv_ag_cccccc");
    } else {
      EXPECT_FALSE(stored);
      EXPECT_TRUE(logs.events("agent.rotated").empty());
    }
  }
}

// Serves the rig with a token 31 days old, `answered` waits answered and a rotation ready to answer; answers how
// often the server was asked to rotate.
long serve_due_for_rotation(SupervisorRig& rig, std::size_t answered) {
  rig.client.use(std::make_shared<const halvane_agent::credential::Credential>(
      halvane::test::test_credential('a', rig.clock.now() - std::chrono::hours(31 * 24))));
  for (std::size_t wait = 0; wait < answered; ++wait) {
    rig.client.waits.push_back(answering(halvane::test::wait_answer(0, rig.clock.now())));
  }
  rig.client.rotations = {answering(std::make_shared<const halvane_agent::credential::Credential>(
      halvane::test::test_credential('c', rig.clock.now())))};
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.open();
    co_await rig.serve();
  });
  return std::count(rig.client.calls.begin(), rig.client.calls.end(), "rotate");
}

TEST(SupervisorRotation, ATokenThatCannotBeStoredIsKeptInMemoryAndSaidOnce) {
  SupervisorRig rig;
  LogCapture logs;
  // The room for the file was had; moving the file into place fails once the server has answered.
  rig.platform.before_replace = [](const std::filesystem::path& source, const std::filesystem::path&) {
    halvane::fs::raise_system_error(EIO, source);
  };
  EXPECT_EQ(serve_due_for_rotation(rig, 2), 1);
  EXPECT_EQ(rig.client.credential()->prefix(), "hv_ag_cccccc");
  const auto unsaved = logs.events("agent.rotate_unsaved");
  ASSERT_EQ(unsaved.size(), 1u);
  EXPECT_EQ(unsaved[0]["level"], "error");
  EXPECT_EQ(unsaved[0]["next"],
            "the new token is in memory only; free the state directory and run `halvane-hub rotate` before the next "
            "restart");
}

// Without room for the new file the server is not asked: it would give up the token the file holds.
TEST(SupervisorRotation, WithoutRoomForTheNewFileTheTokenIsKeptAndTheServerNotAsked) {
  SupervisorRig rig;
  LogCapture logs;
  std::ofstream(rig.dir / "not-a-directory") << "x";
  rig.config.state_dir = rig.dir / "not-a-directory";
  EXPECT_EQ(serve_due_for_rotation(rig, 1), 0);
  EXPECT_EQ(rig.client.credential()->prefix(), "hv_ag_aaaaaa");
  EXPECT_TRUE(logs.events("agent.rotate_unsaved").empty());
  const auto postponed = logs.events("agent.rotate_postponed");
  ASSERT_EQ(postponed.size(), 1u);
  EXPECT_EQ(postponed[0]["level"], "error");
  EXPECT_EQ(postponed[0]["next"],
            "the token in the file stays in use; free the state directory: rotation is tried again after the next "
            "answer");
}

}  // namespace
