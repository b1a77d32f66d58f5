// The support report's collector with a fake platform, a real store and the fake clock: the answer's frame, the
// hub and network sections built from their facts, facts that fail or outlast their limits, and reaching a
// loopback listener and a closed port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane_agent/diagnostics.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace halvane_agent::diagnostics {
namespace {

using halvane::test::OWN_ADDRESS;

namespace async = halvane::async;
using halvane::json::Json;

// Listed in the order the report writes its hub section, since the tests compare it as a vector.
// The first two entries come from the options' version text and the other ten from reads of the
// machine, so the failure test can start its null check at index 2.
const std::vector<std::string> HUB_KEYS = {"version",           "build",
                                           "uptime_s",          "system",
                                           "release",           "machine",
                                           "disk_free_bytes",   "disk_total_bytes",
                                           "memory_free_bytes", "memory_total_bytes",
                                           "temperature_c",     "clock_synchronised"};

// Gives the names in the object's own iteration order, so comparing the result with a vector
// checks the order of the report as well as which keys it has.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// A gate a read blocks on until the test opens it. Reads hold their own copy, so one still blocked when the
// test ends never touches what the test destroys.
struct Gate {
  // A promise can be fulfilled once only, a second set_value throws. The fixture's destructor is
  // the place that opens gates, so a test must not open one itself.
  std::promise<void> opened;
  // Must stay below the promise, because members are initialised in declaration order and this one
  // takes its future. It is shared so that several blocked reads can wait on the same gate.
  std::shared_future<void> wait = opened.get_future().share();
};

// Every fact of the platform fails, or blocks until the gate opens.
class TroubledPlatform : public halvane::test::FakePlatform {
 public:
  std::shared_ptr<Gate> gate;  // null: fail
  // Without a gate the throw is reached at once; with one, the read hangs first. The five
  // overrides throw five different kinds, so a test can tell from the logged kinds which reads
  // failed.
  halvane_agent::platform::SystemFacts system_facts() const override {
    block();
    throw halvane::RuntimeError("uname: /secret/path");
  }
  std::optional<double> uptime_s() const override {
    block();
    throw halvane::ValueError("uptime");
  }
  std::optional<halvane_agent::platform::MemoryBytes> memory_bytes() const override {
    block();
    throw halvane::KeyError("MemTotal");
  }
  std::optional<double> temperature_c() const override {
    block();
    throw halvane::OSError("thermal");
  }
  bool clock_trusted(const std::optional<halvane_agent::platform::LastSync>&) const override {
    block();
    throw halvane::TimeoutError("adjtimex");
  }

 private:
  void block() const {
    if (!gate) return;
    // The copy keeps the gate alive on the waiting thread. The platform is a local of the test
    // body and is destroyed before the fixture opens the gate, so nothing of this object may be
    // touched after the wait.
    const std::shared_ptr<Gate> held = gate;
    held->wait.wait();
  }
};

// Sets up one healthy hub whose facts each test then bends. Member order matters: the runner is
// built from the loop, and the options hold pointers to the error ring and the clock.
class CollectorTest : public testing::Test {
 protected:
  CollectorTest() {
    config.server = "https://hub.example";
    config.state_dir = dir.path();
    store = std::make_unique<store::Store>(run(store::Store::open(dir.path() / store::STORE_FILE)));
    // The fraction is there to be cut: 59.9 must be reported as 59, not 60.
    platform.uptime = 59.9;
    platform.memory = halvane_agent::platform::MemoryBytes{1'500'000'000, 8'000'000'000};
    platform.temperature = 47.25;
    // The tab inside the name and the spaces around the release check the cleaning of texts: they
    // are expected back as "Linux" and "6.1.0-rpi7".
    platform.facts = {"Li\tnux", "  6.1.0-rpi7  ", "aarch64"};
    platform.link = {halvane_agent::platform::NetworkLink::WIFI, 70};
    platform.gateway = "192.168.1.1";
    options.errors = &errors;
    options.clock = &clock;
    // Reported in two parts: version "1.42.0" and build 17.
    options.version = "1.42.0-b17";
    // Stands in for a real connection. Its third value is the local address the connection used,
    // which the network section lists ahead of the interface addresses.
    options.reach = [](std::string, int) { return Reach{true, 3, OWN_ADDRESS}; };
    // A loopback address, which the report leaves out, so by default the address list holds the
    // connection's own address alone.
    options.addresses = [] { return std::vector<std::string>{"127.0.1.1"}; };
  }
  // Gates are opened first so that reads still blocked can finish. The store is closed here, in
  // the body, while the loop that runs its close still exists.
  ~CollectorTest() override {
    for (const auto& gate : gates) gate->opened.set_value();
    run(store->close());
  }

