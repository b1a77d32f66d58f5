// A stop asked for while the built hub is still starting ends it as cleanly as one asked for while it serves,
// and the commands that are not serving keep the system's own handling of a stop.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/serving_hub.h"

namespace {

using halvane::test::Answer;
using namespace std::chrono_literals;

// Whether the process has begun its own main: from its first steps it ignores SIGPIPE, whatever else it does.
bool in_main(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1U;
  }
  return false;
}

// Looks as often as it can, since the moment that matters lasts only milliseconds.
bool wait_until_in_main(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (in_main(pid)) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

class EarlyStop : public halvane::test::ServingHub {};

TEST_F(EarlyStop, AStopAsSoonAsRunBeginsEndsItCleanly) {
  server_.on("POST", "/agent/v1/claims", Answer::stalled());
  for (int attempt = 0; attempt < 12; ++attempt) {
    const int stop_signal = attempt % 2 == 0 ? SIGTERM : SIGINT;
    auto hub = start();
    ASSERT_TRUE(wait_until_in_main(hub->pid()));
    hub->signal(stop_signal);
    const auto ended = hub->wait(10s);
    ASSERT_EQ(ended.status, 0) << "attempt " << attempt << ", signal " << stop_signal << ": " << describe(ended);
  }
}

TEST_F(EarlyStop, ACommandThatDoesNotServeEndsAsTheSignalSays) {
  enrol_on_disk();
  server_.on("POST", "/agent/v1/rotate", Answer::stalled());
  auto rotating = start({"rotate"});
  ASSERT_TRUE(requested("/agent/v1/rotate"));
  rotating->signal(SIGTERM);
  EXPECT_EQ(rotating->wait(10s).status, 128 + SIGTERM);
}

}  // namespace
