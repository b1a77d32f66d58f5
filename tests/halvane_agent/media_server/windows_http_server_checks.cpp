// The media server on Windows, run under wine (or on Windows) by the Windows tests' program, on loopback only: no
// other socket binds its listener's port beside it, a port taken and a connection's failed step are reported in
// Windows' own words, and a peer that goes away in the middle of an answer is let go quietly. Built for Windows
// only.
#include <winsock2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halvane/fs/reader.h"
#include "halvane/fs/system_error.h"
#include "halvane/hash/sha256.h"
#include "halvane_agent/media_server.h"
#include "halvane_agent/media_server/connection.h"
#include "halvane_agent/media_server/http_server.h"
#include "support/log_capture.h"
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

// A refusal of a cached file reads in the words of the C library's number, as on every system, not in those of
// the Windows error that happens to have that number.
TEST(WindowsMediaServer, ACachedFileThatCannotBeReadIsRefusedInTheWordsOfItsErrno) {
  const auto dir = std::filesystem::temp_directory_path() / "halvane-media-unreadable";
  std::filesystem::create_directories(dir);
  MediaServer server(0, "127.0.0.1");
  try {
    server.url_for(halvane::hash::sha256_hex("a sound never cached"), dir / "missing.mp3", {});
    ADD_FAILURE() << "a missing file was served";
  } catch (const MediaUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()), "the cached audio could not be read: No such file or directory");
  }
  std::filesystem::remove_all(dir);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const Lookup NOTHING_ISSUED = [](const std::string&) -> std::optional<Published> { return std::nullopt; };

TEST(WindowsMediaConnection, AFailedReceiveIsLoggedInWindowsWords) {
  halvane::test::LogCapture logs;
  asio::io_context io;
  tcp::socket never_connected(io);
  never_connected.open(tcp::v4());
  serve_connection(io, never_connected, tcp::endpoint(asio::ip::address_v4::loopback(), 1), NOTHING_ISSUED, {});
  const auto failed = logs.events("agent.media_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "OSError: receive: [WinError 10057] " + halvane::fs::windows_error_words(WSAENOTCONN));
}

// One connection served as the hub serves it, a file of several megabytes asked for; `away` ends the connection
// under the answer, from the client's side or the server's, once the client has taken `taken` bytes of it (0: as
// the file is looked up, before the head is written).
struct EndedAnswer {
  const char* name;
  std::size_t taken;
  std::function<void(tcp::socket& client, tcp::socket& served)> away;
};

TEST(WindowsMediaConnection, APeerThatGoesAwayInTheMiddleOfAnAnswerIsLetGoQuietly) {
  const auto dir = std::filesystem::temp_directory_path() / "halvane-media-peer-gone";
  std::filesystem::create_directories(dir);
  const auto file = dir / "sound.mp3";
  std::ofstream(file, std::ios::binary) << std::string(8 << 20, 'a');
  const Published published = [&] {
    const halvane::fs::FileReader reader(file);  // closed again, so that the folder can go at the end
    return Published{file, reader.size(), reader.mtime_ns()};
  }();
  const std::string name(64, 'a');
  const std::string request = "GET /m/" + name + ".mp3 HTTP/1.0\r\n\r\n";

  const EndedAnswer cases[] = {
      {"the client resets the connection", 1 << 16,
       [](tcp::socket& client, tcp::socket&) {
         client.set_option(asio::socket_base::linger(true, 0));
         client.close();
       }},
      {"the connection is shut down under the answer", 0,
       [](tcp::socket&, tcp::socket& served) { served.shutdown(tcp::socket::shutdown_send); }},
  };
  for (const auto& ended : cases) {
    SCOPED_TRACE(ended.name);
    halvane::test::LogCapture logs;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::io_context serving_io;  // the connection's own, as each connection thread has
    tcp::socket served(serving_io);
    tcp::endpoint peer;
    acceptor.accept(served, peer);
    asio::write(client, asio::buffer(request));

    const Lookup lookup = [&](const std::string& asked) -> std::optional<Published> {
      if (ended.taken == 0) ended.away(client, served);
      return asked == name ? std::optional(published) : std::nullopt;
    };
    std::thread serving([&] { serve_connection(serving_io, served, peer, lookup, {.stream_stall_s = 5.0}); });
    if (ended.taken > 0) {
      std::string taken(ended.taken, '\0');
      asio::read(client, asio::buffer(taken));
      ended.away(client, served);
    }
    serving.join();
    EXPECT_TRUE(logs.events("agent.media_failed").empty()) << logs.lines().back();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvane_agent::media_server
