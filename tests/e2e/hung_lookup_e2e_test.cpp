// The built hub behind a name server that never answers: in a mount namespace of its own, its resolv.conf names a
// listener that reads every question and answers none (each lookup then waits out the resolver's own 30 s × 5 tries),
// and its hosts file names one speaker. After two scenes on sixteen speakers named for that name server have each
// ended at their limit, a test play on the speaker the hosts file names plays at once, and SIGTERM ends the hub,
// HomeKit bridge and all, with status 0 and agent.stopped. Listed after two hundred such names in one scene and in one
// moment, more than the lookups of one moment's speakers ever were, that speaker plays as it does alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halvane/fs/descriptor.h"
#include "halvane/hash/sha256.h"
#include "support/cast_peers.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/order_queue.h"
#include "support/ports.h"
#include "support/serving_hub.h"
#include "support/speaker_entry.h"
#include "support/supervisor_fakes.h"
#include "support/test_addresses.h"

namespace hung_lookup_e2e {
namespace {

using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::OrderQueue;
using halvane::test::CastPeer;
using halvane::test::CROWDED_LOOKUP_ADDRESSES;
using halvane::test::LOOKUP_ADDRESSES;
using halvane::test::OWN_ADDRESS;
using halvane::test::RecordedRequest;
using halvane::test::bridged_accessory;
using halvane::test::eventually;
using halvane::test::media_step;
using halvane::test::wall_now;

const std::string SOUND = "an order's sound, fetched, hashed and served by the hub";
const std::string DEVICE = "0b8b2f6a-0000-4000-8000-000000000085";
constexpr int HUNG_SPEAKERS = 16;
// The hung names before the good one in the crowded order and moment.
constexpr int CROWDING_SPEAKERS = 200;
// How soon the speaker the hosts file names is sent its LOAD, well inside the connect limit (10 s) that it would wait
// out behind the hung names: the sanitized hub on a loaded machine takes up to half a second for what the built hub
// does in a tenth.
constexpr double ON_TIME_S = 3.0;

// The name server that never answers and the speaker the hosts file names. The suite's shards run at once in the one
// namespace, so each test of the fixture has its own.
struct LookupHubAddresses {
  const char* name_server;
  const char* good_speaker;
};

class HungLookupHub : public halvane::test::ServingHub {
 protected:
  explicit HungLookupHub(LookupHubAddresses addresses = {LOOKUP_ADDRESSES.at(84), LOOKUP_ADDRESSES.at(85)})
      : addresses_(addresses) {}

  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan, so shows no bridge";
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace can be made here";
    std::ofstream(dir_.path() / "resolv.conf") << "nameserver " << addresses_.name_server << "\noptions timeout:30 attempts:5\n";
    std::ofstream(dir_.path() / "hosts") << "127.0.0.1 localhost\n" << addresses_.good_speaker << " good.test\n";
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array({"orders"})}}));
    server_.on("GET", "/media/order.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    server_.on("GET", "/media/a1.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    server_.on("POST", "/agent/v1/orders/claim", orders_.responder());
    server_.on("POST", "/agent/v1/orders/*", Answer::json(Json::object()));
    Json plan = halvane::test::plan_with_served_sound(server_, SOUND);
    plan["homekit"] = halvane::test::bridge_block(Json::array({bridged_accessory(3, "prayer_occupancy", "Prayer Time")}));
    server_.on("GET", "/agent/v1/wait", [orders = orders_](const RecordedRequest& request) {
      if (request.query != "plan_revision=5" || orders.waiting()) return halvane::test::answered_wait(5, true);
      return halvane::test::answered_wait(5).after(0.2);
    });
    serve_signed_plan(5, plan, wall_now(), wall_now() - std::chrono::minutes(1));
  }

  // The hub in a mount namespace whose resolv.conf and hosts are the test's (HALVANE_HUNG_LOOKUP_HUB: another build's
  // hub, for its figures).
  std::unique_ptr<halvane::test::Hub> start_hub() const {
    halvane::test::Environment environment = env();
    environment["HALVANE_AGENT_PUBLISH_IP"] = OWN_ADDRESS;
    environment["HALVANE_AGENT_HOMEKIT_PORT"] = std::to_string(halvane::test::unused_port(OWN_ADDRESS));
    const char* other = std::getenv("HALVANE_HUNG_LOOKUP_HUB");
    const std::string hub = other != nullptr ? other : halvane::test::hub_program().string();
    const std::string script = "mount --bind '" + (dir_.path() / "resolv.conf").string() +
                               "' /etc/resolv.conf && mount --bind '" + (dir_.path() / "hosts").string() +
                               "' /etc/hosts && exec \"$0\" run";
    return std::make_unique<halvane::test::Hub>(halvane::test::HubOptions{
        .args = {"-m", "--", "/bin/sh", "-c", script, hub}, .env = environment, .program = "/usr/bin/unshare",
        .cwd = dir_.path()});
  }

  Json media() const {
    return Json{{"url", server_.url() + "/media/order.mp3?sig=1"},
                {"sha256", halvane::hash::sha256_hex(SOUND)},
                {"bytes", SOUND.size()},
                {"duration_s", 1.0}};
  }

  static std::string speaker_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "7c2e4b1a-5d3f-4a8e-9b6c-%012d", n);
    return id;
  }

  // The body posted as job `job`'s result, waiting up to `wait`; null when none came.
  Json result_of(const std::string& job, std::chrono::seconds wait) const {
    Json body;
    eventually(
        [&] {
          const auto posted = server_.requests("POST", "/agent/v1/orders/" + job + "/result");
          if (!posted.empty()) body = posted.front().json();
          return !posted.empty();
        },
        wait);
    return body;
  }

  // The name server: it reads every question and answers none.
  halvane::fs::Descriptor silent_name_server() const {
    halvane::fs::Descriptor silent(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    EXPECT_EQ(::inet_pton(AF_INET, addresses_.name_server, &where.sin_addr), 1);
    EXPECT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    return silent;
  }

  CastPeer good_speaker() const {
    return CastPeer("cast_receiver.js", addresses_.good_speaker,
                    Json{{"port", 8009},
                         {"media", Json::array({media_step("BUFFERING"), media_step("PLAYING", 100),
                                                media_step("IDLE", 300, "FINISHED")})}});
  }

  // `count` speakers named for the silent name server.
  static Json hung_speakers(int count = HUNG_SPEAKERS) {
    Json targets = Json::array();
    for (int n = 0; n < count; ++n) {
      targets.push_back(halvane::test::speaker_entry(speaker_id(n), "cast", "Hung " + std::to_string(n),
                                                     "hang" + std::to_string(n) + ".test", DEVICE));
    }
    return targets;
  }

  // A scene's play of the order's sound on `targets`.
  Json scene(const std::string& job, const Json& targets) const {
    return {{"job_id", job},
            {"kind", "announce.play"},
            {"scene", true},
            {"targets", targets},
            {"media", media()},
            {"volume", nullptr}};
  }

  const LookupHubAddresses addresses_;
  OrderQueue orders_;
};

