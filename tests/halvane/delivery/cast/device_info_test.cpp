// What asking a Cast device who it is costs in TLS: a sweep asks every address of a subnet, and most never
// answer, so an address that refuses makes no TLS stream, and the addresses that do answer share one context. And
// that the question ends by its limit whatever a device does.
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/delivery/cast/device_info.h"
#include "halvane/http/wire.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/limit_at_step.h"
#include "support/shared_processor.h"
#include "support/sound_server.h"
#include "support/tls_flood.h"

namespace halvane::delivery::cast {
namespace {

using halvane::test::CastPeer;
using halvane::test::Json;

// Loopback addresses of this test's own: the device's page at the first, nobody at the others.
std::string loopback(int host) { return "127.0.0." + std::to_string(host); }

TEST(CastDeviceInfo, OnlyAnOpenedConnectionMakesATlsStreamAndEveryStreamSharesOneContext) {
  SSL_CTX* shared = http::wire::unchecked_context().native_handle();
  const long handshakes_before = SSL_CTX_sess_connect(shared);
  const std::size_t streams_before = tls_streams_made();

  // Nobody listens at these addresses: both ports refuse at once.
  for (int host = 76; host <= 79; ++host) {
    EXPECT_EQ(test::run_async(device_info(loopback(host), 2.0)), std::nullopt);
  }
  EXPECT_EQ(tls_streams_made(), streams_before);

  const Json page{{"name", "Kitchen speaker"}, {"ssdp_udn", "0b8b2f6a-0000-4000-8000-000000000075"}};
  CastPeer peer("cast_device_info.js", loopback(75),
                Json{{"tls", {{"status", 200}, {"body", page.dump()}}}});
  for (int ask = 0; ask < 2; ++ask) {
    const auto info = test::run_async(device_info(loopback(75), 3.0));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->friendly_name, "Kitchen speaker");
  }
  EXPECT_EQ(tls_streams_made(), streams_before + 2);
  // Both handshakes ran on the one shared context.
  EXPECT_EQ(SSL_CTX_sess_connect(shared), handshakes_before + 2);
}

// A limit that passes just as a step of the question has succeeded, before the question goes on (forced through the
// closers' seam), ends that try as no device, and nothing more is done on the connection it closed. Each device
// answers on one port and refuses the other; asked again without the limit, it answers.
TEST(CastDeviceInfo, ALimitThatPassesAtTheEndOfAStepThatSucceededEndsTheTry) {
  using http::wire::Step;
  const Json page{{"status", 200}, {"body", Json{{"name", "Den speaker"}}.dump()}};
  CastPeer tls_device("cast_device_info.js", loopback(90), Json{{"tls", page}});
  CastPeer plain_device("cast_device_info.js", loopback(91), Json{{"plain", page}});
  struct Row {
    const char* name;
    int host;
    Step step;
  };
  const Row rows[] = {
      {"TLS: connecting", 90, Step::connect},    {"TLS: the handshake", 90, Step::handshake},
      {"TLS: the request", 90, Step::write},     {"TLS: the answer", 90, Step::read},
      {"plain: connecting", 91, Step::connect},  {"plain: the request", 91, Step::write},
      {"plain: the answer", 91, Step::read},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      test::LimitAtStep limit(row.step);
      EXPECT_EQ(test::run_async(device_info(loopback(row.host), 3.0)), std::nullopt);
      EXPECT_TRUE(limit.fired());
      EXPECT_TRUE(limit.steps_on_closed().empty());
    }
    const auto info = test::run_async(device_info(loopback(row.host), 3.0));
    EXPECT_TRUE(info && info->friendly_name == "Den speaker");
  }
}

// The whole exchange (connecting, the TLS handshake, the request and the answer) ends by the question's limit however
// a device spends it: trickling an answer, or keeping the connection so full that no read is ever left waiting,
// which the stream's expiry alone never ends, with data or with TLS records that carry none (session tickets, key
// updates after the request). Each device answers on one port and refuses the other. The question runs on a
// processor shared with a busy thread; the devices keep theirs, and so their pace.
TEST(CastDeviceInfo, TheQuestionEndsByItsLimitWhetherTheDeviceTricklesOrFloods) {
  constexpr double LIMIT_S = 1.0;
  constexpr double MARGIN_S = 4.0;
  constexpr double FOR_S = 12.0;  // the devices give up well past the limit and its margin
  struct Case {
    std::string name;
    test::Stream stream;
    bool tls = false;
    std::optional<test::TlsRecords> records = std::nullopt;  // a TLS device that floods these instead of `stream`
  };
  const auto records = [](test::TlsRecords kind) { return std::optional<test::TlsRecords>(kind); };
  const std::vector<Case> cases = {
      {"flood", test::flooding_chunks(FOR_S)},
      {"flood-in-the-handshake", test::flooding_hello_requests(FOR_S), true},
      {"trickled-header", test::trickled_header(FOR_S)},
      {"trickled-chunk-line", test::trickled_chunk_line(FOR_S)},
      {"chunk-every-half-second", test::chunk_every(0.5, FOR_S)},
      {"session-tickets", {}, true, records(test::TlsRecords::session_tickets)},
      {"key-updates", {}, true, records(test::TlsRecords::key_updates)},
  };
  std::vector<std::unique_ptr<test::SoundServer>> devices;
  std::vector<std::unique_ptr<test::TlsFloodPeer>> floods;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const std::string host = loopback(static_cast<int>(80 + at));
    if (cases[at].records) {
      floods.push_back(std::make_unique<test::TlsFloodPeer>(test::TlsFloodOptions{
          .host = host, .port = DEVICE_INFO_TLS_PORT, .records = *cases[at].records, .for_s = FOR_S}));
      continue;
    }
    const test::Place place{.host = host,
                            .port = cases[at].tls ? DEVICE_INFO_TLS_PORT : DEVICE_INFO_PLAIN_PORT,
                            .reads_request = !cases[at].tls};
    devices.push_back(std::make_unique<test::SoundServer>(cases[at].stream, place));
  }
  test::SharedProcessor shared;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    SCOPED_TRACE(cases[at].name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::run_async(device_info(loopback(static_cast<int>(80 + at)), LIMIT_S)), std::nullopt);
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(elapsed_s, LIMIT_S - 0.05);
    EXPECT_LT(elapsed_s, LIMIT_S + MARGIN_S);
  }
}

}  // namespace
}  // namespace halvane::delivery::cast
