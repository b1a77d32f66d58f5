// Decoding speed of the loopback sender: a 3-minute MP3, fetched over HTTP from 127.0.0.1 and decoded to
// 44100 Hz stereo s16le PCM chunk by chunk, against the real ffmpeg decoding the same file to s16le. The counter
// "vs_ffmpeg" is ffmpeg's time over ours (above 1: we are faster).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "halvane/delivery/airplay/loopback.h"
#include "halvane/process/process.h"
#include "support/sound_server.h"

namespace {

using namespace halvane;
using namespace halvane::delivery::airplay::loopback;
namespace fs = std::filesystem;

void run_ffmpeg(const std::vector<std::string>& arguments) {
  const auto ended = process::run_dropping_output(
      process::Command{.program = "/usr/bin/ffmpeg", .arguments = arguments}, std::chrono::minutes(5));
  if (!ended || ended->exit_status != 0) throw std::runtime_error("ffmpeg failed");
}

void BM_DecodeThreeMinuteMp3(benchmark::State& state) {
  const fs::path dir = bench::bench_dir("halvane-airplay-decode");
  const fs::path mp3 = dir / "song.mp3";
  run_ffmpeg({"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=180", "-ac", "2",
              "-ar", "44100", "-b:a", "192k", mp3.string()});
  std::ifstream in(mp3, std::ios::binary);
  halvane::test::SoundServer server{
      halvane::test::ok_answer(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()))};

  const auto ffmpeg_started = std::chrono::steady_clock::now();
  run_ffmpeg({"-nostdin", "-loglevel", "error", "-i", mp3.string(), "-f", "s16le", "-ac", "2", "-ar", "44100", "-y",
              "/dev/null"});
  const double ffmpeg_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - ffmpeg_started).count();

  std::int64_t bytes = 0;
  double ours_s = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    MediaReader reader(server.url());
    reader.open();
    PcmDecoder decoder(reader);
    bytes = 0;
    while (std::optional<std::string> chunk = decoder.next()) bytes += static_cast<std::int64_t>(chunk->size());
    benchmark::DoNotOptimize(bytes);
    ours_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["pcm_bytes"] = static_cast<double>(bytes);
  state.counters["ffmpeg_s"] = ffmpeg_s;
  state.counters["vs_ffmpeg"] = ffmpeg_s * static_cast<double>(state.iterations()) / ours_s;
  fs::remove_all(dir);
}
BENCHMARK(BM_DecodeThreeMinuteMp3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
