// Who a Cast device at an address says it is, asked of small HTTPS (8443) and HTTP (8008) fakes at test
// addresses of their own.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "halvane/delivery/cast/sender.h"
#include "support/async_test.h"
#include "support/cast_peers.h"
#include "support/test_addresses.h"

namespace halvane::delivery::cast {
namespace {

using halvane::test::CAST_DESCRIBE_ADDRESSES;

using halvane::test::Json;
using halvane::test::CastPeer;

Json answer(int status, const Json& body) { return Json{{"status", status}, {"body", body.dump()}}; }

TEST(CastDescribe, TakesTheDevicesOwnWordOverHttpsOrHttp) {
  const Json nested{
      {"name", "Kitchen speaker"},
      {"device_info", {{"ssdp_udn", "0B8B2F6A-0000-4000-8000-000000000001"}, {"model_name", "Google Nest Mini"}}}};
  const Json top_level{{"name", "Den"}, {"ssdp_udn", "0b8b2f6a000040008000000000000002"}};
  const Json nameless{{"name", ""}, {"device_info", {{"ssdp_udn", "0b8b2f6a-0000-4000-8000-000000000003"}}}};
  const Json no_uuid{{"name", "Printer"}, {"device_info", {{"model_name", "X"}}}};
  struct Case {
    const char* name;
    std::string address;
    Json scenario;
    std::optional<Candidate> expected;
    bool silent_tls = false;  // 8443 takes the connection and never says a word
  };
  const Case cases[] = {
      {"over https, identity in device_info",
       CAST_DESCRIBE_ADDRESSES.at(61),
       {{"tls", answer(200, nested)}},
       Candidate{"cast", "Kitchen speaker", "Google Nest Mini", CAST_DESCRIBE_ADDRESSES.at(61),
                 "0b8b2f6a-0000-4000-8000-000000000001"}},
      {"plain http only, identity at the top",
       CAST_DESCRIBE_ADDRESSES.at(62),
       {{"plain", answer(200, top_level)}},
       Candidate{"cast", "Den", std::nullopt, CAST_DESCRIBE_ADDRESSES.at(62), "0b8b2f6a-0000-4000-8000-000000000002"}},
      {"https refuses, http answers",
       CAST_DESCRIBE_ADDRESSES.at(63),
       {{"tls", answer(403, Json::object())}, {"plain", answer(200, top_level)}},
       Candidate{"cast", "Den", std::nullopt, CAST_DESCRIBE_ADDRESSES.at(63), "0b8b2f6a-0000-4000-8000-000000000002"}},
      {"no friendly name",
       CAST_DESCRIBE_ADDRESSES.at(64),
       {{"tls", answer(200, nameless)}},
       Candidate{"cast", CAST_DESCRIBE_ADDRESSES.at(64), std::nullopt, CAST_DESCRIBE_ADDRESSES.at(64),
                 "0b8b2f6a-0000-4000-8000-000000000003"}},
      {"no uuid", CAST_DESCRIBE_ADDRESSES.at(65), {{"tls", answer(200, no_uuid)}}, std::nullopt},
      {"not json", CAST_DESCRIBE_ADDRESSES.at(66), {{"tls", Json{{"status", 200}, {"body", "<html>"}}}}, std::nullopt},
      {"https silent, http answers",
       CAST_DESCRIBE_ADDRESSES.at(69),
       {{"plain", answer(200, top_level)}},
       Candidate{"cast", "Den", std::nullopt, CAST_DESCRIBE_ADDRESSES.at(69), "0b8b2f6a-0000-4000-8000-000000000002"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvane::async::Loop io;
    std::optional<boost::asio::ip::tcp::acceptor> silent;
    if (c.silent_tls)
      silent.emplace(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(c.address), 8443));
    CastPeer peer("cast_device_info.js", c.address, c.scenario);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::run_async(describe(c.address, 3.0)), c.expected);
    if (c.expected) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
          << "a silent port waited out";
    }
    // Both ports are asked at once, and the first good answer ends the other try: the order of the requests,
    // and whether a late one was made at all, are not fixed.
    const std::vector<Json> lines = peer.lines();
    EXPECT_FALSE(lines.empty());
    for (const Json& line : lines) {
      EXPECT_EQ(line["url"], "/setup/eureka_info?params=name,device_info");
      EXPECT_TRUE(c.scenario.contains(line["port"] == 8443 ? "tls" : "plain")) << line.dump();
    }
  }
}

TEST(CastDescribe, NothingAnsweringGivesNoneWithinTheLimit) {
  // One address refuses at once; the other takes the connection and never says a word.
  halvane::async::Loop io;
  boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(CAST_DESCRIBE_ADDRESSES.at(68)), 8443));
  for (const char* address : {CAST_DESCRIBE_ADDRESSES.at(67), CAST_DESCRIBE_ADDRESSES.at(68)}) {
    SCOPED_TRACE(address);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::run_async(describe(address, 1.0)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  }
}

}  // namespace
}  // namespace halvane::delivery::cast
