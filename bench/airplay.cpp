// The start of an AirPlay play, which decides how close to its moment a sound begins: from `play` called to
// the sender program running, and to its first status line. Runs whole plays of a tenth of a second against
// the fake sender built with the tests (tests/tools/fake_cliairplay, which reports the system's monotonic
// clock at those two points) with the real ffmpeg decoding a local file, the speaker's volume known at once.
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/sender.h"
#include "halvane/process/process.h"

namespace {

using namespace halvane;
namespace fs = std::filesystem;

double monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Setup {
  fs::path dir;
  fs::path sound;
  fs::path script;
  fs::path log;

  Setup() {
    char pattern[] = "/tmp/halvane-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    sound = dir / "tick.mp3";
    log = dir / "log";
    script = dir / "cliairplay";
    process::run_dropping_output(
        process::Command{.program = "/usr/bin/ffmpeg",
                         .arguments = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=0.1", "-ac", "2", "-ar", "44100", sound.string()}},
        std::chrono::seconds(30));
    const fs::path fake = fs::canonical("/proc/self/exe").parent_path() / "../tests/tools/fake_cliairplay";
    std::ofstream(script) << "#!/bin/sh\nexec '" << fake.string() << "' '--fake-log=" << log.string()
                          << "' --fake-after-eof=exit \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~Setup() { fs::remove_all(dir); }

  // The fake's clock reading on the line that begins with `key`.
  double reading(const std::string& key) const {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + " ", 0) == 0) return std::stod(line.substr(key.size() + 1));
    }
    return 0;
  }
};

delivery::airplay::Dependencies known_volume() {
  delivery::airplay::Dependencies dependencies;
  dependencies.describe = [](const std::string&) -> async::Awaitable<std::optional<delivery::airplay::plist::Dict>> {
    delivery::airplay::plist::Dict description;
    description.set("initialVolume", -15.0);
    co_return description;
  };
  return dependencies;
}

// Runs one play and reports the time from its call to the fake's clock reading `key`.
void play_until(benchmark::State& state, const std::string& key) {
  const Setup setup;
  const delivery::SenderSettings settings{.cliairplay_path = setup.script.string()};
  const auto dependencies = known_volume();
  const delivery::SpeakerTarget target{*time::Uuid::parse("5d9a1f7e-2b7c-4f0a-9a55-6b1c2d3e4f50"), halvane::delivery::Platform::AIRPLAY, "Bench",
                                       "127.0.0.1", "AA:BB:CC:DD:EE:FF"};
  for (auto _ : state) {
    fs::remove(setup.log);
    halvane::async::Loop io;
    const double called = monotonic_ns();
    const auto result =
        async::run_until_complete(io, delivery::airplay::play({.target = target,
                                                               .media_url = "file:" + setup.sound.string(),
                                                               .volume = 50,
                                                               .timeout_s = 10.0,
                                                               .settings = settings},
                                                              dependencies));
    if (!result.ok) state.SkipWithError(result.error.value_or("the play failed").c_str());
    state.SetIterationTime((setup.reading(key) - called) / 1e9);
  }
}

void BM_PlayToSenderStarted(benchmark::State& state) { play_until(state, "clock-start"); }
void BM_PlayToFirstStatusLine(benchmark::State& state) { play_until(state, "clock-connected"); }

BENCHMARK(BM_PlayToSenderStarted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlayToFirstStatusLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
