// The built hub behind a name server that never answers: in a mount namespace of its own, its resolv.conf names a
// listener that reads every question and answers none (each lookup then waits out the resolver's own 30 s × 5 tries),
// and its hosts file names one speaker. After two scenes on sixteen speakers named for that name server have each
// ended at their limit, a test play on the speaker the hosts file names plays at once, and SIGTERM ends the hub,
// HomeKit bridge and all, with status 0 and agent.stopped. Listed after two hundred such names in one scene and in one
// moment, more than the lookups of one moment's speakers ever were, that speaker plays as it does alone. Through five
// minutes of orders of twelve hung names and that speaker, one every 10.5 s, it plays in every round, a hung name the
// hosts file comes to give is reached soon after, the lookup threads are as many as the spacing of a name's lookups
// allows at the most, and they end once their name server answers. With the server itself under a name of the hosts
// file, a moment of two hundred hung names costs the server nothing: its outcome, every beat and the results of the
// orders claimed meanwhile reach it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
#include "support/test_tls.h"

namespace hung_lookup_e2e {
namespace {

using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::OrderQueue;
using halvane::test::CastPeer;
using halvane::test::CROWDED_LOOKUP_ADDRESSES;
using halvane::test::LOOKUP_ADDRESSES;
using halvane::test::NAMED_SERVER_LOOKUP_ADDRESSES;
using halvane::test::ROUNDS_LOOKUP_ADDRESSES;
using halvane::test::OWN_ADDRESS;
using halvane::test::RecordedRequest;
using halvane::test::bridged_accessory;
using halvane::test::eventually;
using halvane::test::media_step;
using halvane::test::wall_now;
using Clock = std::chrono::steady_clock;

const std::string SOUND = "an order's sound, fetched, hashed and served by the hub";
const std::string DEVICE = "0b8b2f6a-0000-4000-8000-000000000085";
constexpr int HUNG_SPEAKERS = 16;
// The hung names before the good one in the crowded order and moment.
constexpr int CROWDING_SPEAKERS = 200;
// How soon the speaker the hosts file names is sent its LOAD, well inside the connect limit (10 s) that it would wait
// out behind the hung names: the sanitized hub on a loaded machine takes up to half a second for what the built hub
// does in a tenth.
constexpr double ON_TIME_S = 3.0;
// The rounds: an order of ROUND_SPEAKERS hung names and the good one every ROUND_EVERY, for ROUNDS_FOR; the hung name
// the hosts file gives from RESTORED_AFTER on is reached within RESTORED_WITHIN_S. The rounds come more often than the
// connect limit (10 s) and a name's repeats are spaced, so a hung lookup (5 tries of 30 s) has a dozen of its name's
// beside it at the most.
constexpr int ROUND_SPEAKERS = 12;
constexpr auto ROUND_EVERY = std::chrono::milliseconds(10500);
constexpr auto ROUNDS_FOR = std::chrono::minutes(5);
constexpr auto RESTORED_AFTER = std::chrono::minutes(3);
constexpr double RESTORED_WITHIN_S = 30.0;
// A hung lookup lives 150 s and its name's next starts 20 s after it at the soonest: at most 8 of one name and family
// at once, 9 with room for a lookup whose last try ends late. Of the hung names' two families and of good.test's IPv6
// (the hosts file gives it none), so no more lookup threads than this.
constexpr int LOOKUP_THREADS_AT_MOST = (2 * ROUND_SPEAKERS + 1) * 9;
// Once the name server answers, each lookup hears it at once or at its next try: the threads are at rest well within.
constexpr auto REST_WITHIN = std::chrono::seconds(45);
// How long after the moment the server is followed: the moment's hung lookups end at their last try, 150 s after it,
// and the orders claimed meanwhile come one every ORDER_EVERY from a little after the moment.
constexpr auto FOLLOWED_FOR = std::chrono::seconds(150);
constexpr auto ORDER_EVERY = std::chrono::seconds(20);
// A beat goes every 30 s: a longer gap than this between two the server heard is a beat lost.
constexpr auto BEAT_GAP = std::chrono::seconds(45);
// The moment's outcome reaches the server within this of the moment.
constexpr auto OUTCOME_WITHIN = std::chrono::seconds(30);

// The name server that never answers and the speaker the hosts file names; where the hosts file names the server
// too, that name (the one the committed test certificate carries), which it gives 127.0.0.1. The suite's shards run
// at once in the one namespace, so each test of the fixture has its own.
struct LookupHubAddresses {
  const char* name_server;
  const char* good_speaker;
  const char* server_name = nullptr;
};

// The threads of process `pid` by name.
std::map<std::string, int> threads_by_name(pid_t pid) {
  std::map<std::string, int> threads;
  std::error_code gone;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++threads[name];
  }
  return threads;
}

int lookup_threads(pid_t pid) {
  const auto threads = threads_by_name(pid);
  const auto lookups = threads.find("lookup");
  return lookups == threads.end() ? 0 : lookups->second;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The name server the hub's resolv.conf names. It reads every question and answers none until told to; from then on
// it answers each question it has read, and each that comes, that the name does not exist.
class NameServer {
 public:
  explicit NameServer(const char* address) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    EXPECT_EQ(::inet_pton(AF_INET, address, &where.sin_addr), 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    thread_ = std::thread([this] { serve(); });
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;
  ~NameServer() {
    stop_ = true;
    thread_.join();
  }

  void answer() { answering_ = true; }

 private:
  struct Question {
    sockaddr_in from{};
    std::string datagram;
  };

  void serve() {
    std::vector<Question> unanswered;
    while (!stop_) {
      if (answering_) {
        for (const Question& question : unanswered) reply(question);
        unanswered.clear();
      }
      pollfd watched{socket_.get(), POLLIN, 0};
      if (::poll(&watched, 1, 50) <= 0) continue;
      Question question;
      char datagram[512];
      socklen_t size = sizeof question.from;
      const ssize_t got = ::recvfrom(socket_.get(), datagram, sizeof datagram, 0,
                                     reinterpret_cast<sockaddr*>(&question.from), &size);
      // Shorter than a message's header: nothing to answer.
      if (got < 12) continue;
      question.datagram.assign(datagram, static_cast<std::size_t>(got));
      unanswered.push_back(std::move(question));
    }
  }

  // The question's header and question section sent back as an answer that the name does not exist.
  void reply(const Question& question) const {
    std::string answer = question.datagram;
    std::size_t end = 12;
    while (end < answer.size() && answer[end] != 0) end += 1 + static_cast<unsigned char>(answer[end]);
    end += 5;  // the name's last, empty label, its type and its class
    if (end > answer.size()) return;
    answer.resize(end);
    answer[2] = static_cast<char>(static_cast<unsigned char>(answer[2]) | 0x80);  // a response
    answer[3] = static_cast<char>(0x80 | 3);  // recursion available, NXDOMAIN
    std::fill(answer.begin() + 6, answer.begin() + 12, '\0');  // no answer, authority or additional records
    ::sendto(socket_.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&question.from),
             sizeof question.from);
  }

  halvane::fs::Descriptor socket_;
  std::atomic<bool> answering_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HungLookupHub : public halvane::test::ServingHub {
 protected:
  explicit HungLookupHub(LookupHubAddresses addresses = {LOOKUP_ADDRESSES.at(84), LOOKUP_ADDRESSES.at(85)})
      : ServingHub(server_options(addresses)), addresses_(addresses) {}

  // Under a name, the server is a TLS one: plain http goes to this machine's own names alone.
  static halvane::test::FakeServerOptions server_options(const LookupHubAddresses& addresses) {
    if (addresses.server_name == nullptr) return {};
    return {.tls = true, .identity = halvane::test::other_identity(), .url_host = addresses.server_name};
  }

  void SetUp() override {
    if (!HALVANE_TEST_KEY_BUILT_IN) GTEST_SKIP() << "a hub without the test key trusts no plan, so shows no bridge";
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace can be made here";
    std::ofstream(dir_.path() / "resolv.conf") << "nameserver " << addresses_.name_server << "\noptions timeout:30 attempts:5\n";
    std::ofstream hosts(dir_.path() / "hosts");
    hosts << "127.0.0.1 localhost\n" << addresses_.good_speaker << " good.test\n";
    if (addresses_.server_name != nullptr) hosts << "127.0.0.1 " << addresses_.server_name << "\n";
    hosts.close();
    enrol_on_disk();
    server_.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array({"orders"})}}));
    server_.on("GET", "/media/order.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    server_.on("GET", "/media/a1.mp3", Answer::text(200, SOUND, "audio/mpeg"));
    server_.on("POST", "/agent/v1/orders/claim",
               [orders = orders_, responder = orders_.responder(), claimed = claimed_](const RecordedRequest& request) {
                 if (orders.waiting()) claimed->store(Clock::now());
                 return responder(request);
               });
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
    if (addresses_.server_name != nullptr) environment["SSL_CERT_FILE"] = halvane::test::test_authority_file().string();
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

  CastPeer good_speaker() const { return speaker_at(addresses_.good_speaker); }

  // A Cast receiver at `address` that plays a sound for 0.4 s.
  static CastPeer speaker_at(const char* address) {
    return CastPeer("cast_receiver.js", address,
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

  // A test play of the order's sound on the speaker good.test names.
  Json test_play(const std::string& job) const {
    return {{"job_id", job},
            {"kind", "speaker.test_play"},
            {"targets", Json::array({halvane::test::speaker_entry(speaker_id(99), "cast", "Good", "good.test", DEVICE)})},
            {"media", media()},
            {"volume", 40}};
  }

  // Serves the plan with one moment at `fire_at`, on `targets`, which it lists as its speakers.
  void serve_moment(const Json& targets, halvane::time::Instant fire_at) {
    Json plan = halvane::test::plan_with_served_sound(server_, SOUND);
    plan["homekit"] = halvane::test::bridge_block(Json::array({bridged_accessory(3, "prayer_occupancy", "Prayer Time")}));
    plan["speakers"] = targets;
    plan["entries"][0]["fire_at"] = halvane::time::utc_text(fire_at);
    plan["entries"][0]["duration_s"] = 1.0;
    plan["entries"][0]["speaker_ids"] = Json::array();
    for (const Json& target : targets) plan["entries"][0]["speaker_ids"].push_back(target["id"]);
    server_.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(5, plan)));
  }

  // Whether `done` comes by `until`, asked every 10 ms. The hub's output is read meanwhile: in a long test it would
  // fill its pipe and stall the hub.
  static bool watch(halvane::test::Hub& hub, Clock::time_point until, const std::function<bool()>& done) {
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= until) return false;
      hub.printed("\x01", std::chrono::milliseconds(10));  // never printed: reads for 10 ms
    }
  }

  bool posted_result(const std::string& job) const {
    return !server_.requests("POST", "/agent/v1/orders/" + job + "/result").empty();
  }

  const LookupHubAddresses addresses_;
  OrderQueue orders_;
  // When the last order was claimed.
  std::shared_ptr<std::atomic<Clock::time_point>> claimed_ = std::make_shared<std::atomic<Clock::time_point>>();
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
  orders_.push(test_play(job));
  const Json body = result_of(job, std::chrono::seconds(60));
  const double answered_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_FALSE(body.is_null()) << describe(hub->wait());
  EXPECT_EQ(body["result"].value("status", ""), "played") << body.dump();
  std::cout << "figure: the play on good.test answered " << answered_s << " s after it was queued, "
            << body["result"].value("elapsed_s", -1.0) << " s of play\n";
  hub->printed("agent.order_done");
  std::cout << "figure: the hub's threads by name:";
  for (const auto& [name, count] : threads_by_name(hub->pid())) std::cout << " " << name << " " << count;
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
  Json targets = hung_speakers(CROWDING_SPEAKERS);
  targets.push_back(halvane::test::speaker_entry(speaker_id(999), "cast", "Good", "good.test", DEVICE));
  // Long enough after the start for the order to have ended, its hung speakers at their connect limit.
  const halvane::time::Instant fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + std::chrono::seconds(35));
  serve_moment(targets, fire_at);
  const std::string job = "33333333-0000-4000-8000-000000000001";
  orders_.push(scene(job, targets));

  auto hub = start_hub();
  // The LOADs as the speaker logs them, each seen within the 5 ms this test polls at.
  std::vector<std::chrono::steady_clock::time_point> loaded_at;
  std::vector<halvane::time::Instant> loaded_wall;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (loaded_at.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const std::size_t sent = good.loads();
    while (loaded_at.size() < sent) {
      loaded_at.push_back(std::chrono::steady_clock::now());
      loaded_wall.push_back(wall_now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(loaded_at.size(), 2u) << describe(hub->wait());
  const double after_claim = std::chrono::duration<double>(loaded_at[0] - claimed_->load()).count();
  const double after_fire_at = std::chrono::duration<double>(loaded_wall[1] - fire_at).count();
  std::cout << "figure: good.test's LOAD " << after_claim << " s after the order's claim, " << after_fire_at
            << " s after the moment's fire_at\n";
  const Json body = result_of(job, std::chrono::seconds(30));
  const auto ended = stop_within(*hub, std::chrono::seconds(2), "the bridge's stop waits on a hung lookup");
  ASSERT_FALSE(body.is_null()) << describe(ended);
  EXPECT_LT(after_claim, ON_TIME_S) << describe(ended);
  EXPECT_LT(after_fire_at, ON_TIME_S) << describe(ended);
}


class RoundsLookupHub : public HungLookupHub {
 protected:
  RoundsLookupHub() : HungLookupHub({ROUNDS_LOOKUP_ADDRESSES.at(89), ROUNDS_LOOKUP_ADDRESSES.at(90)}) {}

  struct Run {
    halvane::test::Hub& hub;
    const CastPeer& good;
    const CastPeer& restored;
    Clock::time_point began;
    std::optional<Clock::time_point> restored_at{};  // when the hosts file came to name hang0.test
    std::optional<Clock::time_point> reached_at{};   // when its speaker was first sent a LOAD
    std::vector<double> delays_s{};                  // good.test's LOAD after each round's claim
    int peak_lookups = 0;
  };

  static std::string round_job(int round) {
    char id[40];
    std::snprintf(id, sizeof id, "44444444-0000-4000-8000-%012d", round);
    return id;
  }

  // HungLookupHub::watch, noting besides when the restored speaker is first sent a LOAD.
  static bool watch(Run& run, Clock::time_point until, const std::function<bool()>& done) {
    return HungLookupHub::watch(run.hub, until, [&] {
      if (run.restored_at && !run.reached_at && run.restored.loads() > 0) run.reached_at = Clock::now();
      return done();
    });
  }

  // The hosts file names the first hung name from now on (glibc's files source reads it at each lookup).
  void restore(Run& run) const {
    std::ofstream(dir_.path() / "hosts", std::ios::app) << ROUNDS_LOOKUP_ADDRESSES.at(91) << " hang0.test\n";
    run.restored_at = Clock::now();
  }

  // Round `round`, its order queued at `at`: whether good.test was sent its LOAD within ON_TIME_S of the order's
  // claim, the lookup threads stayed within LOOKUP_THREADS_AT_MOST and the order's result was posted (the next
  // round's order comes after it, so the orders never queue up).
  bool play_round(Run& run, int round, Clock::time_point at) {
    watch(run, at, [] { return false; });
    if (!run.restored_at && at - run.began >= RESTORED_AFTER) restore(run);
    Json targets = hung_speakers(ROUND_SPEAKERS);
    targets.push_back(halvane::test::speaker_entry(speaker_id(999), "cast", "Good", "good.test", DEVICE));
    const std::size_t before = run.good.loads();
    const std::string job = round_job(round);
    orders_.push(scene(job, targets));
    Clock::time_point loaded_at;
    const bool loaded = watch(run, Clock::now() + ROUND_EVERY, [&] {
      loaded_at = Clock::now();
      return run.good.loads() > before;
    });
    run.peak_lookups = std::max(run.peak_lookups, lookup_threads(run.hub.pid()));
    if (run.peak_lookups > LOOKUP_THREADS_AT_MOST) {
      ADD_FAILURE() << "round " << round << ": " << run.peak_lookups << " lookup threads";
      return false;
    }
    if (!loaded) {
      ADD_FAILURE() << "round " << round << ": good.test was sent no LOAD";
      return false;
    }
    run.delays_s.push_back(seconds_between(claimed_->load(), loaded_at));
    if (run.delays_s.back() >= ON_TIME_S) {
      ADD_FAILURE() << "round " << round << ": good.test's LOAD came " << run.delays_s.back() << " s after the claim";
      return false;
    }
    if (!watch(run, Clock::now() + std::chrono::seconds(20), [&] { return posted_result(job); })) {
      ADD_FAILURE() << "round " << round << ": no result";
      return false;
    }
    return true;
  }

  static void print_figures(const Run& run, int rest_lookups, double rest_s) {
    std::vector<double> delays = run.delays_s;
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
      std::cout << "figure: " << delays.size() << " rounds, good.test's LOAD after the claim min " << delays.front()
                << " s, median " << delays[delays.size() / 2] << " s, max " << delays.back() << " s\n";
    }
    if (run.restored_at && run.reached_at) {
      std::cout << "figure: the restored name reached " << seconds_between(*run.restored_at, *run.reached_at)
                << " s after the hosts file named it\n";
    }
    std::cout << "figure: lookup threads at peak " << run.peak_lookups << ", " << rest_lookups << " "
              << rest_s << " s after the name server began to answer\n";
  }
};

// Five minutes of rounds, each an order of twelve names for the silent name server and then good.test, one every
// 10.5 s: good.test plays on time in every round and the lookup threads stay within what the spacing of a name's
// lookups allows, the test stopping at the first round that fails either. The first hung name, given by the hosts
// file from the third minute on, is reached soon after; once the name server answers, the lookup threads end.
TEST_F(RoundsLookupHub, ANameTheHostsFileAnswersPlaysOnTimeInEveryRoundOfHungNamesForFiveMinutes) {
  NameServer name_server(addresses_.name_server);
  const CastPeer good = good_speaker();
  const CastPeer restored = speaker_at(ROUNDS_LOOKUP_ADDRESSES.at(91));
  auto hub = start_hub();
  ASSERT_TRUE(hub->printed("homekit.bridge_started", std::chrono::seconds(30))) << describe(hub->wait());
  Run run{.hub = *hub, .good = good, .restored = restored, .began = Clock::now()};
  for (int round = 0; round * ROUND_EVERY < ROUNDS_FOR; ++round) {
    if (!play_round(run, round, run.began + round * ROUND_EVERY)) break;
  }
  if (HasFailure()) FAIL() << describe(stop_within(*hub, std::chrono::seconds(2)));

  name_server.answer();
  const auto answered = Clock::now();
  const bool rest = watch(run, answered + REST_WITHIN, [&] { return lookup_threads(hub->pid()) == 0; });
  const double rest_s = seconds_between(answered, Clock::now());
  const int rest_lookups = lookup_threads(hub->pid());
  print_figures(run, rest_lookups, rest_s);
  const auto ended = stop_within(*hub, std::chrono::seconds(2), "the bridge's stop waits on a hung lookup");
  EXPECT_TRUE(rest) << rest_lookups << " lookup threads still run\n" << describe(ended);
  ASSERT_TRUE(run.reached_at) << "the restored name was never reached\n" << describe(ended);
  EXPECT_LT(seconds_between(*run.restored_at, *run.reached_at), RESTORED_WITHIN_S);
}

class NamedServerLookupHub : public HungLookupHub {
 protected:
  NamedServerLookupHub()
      : HungLookupHub({NAMED_SERVER_LOOKUP_ADDRESSES.at(92), NAMED_SERVER_LOOKUP_ADDRESSES.at(93), "other.test"}) {}

  // When the server heard each beat, and when it first heard the moment's outcome.
  struct Heard {
    std::mutex mutex;
    std::vector<Clock::time_point> beats;
    std::optional<halvane::time::Instant> outcome;
  };

  void hear(const std::shared_ptr<Heard>& heard, halvane::test::OutcomeLedger& ledger) {
    server_.on("POST", "/agent/v1/status", [heard](const RecordedRequest&) {
      std::lock_guard lock(heard->mutex);
      heard->beats.push_back(Clock::now());
      return Answer::json({{"accepts", Json::array({"orders"})}});
    });
    server_.on("POST", "/agent/v1/outcomes", [heard, &ledger](const RecordedRequest& request) {
      const Json answer = ledger.answer(request);
      std::lock_guard lock(heard->mutex);
      if (!heard->outcome) heard->outcome = wall_now();
      return Answer::json(answer);
    });
  }

  // Queues a test play on good.test every ORDER_EVERY from 10 s after the moment until `until`; their jobs.
  std::vector<std::string> claim_meanwhile(halvane::test::Hub& hub, Clock::time_point moment, Clock::time_point until) {
    std::vector<std::string> jobs;
    for (auto at = moment + std::chrono::seconds(10); at < until; at += ORDER_EVERY) {
      watch(hub, at, [] { return false; });
      char id[40];
      std::snprintf(id, sizeof id, "55555555-0000-4000-8000-%012zu", jobs.size());
      jobs.emplace_back(id);
      orders_.push(test_play(jobs.back()));
    }
    watch(hub, until, [] { return false; });
    return jobs;
  }
};

// The server under a name the hosts file gives, and a moment of two hundred hung names and good.test: the moment's
// outcome reaches the server soon after it, every beat reaches it, and so do the results of the orders claimed while
// the moment's lookups hang.
TEST_F(NamedServerLookupHub, AServerTheHostsFileNamesHearsTheOutcomeEveryBeatAndEveryResultAfterTwoHundredHungNames) {
  NameServer name_server(addresses_.name_server);
  const CastPeer good = good_speaker();
  halvane::test::OutcomeLedger ledger;
  const auto heard = std::make_shared<Heard>();
  hear(heard, ledger);
  Json targets = hung_speakers(CROWDING_SPEAKERS);
  targets.push_back(halvane::test::speaker_entry(speaker_id(999), "cast", "Good", "good.test", DEVICE));
  const halvane::time::Instant fire_at = std::chrono::floor<std::chrono::seconds>(wall_now() + std::chrono::seconds(30));
  serve_moment(targets, fire_at);
  auto hub = start_hub();
  const auto moment = Clock::now() + (fire_at - wall_now());
  const auto jobs = claim_meanwhile(*hub, moment, moment + FOLLOWED_FOR);
  std::vector<std::string> unanswered;
  for (const std::string& job : jobs) {
    const Json body = result_of(job, std::chrono::seconds(15));
    if (body.is_null() || body["result"].value("status", "") != "played") unanswered.push_back(job + " " + body.dump());
  }
  const auto ended = stop_within(*hub, std::chrono::seconds(2), "the bridge's stop waits on a hung lookup");
  std::lock_guard lock(heard->mutex);
  ASSERT_TRUE(heard->outcome) << "the moment's outcome never reached the server\n" << describe(ended);
  std::cout << "figure: the moment's outcome reached the server "
            << std::chrono::duration<double>(*heard->outcome - fire_at).count() << " s after its moment\n";
  EXPECT_LT(*heard->outcome - fire_at, OUTCOME_WITHIN);
  const auto outcomes = ledger.recorded();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["fire_at"], halvane::time::utc_text(fire_at));
  const Json& results = outcomes[0]["results"];
  const auto good_result = std::find_if(results.begin(), results.end(),
                                        [](const Json& result) { return result["speaker_id"] == speaker_id(999); });
  ASSERT_NE(good_result, results.end()) << outcomes[0].dump();
  EXPECT_EQ((*good_result)["status"], "played") << good_result->dump();
  EXPECT_TRUE(unanswered.empty()) << testing::PrintToString(unanswered) << "\n" << describe(ended);
  EXPECT_TRUE(halvane::test::events(ended.out, "agent.order_answer_lost").empty()) << describe(ended);
  EXPECT_TRUE(halvane::test::events(ended.out, "agent.beat_unreachable").empty()) << describe(ended);
  ASSERT_FALSE(heard->beats.empty());
  Clock::duration widest{};
  for (std::size_t n = 1; n < heard->beats.size(); ++n) {
    widest = std::max(widest, heard->beats[n] - heard->beats[n - 1]);
    EXPECT_LT(heard->beats[n] - heard->beats[n - 1], BEAT_GAP) << "a beat lost after beat " << n;
  }
  std::cout << "figure: " << heard->beats.size() << " beats heard, " << std::chrono::duration<double>(widest).count()
            << " s apart at the most; " << jobs.size() - unanswered.size() << " of " << jobs.size()
            << " orders' results heard, the play done\n";
  EXPECT_LT(moment + FOLLOWED_FOR - heard->beats.back(), BEAT_GAP) << "the beats stopped";
}

}  // namespace
}  // namespace hung_lookup_e2e
