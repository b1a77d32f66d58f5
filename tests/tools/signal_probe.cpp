// A small program that the stop-signal test starts: it serves an event loop with the platform's stop hook in
// place, writes "ready" once the hook is set, "stop on-loop" (or "stop off-loop") each time `stop` runs, and
// ends with status 0 when its standard input closes.
#include <unistd.h>

#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "halvane/async/async.h"
#include "halvane_agent/platform/platform.h"

namespace {

void say(std::string_view line) {
  while (!line.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

int main() {
  halvane::async::Loop loop;
  const auto loop_thread = std::this_thread::get_id();
  auto platform = halvane_agent::platform::current();
  platform->on_stop(loop,
                    [&] { say(std::this_thread::get_id() == loop_thread ? "stop on-loop\n" : "stop off-loop\n"); });

  boost::asio::posix::stream_descriptor input(loop, ::dup(STDIN_FILENO));
  char byte = 0;
  std::function<void()> read_on = [&] {
    input.async_read_some(boost::asio::buffer(&byte, 1), [&](const boost::system::error_code& error, std::size_t) {
      if (error) {
        loop.stop();
        return;
      }
      read_on();
    });
  };
  read_on();
  say("ready\n");
  loop.run();
  return 0;
}