  // Builds a new collector for each call, so a test can change the config, the options or the
  // platform between two calls and have the next answer reflect it.
  Json collect(platform::Platform& on) {
    Diagnostics diagnostics(config, on, *store, options);
    return run(diagnostics.collect());
  }
  Json collect() { return collect(platform); }
  // Keeps a second reference in the fixture, which is how the destructor finds each gate to open.
  // A gate made any other way would leave its reader blocked for good.
  std::shared_ptr<Gate> gate() { return gates.emplace_back(std::make_shared<Gate>()); }
  // The limits measured on a quicker clock: 5 s pass in a quarter of a second.
  static async::Sleep quick() {
    // Dividing by 20 turns a 5 s limit into 0.25 s of real waiting, while the code under test
    // still asks for its usual number of seconds.
    return [](double seconds) -> async::Awaitable<void> { co_await async::sleep(seconds / 20); };
  }

  // Captures from info upwards, because the lines about unknown facts and the finished collection
  // are looked for at that level.
  halvane::test::LogCapture logs{"info"};
  halvane::test::TempDir dir;
  halvane::async::Loop loop;
  halvane::test::RunOn run{loop};
  config::AgentConfig config;
  halvane::test::FakePlatform platform;
  std::unique_ptr<store::Store> store;
  RecentErrors errors;
  halvane::test::FakeClock clock;
  DiagnosticsOptions options;
  std::vector<std::shared_ptr<Gate>> gates;
};

TEST_F(CollectorTest, AnswersTheFourSectionsFromTheFactsItRead) {
  errors.record("agent.order_unknown");
  // A warning recorded while the sections run is in the same answer; the collection's time is the clock's.
  options.speakers = [this]() -> async::Awaitable<Json> {
    errors.record("agent.test_warning", "SPEAKER_PLAY_FAILED");
    // 2.25 is exact in binary and so a true tie at one decimal. It goes to the even digit, which
    // is why the log line below must say 2.2 and not 2.3.
    clock.advance(2.25);
    co_return Json::array({{{"speaker_id", "s"}, {"platform", "cast"}, {"answered", false}}});
  };
  // This stored comparison is what makes clock_synchronised true below; the next test stores none
  // and expects false.
  run(store->set_last_sync({.wall = clock.now(), .boot_id = "fake-boot", .skew_s = 1.0, .monotonic_s = 900.0}));

  const Json answer = collect();

  // The errors section is filled after the speakers were asked, otherwise the warning recorded by
  // the speakers callback would be missing from it.
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"hub", "network", "speakers", "errors"}));
  const Json& hub = answer["hub"];
  EXPECT_EQ(keys(hub), HUB_KEYS);
  EXPECT_EQ(hub["version"], "1.42.0");
  EXPECT_EQ(hub["build"], 17);
  EXPECT_EQ(hub["uptime_s"], 59);
  EXPECT_EQ(hub["system"], "Linux");
  EXPECT_EQ(hub["release"], "6.1.0-rpi7");
  EXPECT_EQ(hub["machine"], "aarch64");
  // The disk figures come from the real file system that holds the temporary directory, so only
  // their type and a total above zero can be checked.
  EXPECT_TRUE(hub["disk_free_bytes"].is_number_unsigned());
  EXPECT_GT(hub["disk_total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(hub["memory_free_bytes"], 1'500'000'000);
  EXPECT_EQ(hub["memory_total_bytes"], 8'000'000'000);
  // 47.25 is another exact tie and goes to the even digit, 47.2.
  EXPECT_EQ(hub["temperature_c"], 47.2);
  EXPECT_EQ(hub["clock_synchronised"], true);  // agreed with the server in this boot, by the stored comparison
  EXPECT_EQ(answer["network"].dump(),
            R"({"link":"wifi","signal_percent":70,"addresses":["198.18.0.1"],"gateway":"192.168.1.1",)"
            R"("server_resolves":true,"connect_ms":3})");
  EXPECT_EQ(answer["speakers"].size(), 1u);
  EXPECT_EQ(
      answer["errors"].dump(),
      R"([{"event":"agent.order_unknown","code":null},{"event":"agent.test_warning","code":"SPEAKER_PLAY_FAILED"}])");
  const auto collected = logs.events("agent.diagnostics_collected");
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0]["elapsed_s"], 2.2);
  EXPECT_TRUE(logs.events("agent.diagnostics_fact_unknown").empty());
}

