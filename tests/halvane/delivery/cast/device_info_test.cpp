// What asking a Cast device who it is costs in TLS: a sweep asks every address of a subnet, and most never
// answer, so an address that refuses makes no TLS stream, and the addresses that do answer share one context.
#include <openssl/ssl.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvane/delivery/cast/device_info.h"
#include "halvane/http/wire.h"
#include "support/async_test.h"
#include "support/cast_peers.h"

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

}  // namespace
}  // namespace halvane::delivery::cast
