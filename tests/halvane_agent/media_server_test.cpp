// The media server before anything listens: the choice of the listening address, and every refusal of a URL
// that must come before the server starts (the digest's form, the file's check, no usable address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using media::lan_address;
using media::MediaServer;
using media::MediaUnavailableError;

// Whether 198.18.0.1 is on this machine, as it is only inside the test run's own network namespace.
bool in_test_namespace() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, OWN_ADDRESS, &local.sin_addr);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  ::close(probe);
  return bound;
}

// A port nothing listens on just now.
std::uint16_t free_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

bool accepts(const char* host, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof(v4);
  } else {
    ::inet_pton(AF_INET6, host, &v6.sin6_addr);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof(v6);
  }
  const int socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(socket);
  return connected;
}

std::string refusal(MediaServer& server, const std::string& sha256, const std::filesystem::path& path,
                    const Speakers& speakers = {}) {
  try {
    server.url_for(sha256, path, speakers);
  } catch (const MediaUnavailableError& error) {
    return error.what();
  }
  return "(no refusal)";
}

TEST(MediaLanAddress, PublishAddressElseTheSourceTowardTheFirstRoutableLiteralSpeaker) {
  struct Case {
    const char* what;
    std::optional<std::string> publish_ip;
    Speakers speakers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"publish address as given, unparsed", "0.0.0.0", {"127.0.0.1"}, "0.0.0.0"},
      {"publish address without speakers", "192.0.2.44", {}, "192.0.2.44"},
      {"nothing to go by", std::nullopt, {}, std::nullopt},
      {"absent, empty and non-literal skipped",
       std::nullopt,
       {std::nullopt, "", "speaker.local", "1.2.3"},
       std::nullopt},
      {"the source address, not the speaker's",
       std::nullopt,
       {std::nullopt, "", "speaker.local", "127.0.0.9"},
       "127.0.0.1"},
      {"loopback is not refused", std::nullopt, {"127.0.0.1"}, "127.0.0.1"},
      {"IPv6", std::nullopt, {"::1"}, "::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_address(c.publish_ip, c.speakers), c.expected) << c.what;
  }
}

TEST(MediaLanAddress, UnroutableSpeakerSkippedAndMappedAddressProbedAsIpv6) {
  if (!in_test_namespace()) GTEST_SKIP() << "needs the test network namespace (198.18.0.1/24 on lo)";
  EXPECT_EQ(lan_address(std::nullopt, {std::nullopt, "", "host.name", RECORD_ADDRESSES.at(5)}), OWN_ADDRESS);
  // No route leaves the namespace, so the documentation address is refused at connect and the next one decides.
  EXPECT_EQ(lan_address(std::nullopt, {"203.0.113.7", "127.0.0.1"}), "127.0.0.1");
  EXPECT_EQ(lan_address(std::nullopt, {"203.0.113.7"}), std::nullopt);
  EXPECT_EQ(lan_address(std::nullopt, {std::string("::ffff:") + RECORD_ADDRESSES.at(5)}),
            std::string("::ffff:") + OWN_ADDRESS);
}

class MediaRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sound_ = dir_.path() / "sound.mp3";
    std::ofstream(sound_, std::ios::binary) << content_;
    sha256_ = halvane::hash::sha256_hex(content_);
  }

  halvane::test::TempDir dir_;
  halvane::test::LogCapture logs_;
  const std::string content_ = "ID3 a short sound";
  std::filesystem::path sound_;
  std::string sha256_;
  const std::uint16_t port_ = free_port();
};

TEST_F(MediaRefusalTest, DigestOfTheWrongFormIsRefusedBeforeTheFileOrTheServer) {
  MediaServer server(port_, "127.0.0.1");
  std::string upper = sha256_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& bad : {upper, sha256_.substr(1), sha256_ + "0", std::string()}) {
    EXPECT_EQ(refusal(server, bad, sound_), "the audio's sha256 is not 64 hex characters") << bad;
    // The form is judged before the file is opened.
    EXPECT_EQ(refusal(server, bad, dir_.path() / "missing.mp3"), "the audio's sha256 is not 64 hex characters");
  }
  EXPECT_FALSE(accepts("127.0.0.1", port_));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(MediaRefusalTest, FileThatCannotBeReadOrIsNotTheSoundStartsNothing) {
  MediaServer server(port_, "127.0.0.1");
  const auto missing = dir_.path() / "missing.mp3";
  EXPECT_EQ(refusal(server, sha256_, missing), "the cached audio could not be read: No such file or directory");
  EXPECT_EQ(refusal(server, sha256_, dir_.path()), "the cached audio could not be read: Is a directory");
  EXPECT_TRUE(logs_.lines().empty());

  const std::string other = halvane::hash::sha256_hex("another sound");
  EXPECT_EQ(refusal(server, other, sound_), "the cached audio is not the file the plan names");
  const auto mismatch = logs_.events("agent.media_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0]["level"], "error");
  EXPECT_EQ(mismatch[0]["sha256"], other);
  EXPECT_EQ(mismatch[0]["found"], sha256_);
  EXPECT_EQ(mismatch[0]["next"], "the file is fetched again with the next plan");
  EXPECT_EQ(logs_.lines().size(), 1u);
  EXPECT_FALSE(accepts("127.0.0.1", port_));
}

TEST_F(MediaRefusalTest, NoUsableAddressIsRefusedAndNothingListens) {
  const std::string no_lan =
      "no LAN address to serve the audio on: set HALVANE_AGENT_PUBLISH_IP to this machine's address on the "
      "speakers' network";
  const std::string every_interface = "HALVANE_AGENT_PUBLISH_IP must be one LAN address, not every interface";
  {
    MediaServer server(port_, std::nullopt);
    EXPECT_EQ(refusal(server, sha256_, sound_), no_lan);
    EXPECT_EQ(refusal(server, sha256_, sound_, {std::nullopt, "", "speaker.local"}), no_lan);
  }
  for (const char* everywhere : {"0.0.0.0", "::", "::ffff:0.0.0.0"}) {
    MediaServer server(port_, everywhere);
    EXPECT_EQ(refusal(server, sha256_, sound_), every_interface) << everywhere;
    // Asked again, it is judged again, and still nothing listens on any address.
    EXPECT_EQ(refusal(server, sha256_, sound_), every_interface) << everywhere;
    EXPECT_FALSE(accepts("127.0.0.1", port_)) << everywhere;
    EXPECT_FALSE(accepts("::1", port_)) << everywhere;
  }
  EXPECT_TRUE(logs_.events("agent.media_server_started").empty());
}

}  // namespace
