// Decoding speed of the loopback sender: a 3-minute MP3, fetched over HTTP from 127.0.0.1 and decoded to
// 44100 Hz stereo s16le PCM chunk by chunk, against the real ffmpeg decoding the same file to s16le. The counter
// "vs_ffmpeg" is ffmpeg's time over ours (above 1: we are faster).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "halvane/delivery/airplay/loopback.h"
#include "halvane/process/process.h"

namespace {

using namespace halvane;
using namespace halvane::delivery::airplay_loopback;
namespace fs = std::filesystem;

// Serves one file over HTTP/1.0 on 127.0.0.1, one connection after another, until destroyed.
class FileServer {
 public:
  explicit FileServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sound.mp3"; }

 private:
  void serve() {
    for (;;) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      char buffer[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string answer =
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t put = ::send(peer, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      ::close(peer);
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void run_ffmpeg(const std::vector<std::string>& arguments) {
  const auto ended = process::run_dropping_output(process::Command{.program = "/usr/bin/ffmpeg", .arguments = arguments},
                                                  std::chrono::minutes(5));
  if (!ended || ended->exit_status != 0) throw std::runtime_error("ffmpeg failed");
}

void BM_DecodeThreeMinuteMp3(benchmark::State& state) {
  const fs::path dir = bench::bench_dir("halvane-airplay-decode");
  const fs::path mp3 = dir / "song.mp3";
  run_ffmpeg({"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=180", "-ac", "2",
              "-ar", "44100", "-b:a", "192k", mp3.string()});
  std::ifstream in(mp3, std::ios::binary);
  FileServer server{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};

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