class CrowdedLookupHub : public HungLookupHub {
 protected:
  CrowdedLookupHub() : HungLookupHub({CROWDED_LOOKUP_ADDRESSES.at(87), CROWDED_LOOKUP_ADDRESSES.at(88)}) {}
};

TEST_F(HungLookupHub, ANameTheHostsFileAnswersPlaysAtOnceAfterHungLookupsAndTheHubStopsCleanly) {
  const auto silent = silent_name_server();
  CastPeer good = good_speaker();

  const std::vector<std::string> scenes{"11111111-0000-4000-8000-000000000001",
                                        "11111111-0000-4000-8000-000000000002"};
  for (const std::string& job : scenes) orders_.push(scene(job, hung_speakers()));
  auto hub = start_hub();
  ASSERT_TRUE(hub->printed("homekit.bridge_started", std::chrono::seconds(30))) << describe(hub->wait());
  for (const std::string& job : scenes) {
    const Json body = result_of(job, std::chrono::seconds(60));
    ASSERT_FALSE(body.is_null()) << "no result for " << job << "\n" << describe(hub->wait());
  }

  const std::string job = "22222222-0000-4000-8000-000000000003";
  const auto asked = std::chrono::steady_clock::now();
  orders_.push({{"job_id", job},
                {"kind", "speaker.test_play"},
                {"targets", Json::array({halvane::test::speaker_entry(speaker_id(99), "cast", "Good", "good.test",
                                                                      DEVICE)})},
                {"media", media()},
                {"volume", 40}});
  const Json body = result_of(job, std::chrono::seconds(60));
  const double answered_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_FALSE(body.is_null()) << describe(hub->wait());
  EXPECT_EQ(body["result"].value("status", ""), "played") << body.dump();
  std::cout << "figure: the play on good.test answered " << answered_s << " s after it was queued, "
            << body["result"].value("elapsed_s", -1.0) << " s of play\n";
  hub->printed("agent.order_done");
  std::map<std::string, int> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(hub->pid()) + "/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++threads[name];
  }
  std::cout << "figure: the hub's threads by name:";
  for (const auto& [name, count] : threads) std::cout << " " << name << " " << count;
  std::cout << "\n";

  const auto stop_asked = std::chrono::steady_clock::now();
  const auto ended = stop_within(*hub, std::chrono::seconds(2), "the bridge's stop waits on a hung pool");
  std::cout << "figure: SIGTERM to exit " << std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_asked).count()
            << " s, status " << ended.status << ", agent.stopped "
            << halvane::test::events(ended.out, "agent.stopped").size() << "\n";
}

