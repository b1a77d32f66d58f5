// The Cast channel's own clocks: opening (connecting and the TLS handshake) ends by its limit however a device
// spends it, and a wait for the device that passes its limit ends the connection, while bytes that make no message
// keep arriving.
#include "halvane/delivery/cast/channel.h"

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/delivery/cast/message.h"
#include "halvane/net/lookup.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/limit_at_step.h"
#include "support/shared_processor.h"
#include "support/sound_server.h"
#include "support/test_addresses.h"
#include "support/tls_flood.h"

namespace halvane::delivery::cast {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Endpoint device_at(std::uint16_t port) {
  return Endpoint{.address = "127.0.0.1",
                  .port = port,
                  .uuid = *time::Uuid::parse("0b8b2f6a-0000-4000-8000-000000000002"),
                  .model_name = std::nullopt,
                  .friendly_name = "Hall"};
}

std::uint16_t port_of(const test::SoundServer& server) {
  const std::string url = server.url("");
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Each device holds the connection well past the limit and its margin; opening runs on a processor shared with a
// busy thread, while the devices keep theirs, and so their pace: a flood then never leaves a read waiting, which the
// stream's expiry alone never ends.
TEST(CastChannel, OpeningEndsByItsLimitWhetherTheDeviceFloodsTricklesOrStaysSilent) {
  constexpr double LIMIT_S = 1.0;
  constexpr double MARGIN_S = 4.0;
  constexpr double FOR_S = 12.0;
  const test::Place place{.reads_request = false};
  struct Case {
    const char* name;
    std::unique_ptr<test::SoundServer> device;
  };
  std::vector<Case> cases;
  cases.push_back({"hello requests without end", std::make_unique<test::SoundServer>(
                                                      test::flooding_hello_requests(FOR_S), place)});
  cases.push_back({"a record a byte at a time", std::make_unique<test::SoundServer>(
                                                    test::trickled_tls_record(FOR_S), place)});
  cases.push_back({"silent", std::make_unique<test::SoundServer>(test::Stream{"", "", FOR_S, FOR_S}, place)});
  test::SharedProcessor shared;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.connect_s = LIMIT_S;
    const auto started = Clock::now();
    try {
      test::run_async(Channel::open(device_at(port_of(*c.device)), limits));
      ADD_FAILURE() << "opened";
    } catch (const CastError& error) {
      EXPECT_EQ(error.kind(), "TimeoutError") << error.what();
    }
    const double elapsed_s = seconds_since(started);
    EXPECT_GE(elapsed_s, LIMIT_S - 0.05);
    EXPECT_LT(elapsed_s, LIMIT_S + MARGIN_S);
  }
}

// A limit that passes just as connecting or the TLS handshake has succeeded, before opening goes on (forced through
// the closers' seam), fails opening by time, and nothing is sent on the connection it closed.
TEST(CastChannel, ALimitThatPassesAtTheEndOfAStepThatSucceededFailsOpeningByTime) {
  using http::wire::Step;
  const std::pair<const char*, Step> rows[] = {{"connecting", Step::connect}, {"the TLS handshake", Step::handshake}};
  for (const auto& [name, step] : rows) {
    SCOPED_TRACE(name);
    // The device reads until the connection ends.
    const auto reads = [](test::TlsDevice::Stream& stream) -> async::Awaitable<void> {
      std::array<char, 256> bytes{};
      for (;;) {
        auto [ec, read] = co_await stream.async_read_some(asio::buffer(bytes), async::as_tuple_awaitable);
        (void)read;
        if (ec) co_return;
      }
    };
    test::run_async([&]() -> async::Awaitable<void> {
      test::TlsDevice device(co_await asio::this_coro::executor, reads);
      test::LimitAtStep limit(step);
      try {
        co_await Channel::open(device_at(device.port()), Limits{});
        ADD_FAILURE() << "opened";
      } catch (const CastError& error) {
        EXPECT_EQ(std::string(error.kind()) + ": " + error.what(), "TimeoutError: timed out");
      }
      EXPECT_TRUE(limit.fired());
      EXPECT_TRUE(limit.steps_on_closed().empty());
      co_await device.close();
    });
  }
}

// What a device of the test does once its TLS connection is up. It never reads.
enum class Keeps {
  trickling,               // a message that never ends: the head of a large frame, then its bytes one at a time
  trickling_after_status,  // the same, once it has said that its media receiver runs
  pinging,                 // pings without pause, each asking an answer it never takes, into a small buffer
};

// A device that keeps bytes coming as told. `ended` is set once a
// write fails: the connection is gone at our end.
class Device {
 public:
  Device(const async::Executor& executor, Keeps keeps)
      : keeps_(keeps),
        device_(
            executor, [this](test::TlsDevice::Stream& stream) { return serve(stream); },
            keeps == Keeps::pinging ? 4096 : 0) {}

