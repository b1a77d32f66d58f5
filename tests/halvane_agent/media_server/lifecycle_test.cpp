// The media server with its HTTP side running: the URLs it issues and that they are answered, when it starts,
// what a taken port, an IPv6 or an IPv4-mapped address gives, stopping and starting again with the names kept, and
// the scheduling class and weight its threads serve at.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/audio/sounds.h"
#include "halvane_agent/media_server.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/test_addresses.h"

namespace {

using halvane::test::OWN_ADDRESS;
using halvane::test::RECORD_ADDRESSES;

namespace media = halvane_agent::media_server;
using Speakers = std::vector<std::optional<std::string>>;
using media::MediaServer;
using media::MediaUnavailableError;

struct Url {
  std::string host;  // bare, also for IPv6
  std::uint16_t port = 0;
  std::string target;
  std::string name;
};

// Splits a media URL, insisting on its one form: http://host:port/m/<64 lower-case hex>.mp3 and nothing more.
Url split(const std::string& url) {
  Url parts;
  const std::string scheme = "http://";
  EXPECT_EQ(url.rfind(scheme, 0), 0u) << url;
  std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  parts.target = rest.substr(slash);
  const auto colon = authority.rfind(':');
  parts.host = authority.substr(0, colon);
  if (!parts.host.empty() && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
  parts.port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  EXPECT_EQ(parts.target.size(), 3u + 64 + 4) << url;
  EXPECT_EQ(parts.target.rfind("/m/", 0), 0u) << url;
  EXPECT_EQ(parts.target.substr(parts.target.size() - 4), ".mp3") << url;
  parts.name = parts.target.substr(3, 64);
  EXPECT_EQ(parts.name.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  return parts;
}

sockaddr_storage socket_address(const std::string& host, std::uint16_t port, socklen_t& length) {
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof(v4);
  } else {
    ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof(v6);
  }
  return address;
}

// One HTTP/1.0 GET over a plain socket; the whole answer as received until the server closes, or "" when
// nothing accepts the connection.
std::string lifecycle_get(const std::string& host, std::uint16_t port, const std::string& target) {
  socklen_t length = 0;
  const auto address = socket_address(host, port, length);
  const int socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string answer;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: media\r\n\r\n";
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got = 0;
      while ((got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(socket);
  return answer;
}

// Whether the answer is a 200 carrying exactly `body`.
::testing::AssertionResult served(const std::string& answer, const std::string& body) {
  const auto head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.0 200 ", 0) != 0 || head_end == std::string::npos || answer.substr(head_end + 4) != body) {
    return ::testing::AssertionFailure() << "answer: " << answer.substr(0, 200);
  }
  return ::testing::AssertionSuccess();
}

class MediaLifecycleTest : public ::testing::Test {
 protected:
  // A sound kept as the cache keeps it; its digest.
  std::string keep(const std::string& content) {
    const std::string sha256 = halvane::hash::sha256_hex(content);
    std::ofstream(path_of(sha256), std::ios::binary) << content;
    return sha256;
  }
  std::filesystem::path path_of(const std::string& sha256) const { return dir_.path() / (sha256 + ".mp3"); }

  // No log line may carry a served name.
  void expect_no_name_logged(const std::string& name) {
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(name), std::string::npos) << line;
  }

  halvane::test::TempDir dir_;
  halvane::test::LogCapture logs_;
};

TEST_F(MediaLifecycleTest, UrlIsOfItsOneFormAndServesTheCheckedFileUnderAKeyedName) {
  const std::string first = "ID3 first sound";
  const std::string sha256 = keep(first);
  const std::string other = keep("ID3 second sound");
  MediaServer server(0, "127.0.0.1");

  const std::string url = server.url_for(sha256, path_of(sha256), {RECORD_ADDRESSES.at(7)});
  const Url parts = split(url);
  EXPECT_EQ(parts.host, "127.0.0.1");
  EXPECT_NE(parts.port, 0);
  EXPECT_NE(parts.name, sha256);
  EXPECT_TRUE(served(lifecycle_get(parts.host, parts.port, parts.target), first));

  EXPECT_EQ(server.url_for(sha256, path_of(sha256), {}), url);
  const std::string other_url = server.url_for(other, path_of(other), {});
  EXPECT_NE(split(other_url).name, parts.name);
  EXPECT_EQ(other_url.substr(0, other_url.size() - 72), url.substr(0, url.size() - 72));

  const auto record = server.published(parts.name);
  ASSERT_TRUE(record);
  struct stat status {};
  ASSERT_EQ(::stat(path_of(sha256).c_str(), &status), 0);
  EXPECT_EQ(*record, (media::Published{path_of(sha256), static_cast<std::int64_t>(first.size()),
                                       status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec}));
  EXPECT_FALSE(server.published(sha256));
  EXPECT_FALSE(server.published(std::string(64, 'a')));
  EXPECT_EQ(lifecycle_get(parts.host, parts.port, "/m/" + std::string(64, 'a') + ".mp3").rfind("HTTP/1.0 404 ", 0), 0u);

  // Touched after its URL was issued: asking again records the file as it now is, under the same name.
  const auto touched = std::filesystem::last_write_time(path_of(sha256)) - std::chrono::hours(1);
  std::filesystem::last_write_time(path_of(sha256), touched);
  EXPECT_EQ(server.url_for(sha256, path_of(sha256), {}), url);
  ASSERT_TRUE(server.published(parts.name));
  EXPECT_NE(server.published(parts.name)->mtime_ns, record->mtime_ns);

  // Another server object (another run of the hub) has its own key, so its own names.
  MediaServer next_run(0, "127.0.0.1");
  EXPECT_NE(split(next_run.url_for(sha256, path_of(sha256), {})).name, parts.name);
  EXPECT_FALSE(next_run.published(parts.name));

  const auto started = logs_.events("agent.media_server_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["level"], "info");
  EXPECT_EQ(started[0]["address"], "127.0.0.1");
  EXPECT_EQ(started[0]["port"], parts.port);
  expect_no_name_logged(parts.name);
}

TEST_F(MediaLifecycleTest, WithoutAPublishAddressTheFirstCallWithARoutableSpeakerStartsIt) {
  const std::string sha256 = keep("ID3 a sound");
  MediaServer server(0, std::nullopt);
  EXPECT_THROW(server.url_for(sha256, path_of(sha256), {std::nullopt, "", "speaker.local"}), MediaUnavailableError);

  const Url parts = split(server.url_for(sha256, path_of(sha256), {"speaker.local", "127.0.0.9"}));
  EXPECT_EQ(parts.host, "127.0.0.1");
  EXPECT_TRUE(served(lifecycle_get(parts.host, parts.port, parts.target), "ID3 a sound"));
  // Once running, later speakers are not consulted.
  EXPECT_EQ(split(server.url_for(sha256, path_of(sha256), {std::nullopt})).port, parts.port);
  EXPECT_EQ(logs_.events("agent.media_server_started").size(), 1u);
}

TEST_F(MediaLifecycleTest, FirstCallsAtOnceStartOneServer) {
  const std::string sha256 = keep("ID3 asked twice at once");
  MediaServer server(0, "127.0.0.1");
  std::vector<std::string> urls(4);
  std::vector<std::thread> callers;
  for (auto& url : urls) callers.emplace_back([&] { url = server.url_for(sha256, path_of(sha256), {}); });
  for (auto& caller : callers) caller.join();
  for (const auto& url : urls) EXPECT_EQ(url, urls[0]);
  EXPECT_EQ(logs_.events("agent.media_server_started").size(), 1u);
}

TEST_F(MediaLifecycleTest, TakenPortIsReportedAndTriedAgainAtTheNextCall) {
  const std::string sha256 = keep("ID3 waiting for its port");
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  auto address = socket_address("127.0.0.1", 0, length);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);

  MediaServer server(port, "127.0.0.1");
  try {
    server.url_for(sha256, path_of(sha256), {});
    ADD_FAILURE() << "the taken port was not reported";
  } catch (const MediaUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()),
              "the media server could not listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  }
  ::close(blocker);

  const Url parts = split(server.url_for(sha256, path_of(sha256), {}));
  EXPECT_EQ(parts.port, port);
  EXPECT_TRUE(served(lifecycle_get(parts.host, parts.port, parts.target), "ID3 waiting for its port"));
}

TEST_F(MediaLifecycleTest, Ipv6AddressIsBracketedInTheUrlOnly) {
  const std::string sha256 = keep("ID3 over IPv6");
  MediaServer server(0, "::1");
  const std::string url = server.url_for(sha256, path_of(sha256), {});
  EXPECT_EQ(url.rfind("http://[::1]:", 0), 0u) << url;
  const Url parts = split(url);
  EXPECT_TRUE(served(lifecycle_get("::1", parts.port, parts.target), "ID3 over IPv6"));
  const auto started = logs_.events("agent.media_server_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["address"], "::1");
}

// Whether 198.18.0.1 is on this machine, as it is only inside the test run's own network namespace.
bool lifecycle_in_test_namespace() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const auto local = socket_address(OWN_ADDRESS, 0, length);
  const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&local), length) == 0;
  ::close(probe);
  return bound;
}