TEST_F(CollectorTest, HubNumbersAreCutAndRoundedAsReported) {
  struct Case {
    std::optional<double> uptime;
    std::optional<double> temperature;
    // Held as Json so that a case can expect null as well as a number.
    Json uptime_s;
    Json temperature_c;
  };
  // Uptime is cut to whole seconds and never below zero: 59.9 gives 59 and -3.0 gives 0.
  // Temperature is rounded to one decimal: 47.26 gives 47.3 and the tie 47.25 gives 47.2, while
  // -0.05 gives -0.1 because its nearest double lies slightly beyond the tie. A missing reading
  // stays null.
  const std::vector<Case> cases = {
      {59.9, 47.26, 59, 47.3},
      {-3.0, -0.05, 0, -0.1},
      {0.0, 47.25, 0, 47.2},
      {std::nullopt, std::nullopt, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    platform.uptime = c.uptime;
    platform.temperature = c.temperature;
    const Json hub = collect()["hub"];
    EXPECT_EQ(hub["uptime_s"], c.uptime_s);
    EXPECT_EQ(hub["temperature_c"], c.temperature_c);
  }
  // No comparison in the store: the clock is trusted only if the system vouches for it; no version installed.
  options.version = "unknown";
  // Three ways to have no usable text: a lone control character, no value, and blanks. Each must
  // end as null, not as an empty string.
  platform.facts = {"\x01", std::nullopt, " "};
  const Json hub = collect()["hub"];
  EXPECT_EQ(hub["clock_synchronised"], false);
  EXPECT_EQ(hub["version"], nullptr);
  EXPECT_EQ(hub["build"], nullptr);
  EXPECT_EQ(hub["system"], nullptr);
  EXPECT_EQ(hub["release"], nullptr);
  EXPECT_EQ(hub["machine"], nullptr);
}

TEST_F(CollectorTest, AFactThatFailsIsNullAndLoggedByItsKindAlone) {
  TroubledPlatform troubled;
  // A directory that does not exist makes the disk read fail. The store was already opened at its
  // old place by the constructor, so it keeps working.
  config.state_dir = dir.path() / "gone";
  options.reach = [](std::string, int) -> Reach { throw halvane::ValueError("reach 203.0.113.5"); };

  const Json answer = collect(troubled);

  const Json& hub = answer["hub"];
  EXPECT_EQ(keys(hub), HUB_KEYS);
  EXPECT_EQ(hub["version"], "1.42.0");
  EXPECT_EQ(hub["build"], 17);
  // Starts at 2 because version and build come from the options and survive a platform that fails
  // throughout.
  for (std::size_t i = 2; i < HUB_KEYS.size(); ++i) EXPECT_EQ(hub[HUB_KEYS[i]], nullptr) << HUB_KEYS[i];
  EXPECT_EQ(answer["network"]["server_resolves"], nullptr);
  EXPECT_EQ(answer["network"]["connect_ms"], nullptr);
  std::multiset<std::string> kinds;
  for (const auto& line : logs.events("agent.diagnostics_fact_unknown")) {
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(keys(line).front(), "error");
    kinds.insert(line["error"].get<std::string>());
  }
  // One line is logged for each failed read, not for each null key: six reads cover the ten null
  // hub keys, and the reach adds the seventh. FileNotFoundError is the disk, and ValueError comes
  // twice, from uptime and from the reach, hence a multiset. A TimeoutError thrown by a read is
  // logged like the others, unlike a read that outlasts its limit.
  EXPECT_EQ(kinds, (std::multiset<std::string>{"RuntimeError", "ValueError", "KeyError", "OSError", "FileNotFoundError",
                                               "TimeoutError", "ValueError"}));
  // Searches the raw lines, so the address from the exception's text would be found under whatever
  // key it was written.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("203.0.113.5"), std::string::npos) << line;
  EXPECT_EQ(logs.events("agent.diagnostics_collected").size(), 1u);
}

TEST_F(CollectorTest, AFactPastItsLimitIsNullWithoutALineAndTheAnswerDoesNotWaitForIt) {
  TroubledPlatform troubled;
  troubled.gate = gate();
  // This platform has a link state of its own, so the fixture's is copied over. Its link read is
  // not among the blocking ones and must still be answered.
  troubled.link = platform.link;
  const auto reach_gate = gate();
  // Captures the gate by value, so the blocked call owns what it waits on after the test body has
  // ended.
  options.reach = [reach_gate](std::string, int) {
    reach_gate->wait.wait();
    return Reach{true, 3, "10.9.9.9"};
  };
  options.sleep = quick();

  // Both gates are still closed when this returns, which shows that the answer does not wait for
  // the blocked reads.
  const Json answer = collect(troubled);

  for (const char* key : {"uptime_s", "system", "memory_free_bytes", "temperature_c", "clock_synchronised"}) {
    EXPECT_EQ(answer["hub"][key], nullptr) << key;
  }
  // The reach is gone, and with it its local address; the other network facts are still there.
  EXPECT_EQ(answer["network"]["server_resolves"], nullptr);
  EXPECT_EQ(answer["network"]["connect_ms"], nullptr);
  // The only interface address here is loopback and is dropped, and the connection's address was
  // lost with the reach, so an empty array is left, not null.
  EXPECT_EQ(answer["network"]["addresses"], Json::array());
  EXPECT_EQ(answer["network"]["link"], "wifi");
  EXPECT_TRUE(logs.events("agent.diagnostics_fact_unknown").empty());
}

TEST_F(CollectorTest, AStoreThatCannotBeReadFailsTheWholeCollection) {
  // A network fact still being read when the store fails: the failure waits for it, since whoever asked may
  // release the platform once the collection is over.
  class SlowLink : public halvane::test::FakePlatform {
   public:
    // The flag is set after the pause, so it is true only if the collection waited for this read
    // to end before it threw.
    halvane_agent::platform::NetworkLink network_link() const override {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      read = true;
      return FakePlatform::network_link();
    }
    // Mutable because the overridden read is const, and atomic because the read may run on a
    // different thread from the check.
    mutable std::atomic<bool> read{false};
  } slow;
  // Closed before the collection so that reading the store fails. The fixture's destructor closes
  // it again, so this test also relies on a second close being accepted.
  run(store->close());
  EXPECT_ANY_THROW(collect(slow));
  EXPECT_TRUE(slow.read);
  EXPECT_TRUE(logs.events("agent.diagnostics_collected").empty());
}

TEST_F(CollectorTest, NetworkListsEachPrivateAddressOnceUpToEightConnectionFirst) {
  options.addresses = [] {
    return std::vector<std::string>{OWN_ADDRESS, "127.0.1.1", OWN_ADDRESS, "10.0.0.5", "FD12:3456::0:1",
                                    "fe80::1",   "8.8.8.8",   "10.0.0.6",  "10.0.0.7", "10.0.0.8",
                                    "10.0.0.9",  "10.0.0.10", "10.0.0.11"};
  };
  platform.gateway = "203.0.113.1";  // a documentation address counts as private
  // No signal strength is given for a wired link, and the report shows it as null.
  platform.link = {halvane_agent::platform::NetworkLink::WIRED};
  Json network = collect()["network"];
  EXPECT_EQ(network["addresses"], Json({OWN_ADDRESS, "10.0.0.5", "fd12:3456::1", "10.0.0.6", "10.0.0.7", "10.0.0.8",
                                        "10.0.0.9", "10.0.0.10"}));
  EXPECT_EQ(network["gateway"], "203.0.113.1");
  EXPECT_EQ(network["link"], "wired");
  EXPECT_EQ(network["signal_percent"], nullptr);

  // A public gateway address is withheld as null.
  platform.gateway = "8.8.4.4";
  // A name that does not resolve is a known fact and reported as false; null is kept for a reach
  // that failed or ran out of time.
  options.reach = [](std::string, int) { return Reach{false, std::nullopt, std::nullopt}; };
  network = collect()["network"];
  EXPECT_EQ(network["gateway"], nullptr);
  EXPECT_EQ(network["server_resolves"], false);
  EXPECT_EQ(network["connect_ms"], nullptr);
}

TEST_F(CollectorTest, TheServerIsReachedAtItsHostAndThePortItsSchemeImplies) {
  struct Case {
    std::string server;
    std::string host;
    int port;
  };
  // Without a port, https gives 443 and http gives 80; a written port wins. The host is passed in
  // lower case, and an IPv6 host without its brackets.
  const std::vector<Case> cases = {
      {"https://hub.example", "hub.example", 443},
      {"http://127.0.0.1", "127.0.0.1", 80},
      {"https://HUB.Example:8443", "hub.example", 8443},
      {"http://[::1]:8080", "::1", 8080},
  };
  for (const Case& c : cases) {
    // Shared, so the callback's copies all write to the pair the test reads. A new pair for each
    // case starts as an empty host and port 0, so an answer left from the case before cannot pass.
    auto asked = std::make_shared<std::pair<std::string, int>>();
    options.reach = [asked](std::string host, int port) {
      *asked = {host, port};
      return Reach{true, 1, std::nullopt};
    };
    config.server = c.server;
    collect();
    EXPECT_EQ(*asked, std::make_pair(c.host, c.port)) << c.server;
  }
}

// A loopback socket listening, or one bound and closed again: a port on which nothing listens.
struct Listener {
  int fd = -1;
  int port = 0;
  // The port stays 0 in the zeroed address, so the kernel picks a free one at bind, and
  // getsockname reads back which.
  explicit Listener(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (listening) {
      // Nothing ever accepts: the kernel completes the handshake for connections waiting in the
      // backlog, which is enough for a connect to succeed.
      EXPECT_EQ(::listen(fd, 4), 0);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ReachServer, TimesAConnectionToAListenerAndGivesNoneForAClosedPort) {
  const Listener open(true);
  const Reach reached = reach_server("127.0.0.1", open.port);
  EXPECT_TRUE(reached.resolves);
  ASSERT_TRUE(reached.connect_ms.has_value());
  EXPECT_GE(*reached.connect_ms, 0);
  EXPECT_EQ(reached.local_address, "127.0.0.1");

  const Listener closed(false);
  // A numeric address resolves although the connection is refused, so only the time and the local
  // address are empty.
  EXPECT_EQ(reach_server("127.0.0.1", closed.port), (Reach{true, std::nullopt, std::nullopt}));
  // A name the resolver cannot take is a name that does not resolve.
  EXPECT_EQ(reach_server("h\xc3\xbc"
                         "b",
                         open.port),
            Reach{});
  EXPECT_EQ(reach_server("", open.port), Reach{});
}

}  // namespace
}  // namespace halvane_agent::diagnostics