  std::uint16_t port() const { return device_.port(); }

  async::Awaitable<void> close() { co_await device_.close(); }

  async::Event ended;

 private:
  static std::string message(std::string_view name_space, std::string payload) {
    return frame(CastMessage{"receiver-0", "sender-0", std::string(name_space), std::move(payload)});
  }

  async::Awaitable<void> serve(test::TlsDevice::Stream& stream) {
    std::string bytes;
    std::string next = keeps_ == Keeps::pinging ? "" : "x";
    if (keeps_ == Keeps::trickling_after_status) {
      bytes = message(NS_RECEIVER, R"({"type":"RECEIVER_STATUS","requestId":0,"status":{"applications":[)"
                                   R"({"appId":"CC1AD845","sessionId":"s-1","transportId":"web-1"}]}})");
    }
    if (keeps_ == Keeps::pinging) {
      while (next.size() < 64 * 1024) next += message(NS_HEARTBEAT, R"({"type":"PING"})");
      bytes = next;
    } else {
      bytes += std::string("\x00\x00\xff\x00", 4);
    }
    for (;;) {
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), async::as_tuple_awaitable);
      (void)written;
      if (ec) break;
      if (keeps_ != Keeps::pinging) co_await async::sleep(0.02);
      bytes = next;
    }
    ended.set();
  }

  Keeps keeps_;
  test::TlsDevice device_;
};

