// The Windows forms of the socket steps, run under wine (or on Windows) by the Windows checks' program, on
// loopback only. Built for Windows only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/net/blocking_socket.h"
#include "halvane/net/interfaces.h"
#include "halvane/net/lookup.h"
#include "halvane/net/mdns_socket.h"
#include "halvane/net/sockets.h"

namespace {

using halvane::net::Socket;

using halvane::net::Rebind;

// A listening TCP socket on 127.0.0.1 at a port of the system's choosing, bound exclusively when asked.
struct Listener {
  explicit Listener(std::optional<Rebind> exclusive = std::nullopt) {
    if (exclusive) {
      EXPECT_TRUE(halvane::net::bind_exclusively(socket.get(), *exclusive));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(socket.get(), 1), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  Socket socket = halvane::net::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, false);
  int port = 0;
};

BOOL option_of(const Socket& socket, int option) {
  BOOL set = FALSE;
  int length = sizeof set;
  EXPECT_EQ(::getsockopt(socket.get(), SOL_SOCKET, option, reinterpret_cast<char*>(&set), &length), 0);
  return set;
}

// Windows lets a socket that asks to reuse an address bind beside one that did not ask to be alone on it, so a
// listener that rebinds past lingering connections asks for no reuse here either.
TEST(WindowsSockets, AnExclusivelyBoundPortTakesNoSecondSocket) {
  for (const Rebind rebind : {Rebind::no, Rebind::while_lingering}) {
    SCOPED_TRACE(rebind == Rebind::no ? "no rebinding" : "rebinding while connections linger");
    Listener listener(rebind);
    Socket second = halvane::net::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, false);
    const BOOL reuse = TRUE;
    ASSERT_EQ(
        ::setsockopt(second.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(listener.port));
    EXPECT_NE(::bind(second.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Wine on Linux refuses that bind whether or not the first socket asked, as Linux does beside a listener: the
    // options themselves show that it did.
    EXPECT_TRUE(option_of(listener.socket, SO_EXCLUSIVEADDRUSE));
    EXPECT_FALSE(option_of(listener.socket, SO_REUSEADDR));
  }
}

TEST(WindowsSockets, ABlockingConnectionCarriesBytesBothWays) {
  Listener listener;
  halvane::net::BlockingSocket client(5.0);
  client.connect("127.0.0.1", listener.port);
  EXPECT_EQ(client.local_address(), "127.0.0.1");
  Socket server(::accept(listener.socket.get(), nullptr, nullptr));
  ASSERT_TRUE(server.valid());

  client.send_all("hello");
  char got[16] = {};
  EXPECT_EQ(::recv(server.get(), got, sizeof got, 0), 5);
  EXPECT_EQ(halvane::net::send_quietly(server.get(), "back", 4), 4);
  std::size_t taken = 0;
  while (taken < 4) taken += client.receive_some(got + taken, 4 - taken);
  EXPECT_EQ(std::string(got, 4), "back");

  EXPECT_FALSE(halvane::net::readable_now(server.get()));
  client.close();
  EXPECT_TRUE(halvane::net::readable_now(server.get()));
}

TEST(WindowsSockets, ARefusedConnectionAndATimeLimitFailInWords) {
  int port = 0;
  {
    Listener closed;
    port = closed.port;
  }
  halvane::net::BlockingSocket refused(5.0);
  try {
    refused.connect("127.0.0.1", port);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const halvane::net::SocketError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
  }

  Listener quiet;
  halvane::net::BlockingSocket waiting(0.2);
  waiting.connect("127.0.0.1", quiet.port);
  char byte = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(waiting.receive_some(&byte, 1), halvane::net::SocketError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// WSAPoll as Windows before 10 version 2004 has it, put in the place of the system's for the checks' program: a
// connection that failed is never reported, and a wait with nothing else to report runs its whole time.
decltype(&::WSAPoll) system_poll = nullptr;

int WSAAPI poll_blind_to_failed_connections(WSAPOLLFD* entries, ULONG count, INT timeout_ms) {
  const int ready = system_poll(entries, count, timeout_ms);
  if (ready <= 0) return ready;
  int reported = 0;
  for (ULONG i = 0; i < count; ++i) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    const bool connected = ::getpeername(entries[i].fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    if (!connected && (entries[i].events & POLLOUT) != 0) entries[i].revents = 0;
    if (entries[i].revents != 0) ++reported;
  }
  if (reported == 0 && timeout_ms > 0) ::Sleep(static_cast<DWORD>(timeout_ms));
  return reported;
}

}  // namespace

// The program's entry for WSAPoll in its import table, through which every call of it goes.
extern "C" decltype(&::WSAPoll) __imp_WSAPoll;

namespace {

// Puts `poll` in the import table's entry for WSAPoll for the object's life.
class PollInPlace {
 public:
  explicit PollInPlace(decltype(&::WSAPoll) poll) {
    DWORD before = 0;
    EXPECT_NE(::VirtualProtect(&__imp_WSAPoll, sizeof __imp_WSAPoll, PAGE_READWRITE, &before), 0);
    system_poll = __imp_WSAPoll;
    __imp_WSAPoll = poll;
  }
  ~PollInPlace() { __imp_WSAPoll = system_poll; }
  PollInPlace(const PollInPlace&) = delete;
  PollInPlace& operator=(const PollInPlace&) = delete;
};

// A refused address is learnt of from the socket itself, not from the poll, which older Windows 10 never tells:
// the race fails with the refusal at once rather than at its limit.
TEST(WindowsSockets, ARefusedConnectionFailsAtOnceWherePollNeverReportsIt) {
  int port = 0;
  {
    Listener closed;
    port = closed.port;
  }
  const PollInPlace blind(poll_blind_to_failed_connections);
  halvane::net::BlockingSocket refused(5.0);
  const auto started = std::chrono::steady_clock::now();
  try {
    refused.connect("127.0.0.1", port);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const halvane::net::SocketError& error) {
    EXPECT_EQ(std::string(error.what()), halvane::net::socket_error_text(WSAECONNREFUSED));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(WindowsSockets, ShutdownFromAnotherThreadWakesABlockedReceive) {
  Listener listener;
  halvane::net::BlockingSocket client(10.0);
  client.connect("127.0.0.1", listener.port);
  Socket server(::accept(listener.socket.get(), nullptr, nullptr));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.shutdown();
  });
  char byte = 0;
  const auto started = std::chrono::steady_clock::now();
  try {
    EXPECT_EQ(client.receive_some(&byte, 1), 0U);
  } catch (const halvane::net::SocketError&) {
    // Windows may fail the receive rather than end it; either way it returns.
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(WindowsSockets, TheResolverAndTheHostName) {
  const auto found = halvane::net::resolve_tcp("127.0.0.1", "8009");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].address, "127.0.0.1");
  EXPECT_EQ(found[0].port, 8009);
  EXPECT_FALSE(halvane::net::host_name().empty());
  EXPECT_THROW(halvane::net::resolve_tcp("not a name", "80"), halvane::net::ResolveError);
  // A speaker's name, looked up off the loop as a connection of the loop asks it.
  halvane::async::Loop loop;
  const auto named = halvane::async::run_until_complete(loop, halvane::net::tcp_endpoints("localhost", 8009, 10.0));
  auto endpoints = named.endpoints;
  const auto late = halvane::net::TcpAddresses::usable(halvane::async::run_until_complete(loop, named.late.wait()));
  endpoints.insert(endpoints.end(), late.begin(), late.end());
  const bool loopback = std::any_of(endpoints.begin(), endpoints.end(), [](const auto& endpoint) {
    return endpoint.address().to_string() == "127.0.0.1" && endpoint.port() == 8009;
  });
  EXPECT_TRUE(loopback);
}

TEST(WindowsInterfaces, TheListHasLoopback) {
  const auto interfaces = halvane::net::ipv4_interfaces();
  const bool loopback = std::any_of(interfaces.begin(), interfaces.end(), [](const auto& entry) {
    return entry.loopback && entry.address.text() == "127.0.0.1";
  });
  EXPECT_TRUE(loopback);
}

TEST(WindowsMdnsSocket, TwoListenersShareTheMdnsPort) {
  halvane::async::Loop loop;
  boost::asio::ip::udp::socket first(loop);
  boost::asio::ip::udp::socket second(loop);
  const std::vector<boost::asio::ip::address_v4> on{boost::asio::ip::make_address_v4("127.0.0.1")};
  halvane::net::mdns::open_shared(first, on);
  halvane::net::mdns::open_shared(second, on);
  EXPECT_EQ(first.local_endpoint().port(), second.local_endpoint().port());
}

}  // namespace