TEST_F(MediaLifecycleTest, Ipv4MappedAddressIsServedWhereItsIpv4PeersArriveAndKeepsItsUrl) {
  const std::string sha256 = keep("ID3 over a mapped address");
  std::vector<std::string> mapped = {"127.0.0.1"};
  if (lifecycle_in_test_namespace()) mapped.push_back(OWN_ADDRESS);
  for (const auto& v4 : mapped) {
    SCOPED_TRACE(v4);
    MediaServer server(0, "::ffff:" + v4);
    const std::string url = server.url_for(sha256, path_of(sha256), {});
    EXPECT_EQ(url.rfind("http://[::ffff:" + v4 + "]:", 0), 0u) << url;
    const Url parts = split(url);
    // A speaker given the URL connects to the IPv4 address, whichever form its own stack uses.
    EXPECT_TRUE(served(lifecycle_get(v4, parts.port, parts.target), "ID3 over a mapped address"));
    EXPECT_TRUE(served(lifecycle_get(parts.host, parts.port, parts.target), "ID3 over a mapped address"));
  }
}

TEST_F(MediaLifecycleTest, StopIsIdempotentAndTheNextUrlStartsAgainWithTheOldNamesServed) {
  const std::string sha256 = keep("ID3 before the stop");
  const std::string later = keep("ID3 after the stop");
  MediaServer server(0, "127.0.0.1");
  server.stop();  // never started: nothing to do
  const Url before = split(server.url_for(sha256, path_of(sha256), {}));

  server.stop();
  server.stop();
  EXPECT_EQ(lifecycle_get(before.host, before.port, before.target), "");
  ASSERT_TRUE(server.published(before.name));  // the table outlives the stop

  const Url after = split(server.url_for(later, path_of(later), {}));
  EXPECT_TRUE(served(lifecycle_get(after.host, after.port, before.target), "ID3 before the stop"));
  EXPECT_TRUE(served(lifecycle_get(after.host, after.port, after.target), "ID3 after the stop"));
  EXPECT_EQ(logs_.events("agent.media_server_started").size(), 2u);
}

