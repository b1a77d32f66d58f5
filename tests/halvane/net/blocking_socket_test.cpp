#include "halvane/net/blocking_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/fs/durable.h"
#include "support/hung_resolver.h"
#include "support/open_sockets.h"
#include "support/test_addresses.h"

namespace {

std::atomic<int> broken_pipe_signals{0};
void count_broken_pipe(int) { ++broken_pipe_signals; }

// A listening TCP socket on loopback (or at `at`) at a port of the system's choosing.
struct Listener {
  explicit Listener(const char* at = "127.0.0.1") {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, at, &address.sin_addr);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  halvane::fs::Descriptor fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
};

// With SIGPIPE at a handler (not ignored, as the hub has it), writing to a peer that has gone must fail as an
// error and raise no signal, neither at once nor held back and let through after the send.
TEST(BlockingSocket, APeerThatHasGoneFailsTheSendWithoutASignal) {
  Listener listener;
  halvane::net::BlockingSocket socket(5.0);
  socket.connect("127.0.0.1", listener.port);
  const int fd = socket.native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(::accept(listener.fd.get(), nullptr, nullptr));

  struct sigaction counting {};
  counting.sa_handler = count_broken_pipe;
  struct sigaction before {};
  ::sigaction(SIGPIPE, &counting, &before);
  broken_pipe_signals = 0;
  bool failed = false;
  // The first write after the peer closed may still be taken; its reset fails the ones after it.
  for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
    try {
      socket.send_all(std::string(1024, 'x'));
      ::usleep(10'000);
    } catch (const halvane::net::SocketError&) {
      failed = true;
    }
  }
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_TRUE(failed);
  EXPECT_EQ(broken_pipe_signals, 0);
}

// A wait past its deadline fails whether or not the socket is ready: a peer that keeps it readable with bytes that
// bring the step no nearer its end is cut off there too, and only a wait still inside its limit sees the bytes.
TEST(BlockingSocket, AWaitPastItsDeadlineFailsEvenWhenTheSocketIsReady) {
  Listener listener;
  halvane::net::BlockingSocket socket(5.0);
  socket.connect("127.0.0.1", listener.port);
  const halvane::fs::Descriptor peer{::accept(listener.fd.get(), nullptr, nullptr)};
  ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(socket.wait(POLLIN, now + std::chrono::seconds(5)));
  std::string failure = "(no failure)";
  try {
    socket.wait(POLLIN, now - std::chrono::milliseconds(1));
  } catch (const halvane::net::SocketError& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "it timed out");
}

// The first address drops packets: the next one gets its turn within the step limit, and the connection kept is
// the one made there, the attempt still under way closed.
TEST(BlockingSocket, ConnectsBehindAnAddressThatDropsPackets) {
  const char* working = halvane::test::CONNECTING_ADDRESSES.at(79);
  Listener listener(working);
  const auto port = static_cast<std::uint16_t>(listener.port);
  halvane::net::BlockingSocket socket(5.0);
  const int before = halvane::test::open_sockets();
  socket.connect(std::vector<halvane::net::Resolved>{{halvane::test::DROPPING_ADDRESS, port}, {working, port}});
  EXPECT_EQ(halvane::test::open_sockets(), before + 1);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  char text[INET_ADDRSTRLEN] = {};
  EXPECT_STREQ(::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), working);
  EXPECT_EQ(ntohs(peer.sin_port), port);
}

