// The media server's listener on Windows, run under wine (or on Windows) by the Windows tests' program, on
// loopback only: no other socket binds its port beside it, and a port taken is reported in Windows' own words.
// Built for Windows only.
#include <winsock2.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvane/fs/system_error.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/media_server.h"
#include "halvane_agent/media_server/http_server.h"
#include "support/windows_listener.h"

namespace halvane_agent::media_server {
namespace {

TEST(WindowsMediaServer, ItsPortTakesNoSecondListenerAndATakenPortIsReportedInWindowsWords) {
  HttpServer first("127.0.0.1", 0, [](const std::string&) -> std::optional<Published> { return std::nullopt; });
  const auto listener = halvane::test::socket_on(first.port());
  ASSERT_TRUE(listener);
  EXPECT_TRUE(halvane::test::option_set(*listener, SO_EXCLUSIVEADDRUSE));
  EXPECT_FALSE(halvane::test::option_set(*listener, SO_REUSEADDR));

  const auto dir = std::filesystem::temp_directory_path() / "halvane-media-listener";
  std::filesystem::create_directories(dir);
  const std::string sound = "ID3 a sound for a taken port";
  std::ofstream(dir / "sound.mp3", std::ios::binary) << sound;
  MediaServer second(first.port(), "127.0.0.1");
  try {
    second.url_for(halvane::hash::sha256_hex(sound), dir / "sound.mp3", {});
    ADD_FAILURE() << "a second listener bound the media port";
  } catch (const MediaUnavailableError& error) {
    const std::string words = halvane::fs::windows_error_words(WSAEADDRINUSE);
    EXPECT_EQ(std::string(error.what()),
              "the media server could not listen on 127.0.0.1:" + std::to_string(first.port()) + ": " + words);
  }
  first.shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvane_agent::media_server
