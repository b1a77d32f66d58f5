// The HomeKit server's listener on Windows, run under wine (or on Windows) by the Windows tests' program, on
// loopback only: no other socket binds its port beside it, and a port taken fails in Windows' own words. Built
// for Windows only.
#include <winsock2.h>

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/fs/system_error.h"
#include "halvane/homekit/driver.h"
#include "halvane/homekit/server.h"
#include "support/windows_listener.h"

namespace halvane::homekit {
namespace {

TEST(WindowsHapServer, ItsPortTakesNoSecondListenerAndATakenPortFailsInWindowsWords) {
  const auto dir = std::filesystem::temp_directory_path() / "halvane-hap-listener";
  std::filesystem::create_directories(dir);
  DriverOptions options;
  options.listen_address = "127.0.0.1";
  options.state_file = dir / "homekit.state";
  Driver driver(options);
  boost::asio::io_context io;
  HapServer first(io, driver);
  first.listen("127.0.0.1", 0);

  const auto listener = test::socket_on(first.port());
  ASSERT_TRUE(listener);
  EXPECT_TRUE(test::option_set(*listener, SO_EXCLUSIVEADDRUSE));
  EXPECT_FALSE(test::option_set(*listener, SO_REUSEADDR));

  HapServer second(io, driver);
  try {
    second.listen("127.0.0.1", first.port());
    ADD_FAILURE() << "a second listener bound the HomeKit port";
  } catch (const fs::WindowsError& error) {
    EXPECT_EQ(std::string(error.what()), "[WinError " + std::to_string(error.windows_error()) + "] " +
                                             fs::windows_error_words(error.windows_error()));
    EXPECT_TRUE(error.windows_error() == WSAEADDRINUSE || error.windows_error() == WSAEACCES)
        << error.windows_error();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not in Windows' words: " << error.what();
  }
  first.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvane::homekit