// A shutdown from another thread ends a connect whose attempts are all under way (both have started by the first
// one), long before its limit; it is repeated until the connect has ended, so that it reaches the attempts
// whenever they start.
TEST(BlockingSocket, AShutdownEndsAConnectWhileItsAttemptsRace) {
  halvane::net::BlockingSocket socket(60.0);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    while (!ended) {
      socket.shutdown();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string failure = "(connected)";
  try {
    socket.connect(std::vector<halvane::net::Resolved>{{halvane::test::DROPPING_ADDRESS, 9},
                                                       {halvane::test::SECOND_DROPPING_ADDRESS, 9}});
  } catch (const halvane::net::SocketError& error) {
    failure = error.what();
  }
  const auto taken = std::chrono::steady_clock::now() - start;
  ended = true;
  stopper.join();
  EXPECT_NE(failure, "(connected)");
  EXPECT_NE(failure, "it timed out");
  // The first shutdown that finds them under way ends the attempts, not the step limit.
  EXPECT_LT(taken, std::chrono::seconds(5));
}

// What the race reaches within a short step limit, a name's addresses as well as a list, with no attempt but the
// kept one left open: IPv4's turn comes second behind dead IPv6 routes, and a refusal, or a failure as the attempt
// starts, starts the next at once (a first address waiting out the attempt delay would reach the limit first).
TEST(BlockingSocket, TheRaceReachesTheWorkingAddressWithinTheLimit) {
  const char* working = halvane::test::CONNECTING_ADDRESSES.at(79);
  const char* refusing = halvane::test::CONNECTING_ADDRESSES.at(82);
  Listener listener(working);
  const auto port = static_cast<std::uint16_t>(listener.port);
  const halvane::net::Resolved refused{refusing, static_cast<std::uint16_t>(Listener(refusing).port)};
  std::vector<halvane::net::Resolved> behind_dead_ipv6;
  for (const char* address : halvane::test::DROPPING_IPV6_ADDRESSES) behind_dead_ipv6.push_back({address, port});
  behind_dead_ipv6.push_back({working, port});
  struct Case {
    const char* name;
    std::vector<halvane::net::Resolved> peers;
    bool by_name;
    double limit_s;
  };
  const Case cases[] = {
      {"three dead IPv6 routes before IPv4", behind_dead_ipv6, false, 0.3},
      {"a name's dead IPv6 addresses before IPv4", behind_dead_ipv6, true, 0.3},
      {"a refused first address", {refused, {working, port}}, false, 0.2},
      {"an unroutable first address, failing as it starts",
       {{halvane::test::UNROUTED_ADDRESS, port}, {working, port}},
       false,
       0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const halvane::net::ResolverStandIn stand_in([&](const std::string&, const std::string&) { return c.peers; });
    halvane::net::BlockingSocket socket(c.limit_s);
    const int before = halvane::test::open_sockets();
    std::string failure = "(connected)";
    try {
      if (c.by_name) {
        socket.connect("two.test", port);
      } else {
        socket.connect(c.peers);
      }
    } catch (const halvane::net::SocketError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, "(connected)");
    const bool connected = failure == "(connected)";
    EXPECT_EQ(halvane::test::open_sockets(), before + (connected ? 1 : 0));
    socket.close();
    if (connected) ::close(::accept(listener.fd.get(), nullptr, nullptr));
  }
}

// A name's lookup and its race share the one step limit: a lookup that takes most of it leaves the race too little
// to wait out the dropping first address, where a limit of its own would have reached the working one.
TEST(BlockingSocket, ALookupAndItsRaceShareOneStepLimit) {
  const char* working = halvane::test::CONNECTING_ADDRESSES.at(79);
  Listener listener(working);
  const auto port = static_cast<std::uint16_t>(listener.port);
  const halvane::net::ResolverStandIn slow([&](const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    return std::vector<halvane::net::Resolved>{{halvane::test::DROPPING_ADDRESS, port}, {working, port}};
  });
  halvane::net::BlockingSocket socket(0.5);
  std::string failure = "(connected)";
  try {
    socket.connect("slow.test", port);
  } catch (const halvane::net::SocketError& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "it timed out");
}

// A name's families are asked apart for the blocking race too: one whose question is dropped holds no connection to
// the other's addresses, and a family that answers after the race has started joins it; each well inside the 5 s
// step limit that a lookup waiting for the dropped family would reach.
TEST(BlockingSocket, ANameConnectsByTheFamilyThatAnswers) {
  Listener listener;
  const auto port = static_cast<std::uint16_t>(listener.port);
  const halvane::fs::Descriptor listening_v6{::socket(AF_INET6, SOCK_STREAM, 0)};
  sockaddr_in6 loopback_v6{};
  loopback_v6.sin6_family = AF_INET6;
  loopback_v6.sin6_addr = in6addr_loopback;
  loopback_v6.sin6_port = htons(port);
  ASSERT_EQ(::bind(listening_v6.get(), reinterpret_cast<sockaddr*>(&loopback_v6), sizeof loopback_v6), 0);
  ASSERT_EQ(::listen(listening_v6.get(), 8), 0);
  using Answer = halvane::test::FamilyAnswers::Answer;
  const Answer dropped{.addresses = {}, .after_s = 0, .dropped = true};
  struct Case {
    const char* name;
    Answer v6;
    Answer v4;
    int reached_family;
  };
  const Case cases[] = {
      {"the AAAA question dropped", dropped, {{"127.0.0.1"}}, AF_INET},
      {"the A question dropped where IPv6 works", {{"::1"}}, dropped, AF_INET6},
      {"IPv6 within the resolution delay of IPv4", {{"::1"}, 0.02}, {{"127.0.0.1"}}, AF_INET6},
      {"IPv6 joining the race behind a dropping IPv4 address",
       {{"::1"}, 0.1},
       {{halvane::test::DROPPING_ADDRESS}},
       AF_INET6},
  };
  // A name of its own for each case: a lookup of the case before may still be ending, and a caller of its name
  // would join it.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = "both" + std::to_string(index++) + ".test";
    const halvane::test::FamilyAnswers resolver(c.v6, c.v4);
    const auto start = std::chrono::steady_clock::now();
    halvane::net::BlockingSocket socket(5.0);
    std::string failure = "(connected)";
    try {
      socket.connect(host, port);
    } catch (const halvane::net::SocketError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, "(connected)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (failure == "(connected)") {
      ASSERT_EQ(::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
      EXPECT_EQ(peer.ss_family, c.reached_family);
    }
  }
}

}  // namespace

// The lookup of a name is one of the connection's steps: a resolver that never answers fails the connect at the step
// limit, as a silent peer does, not seconds after it (the bound leaves a loaded machine ample room).
TEST(BlockingSocket, ALookupTheResolverNeverAnswersEndsAtTheStepLimit) {
  halvane::test::HungResolver resolver(halvane::test::LOOKUP_ADDRESSES.at(83));
  const auto start = std::chrono::steady_clock::now();
  auto outcome = std::async(std::launch::async, [] {
    halvane::net::BlockingSocket socket(0.2);
    try {
      socket.connect("hang-step.test", 80);
      return std::string("connected");
    } catch (const halvane::net::SocketError& error) {
      return std::string(error.what());
    }
  });
  if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the lookup held the connect past its step";
    resolver.release();
  }
  EXPECT_EQ(outcome.get(), "it timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}