// Each wait has the connect limit, or its own; the device keeps bytes coming that make no message.
TEST(CastChannel, AWaitForTheDeviceThatPassesItsLimitEndsTheConnection) {
  struct Case {
    const char* name;
    Keeps keeps;
    double limit_s;
    std::function<async::Awaitable<void>(Channel&)> wait;
  };
  const Case cases[] = {
      {"the first status", Keeps::trickling, 0.3, [](Channel& channel) { return channel.wait_ready(0.3); }},
      {"an answer (the media status a stop asks first)", Keeps::trickling_after_status, 0.5,
       [](Channel& channel) -> async::Awaitable<void> {
         co_await channel.wait_ready(2.0);
         co_await channel.stop_media();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_async([&]() -> async::Awaitable<void> {
      Device device(co_await asio::this_coro::executor, c.keeps);
      Limits limits;
      limits.connect_s = c.limit_s;
      std::shared_ptr<Channel> channel = co_await Channel::open(device_at(device.port()), limits);
      const auto started = Clock::now();
      try {
        co_await c.wait(*channel);
        ADD_FAILURE() << "no time-out";
      } catch (const CastError& error) {
        EXPECT_EQ(error.kind(), "TimeoutError") << error.what();
      }
      EXPECT_GE(seconds_since(started), c.limit_s - 0.05);
      // The channel is still held, and its socket already closed.
      EXPECT_TRUE(co_await device.ended.wait_for(1.0));
      channel.reset();
      co_await device.close();
    });
  }
}

// A device that, once the handshake is done, sends key updates without pause (records that carry no data, which the
// channel's TLS layer takes for itself): no read of the channel's ever completes and none is left waiting, and the
// wait for the first status still ends by its limit, with the connection. (Session tickets, the other such record,
// are the exchanges' tests' case: this peer sends them only once it has read a request, which a Cast device never
// gets.)
TEST(CastChannel, AWaitForTheDeviceEndsByItsLimitWhileTheDeviceSendsRecordsWithoutData) {
  test::TlsFloodPeer device({.records = test::TlsRecords::key_updates, .reads_request = false, .for_s = 15});
  test::run_async([&]() -> async::Awaitable<void> {
    Limits limits;
    limits.connect_s = 0.5;
    std::shared_ptr<Channel> channel =
        co_await Channel::open(device_at(static_cast<std::uint16_t>(device.port())), limits);
    const auto started = Clock::now();
    try {
      co_await channel->wait_ready(0.5);
      ADD_FAILURE() << "no time-out";
    } catch (const CastError& error) {
      EXPECT_EQ(error.kind(), "TimeoutError") << error.what();
    }
    EXPECT_GE(seconds_since(started), 0.45);
    EXPECT_LT(seconds_since(started), 2.5);
    // The channel is still held, and its connection already ended.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (device.clients_gone() == 0 && Clock::now() < until) co_await async::sleep(0.05);
    EXPECT_EQ(device.clients_gone(), 1);
    channel.reset();
  });
}

// Processor time this process has used, in seconds.
double processor_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Whether `ended` is set before the process has spent `work_s` of processor time, and before it has stood still
// (used under a hundredth of its time) for `still_s`. For work bounded by what it costs rather than by the clock: on a
// processor shared with others it takes many times its time alone, while work that waits for good does nothing.
async::Awaitable<bool> ends_while_working(async::Event& ended, double work_s, double still_s) {
  const double began = processor_seconds();
  double last = began;
  auto moved = Clock::now();
  while (!ended.is_set()) {
    co_await async::sleep(0.1);
    const double now = processor_seconds();
    if (now - began > work_s) co_return false;
    if (now - last > 0.01 * still_s) {
      last = now;
      moved = Clock::now();
    } else if (seconds_since(moved) > still_s) {
      co_return false;
    }
  }
  co_return true;
}

// A device that sends pings without pause and never reads their answers: once our writes can go no further, the
// one under way has the connect limit, and the connection ends with it (the heartbeat, whose next ping waits behind
// that write, would never tell). The system holds some megabytes of answers first, which takes seconds of
// processor time to write; once nothing more goes, the write's limit ends the connection in half a second.
TEST(CastChannel, AWriteTheDeviceNeverTakesEndsTheConnection) {
  test::run_async([&]() -> async::Awaitable<void> {
    Device device(co_await asio::this_coro::executor, Keeps::pinging);
    Limits limits;
    limits.connect_s = 0.5;
    std::shared_ptr<Channel> channel = co_await Channel::open(device_at(device.port()), limits);
    EXPECT_TRUE(co_await ends_while_working(device.ended, 60.0, 10.0));
    channel.reset();
    co_await device.close();
  });
}

// A device named by a name whose first address drops packets (a dead route in front of the working one): the
// second address gets its turn well within the connect limit, and the device is reached and heard there.
TEST(CastChannel, OpeningReachesTheDeviceBehindAnAddressThatDropsPackets) {
  const char* device_address = test::CONNECTING_ADDRESSES.at(80);
  test::CastPeer device("cast_receiver.js", device_address, test::Json::object());
  const auto port = static_cast<std::uint16_t>(device.port());
  const net::ResolverStandIn resolver([device_address, port](const std::string& host, const std::string&) {
    EXPECT_EQ(host, "two.test");
    return std::vector<net::Resolved>{{test::DROPPING_ADDRESS, port}, {device_address, port}};
  });
  Endpoint named = device_at(port);
  named.address = "two.test";
  Limits limits;
  limits.connect_s = 5.0;
  test::run_async([&]() -> async::Awaitable<void> {
    std::shared_ptr<Channel> channel = co_await Channel::open(named, limits);
    co_await channel->wait_ready(limits.connect_s);
    co_await channel->disconnect(1.0);
  });
}

}  // namespace
}  // namespace halvane::delivery::cast
