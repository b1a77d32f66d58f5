// The lines the AirPlay senders' programs write (cliairplay's status lines, ffmpeg's progress report, the
// loopback feeder's lines), as the play reads them: one line a row of the input, its first byte choosing the
// stream. Reading never fails, and the end of the sound it computes is a number or nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/delivery/airplay/sender/progress.h"

namespace {

// A clock that stands still, so that a run depends on its input alone.
class StillClock final : public halvane::async::Clock {
 public:
  halvane::time::Instant now() const override { return halvane::time::Instant(std::chrono::seconds(1'700'000'000)); }
  double monotonic() const override { return 1000.0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace airplay = halvane::delivery::airplay;
  static const StillClock clock;
  constexpr std::string_view URL =
      "http://198.18.0.1:8723/m/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.mp3";
  constexpr std::string_view STREAMS[] = {"sender", "setup", "decoder"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  airplay::Progress progress(clock, std::string(URL));
  while (!rest.empty()) {
    const std::string_view stream = STREAMS[static_cast<unsigned char>(rest.front()) % 3];
    rest.remove_prefix(1);
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    airplay::is_auth_refusal(line);
    if (airplay::scrub_media(line, URL).find(URL.substr(URL.find("/m/"))) != std::string_view::npos) __builtin_trap();
    progress.read(stream, line);
    progress.has_failed();
    if (const auto ends = progress.sound_ends_at(); ends && std::isnan(*ends)) __builtin_trap();
  }
  return 0;
}