// In one order and in one moment whose speakers are two hundred named for the silent name server and then the one the
// hosts file names, that one is sent its LOAD long before the connect limit it would wait out behind them: within
// ON_TIME_S of the order's claim, and of the moment's fire_at, when the order's lookups still hang and the moment asks
// every hung name again.
TEST_F(CrowdedLookupHub, ANameTheHostsFileAnswersPlaysOnTimeAfterTwoHundredHungNamesInAnOrderAndInAMoment) {
  const auto silent = silent_name_server();
  CastPeer good = good_speaker();
  auto claimed = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
  server_.on("POST", "/agent/v1/orders/claim",
             [orders = orders_, responder = orders_.responder(), claimed](const RecordedRequest& request) {
               if (orders.waiting()) claimed->store(std::chrono::steady_clock::now());
               return responder(request);
             });
  Json targets = hung_speakers(CROWDING_SPEAKERS);
  targets.push_back(halvane::test::speaker_entry(speaker_id(999), "cast", "Good", "good.test", DEVICE));
  // Long enough after the start for the order to have ended, its hung speakers at their connect limit.
  const halvane::time::Instant fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + std::chrono::seconds(35));
  Json plan = halvane::test::plan_with_served_sound(server_, SOUND);
  plan["homekit"] = halvane::test::bridge_block(Json::array({bridged_accessory(3, "prayer_occupancy", "Prayer Time")}));
  plan["speakers"] = targets;
  plan["entries"][0]["fire_at"] = halvane::time::utc_text(fire_at);
  plan["entries"][0]["duration_s"] = 1.0;
  plan["entries"][0]["speaker_ids"] = Json::array();
  for (const Json& target : targets) plan["entries"][0]["speaker_ids"].push_back(target["id"]);
  server_.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(5, plan)));
  const std::string job = "33333333-0000-4000-8000-000000000001";
  orders_.push(scene(job, targets));

  auto hub = start_hub();
  // The LOADs as the speaker logs them, each seen within the 5 ms this test polls at.
  std::vector<std::chrono::steady_clock::time_point> loaded_at;
  std::vector<halvane::time::Instant> loaded_wall;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (loaded_at.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::size_t loads = 0;
    for (const Json& line : good.lines()) {
      if (line.value("data", Json::object()).value("type", "") == "LOAD") ++loads;
    }
    while (loaded_at.size() < loads) {
      loaded_at.push_back(std::chrono::steady_clock::now());
      loaded_wall.push_back(wall_now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(loaded_at.size(), 2u) << describe(hub->wait());
  const double after_claim = std::chrono::duration<double>(loaded_at[0] - claimed->load()).count();
  const double after_fire_at = std::chrono::duration<double>(loaded_wall[1] - fire_at).count();
  std::cout << "figure: good.test's LOAD " << after_claim << " s after the order's claim, " << after_fire_at
            << " s after the moment's fire_at\n";
  const Json body = result_of(job, std::chrono::seconds(30));
  const auto ended = stop_within(*hub, std::chrono::seconds(2), "the bridge's stop waits on a hung lookup");
  ASSERT_FALSE(body.is_null()) << describe(ended);
  EXPECT_LT(after_claim, ON_TIME_S) << describe(ended);
  EXPECT_LT(after_fire_at, ON_TIME_S) << describe(ended);
}

}  // namespace
}  // namespace hung_lookup_e2e