#if defined(__linux__)
// The scheduling class of every thread of this process named `name`, by thread id.
std::map<pid_t, int> classes_of_threads(const std::string& name) {
  std::map<pid_t, int> classes;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return classes;
  while (const dirent* task = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task->d_name));
    if (tid <= 0) continue;
    std::string comm;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), comm);
    if (comm == name) classes[tid] = ::sched_getscheduler(tid);
  }
  ::closedir(tasks);
  return classes;
}

// What a thread of this process may do that an unprivileged user's may not: set a lower nice value than it has.
// Dropped from the calling thread (and the threads it starts), so that a test run as root sees what the hub meets
// as an ordinary user, where a thread started by a worker keeps the worker's weight for good.
bool drop_nice_privilege() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  static_assert(CAP_SYS_NICE < 32);  // in the first of the two sets
  const std::uint32_t bit = 1u << CAP_SYS_NICE;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Speakers are served at the process's weight and in the ordinary class, on every processor it may use, though a
// worker asks for the first URL. Checked in a process of its own, without the privilege to lower a nice value,
// whose workers are made after it is dropped.
TEST_F(MediaLifecycleTest, ServesAtTheProcesssWeightThoughStartedByAWorkerWithoutPrivilege) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!drop_nice_privilege()) std::_Exit(2);
        const std::string sha256 = keep("ID3 fetched by a speaker");
        MediaServer server(0, "127.0.0.1");
        // As a play asks for its URL: on a worker of the shared pool.
        int asking_class = -1;
        int asking_nice = 0;
        halvane::async::Loop io;
        const std::string url = halvane::async::run_until_complete(io, halvane::async::offload([&] {
          asking_class = ::sched_getscheduler(0);
          asking_nice = ::getpriority(PRIO_PROCESS, 0);
          return server.url_for(sha256, path_of(sha256), {});
        }));
        const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
        if (asking_class != SCHED_BATCH || (process_nice < 19 && asking_nice <= process_nice)) std::_Exit(3);
        const Url parts = split(url);

        // A speaker's request still arriving holds its connection thread while the threads are read.
        socklen_t length = 0;
        const auto address = socket_address(parts.host, parts.port, length);
        const int speaker = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(speaker, reinterpret_cast<const sockaddr*>(&address), length) != 0) std::_Exit(4);
        const std::string begun = "GET " + parts.target;
        if (::send(speaker, begun.data(), begun.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(begun.size())) {
          std::_Exit(4);
        }
        if (!halvane::test::eventually([] { return classes_of_threads("media-server").size() == 2; })) std::_Exit(5);
        cpu_set_t everywhere;
        if (::sched_getaffinity(::getpid(), sizeof everywhere, &everywhere) != 0) std::_Exit(6);
        for (const auto& [tid, scheduled] : classes_of_threads("media-server")) {
          if (scheduled != SCHED_OTHER) std::_Exit(7);
          if (::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) != process_nice) std::_Exit(8);
          cpu_set_t allowed;
          if (::sched_getaffinity(tid, sizeof allowed, &allowed) != 0 || !CPU_EQUAL(&allowed, &everywhere)) {
            std::_Exit(9);
          }
        }
        ::close(speaker);
        if (!served(lifecycle_get(parts.host, parts.port, parts.target), "ID3 fetched by a speaker")) std::_Exit(10);
        std::_Exit(::testing::Test::HasFailure() ? 11 : 0);
      },
      testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
