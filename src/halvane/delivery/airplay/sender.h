// The AirPlay sender: plays a sound on an AirPlay 2 receiver (HomePods among them) by driving the external
// sender program cliairplay, and stops such a play. It owns the per-speaker turns (a speaker holds one sender
// session, so plays to it take turns), the registry of the plays this process runs, and the course of one play:
// the programs started, their lines read, the end of the sound computed from the speaker's start instant and
// the length of the PCM fed, the volume put back, the session ended and nothing left running. Every failure of
// the speaker or the programs comes back as a failed PlayResult with one of the four speaker codes.
//
// The fifo kind runs cliairplay fed by ffmpeg through a pipe, both in one process group of their own, with
// commands through a fresh fifo in a private directory. The loopback kind (cliairplay alone, commands over a
// loopback TCP channel, PCM decoded by the hub) meets the same Sender interface and is started through
// Dependencies::loopback_spawn.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/info.h"
#include "halvane/delivery/airplay/plist.h"
#include "halvane/delivery/records.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"

namespace halvane::delivery::airplay {

inline constexpr int PCM_BYTES_PER_SECOND = 176400;  // 44100 frames of two 16-bit channels
inline constexpr double CMDPIPE_OPEN_TIMEOUT_S = 5.0;
inline constexpr double CMDPIPE_POLL_S = 0.05;
inline constexpr double STOP_TIMEOUT_S = 3.0;
inline constexpr double EOF_TAIL_S = 2.0;
inline constexpr double END_GRACE_S = 0.25;
inline constexpr double MIN_VOLUME_DB = -30.0;
inline constexpr std::string_view FFMPEG = "ffmpeg";
inline constexpr std::string_view LOOPBACK_CMDPIPE = "tcp:127.0.0.1:0";

// What the person must change when a speaker refuses the hub.
inline constexpr std::string_view HOMEPOD_AUTH_SETTING =
    "Home app \u2192 Home Settings \u2192 Speakers & TV \u2192 Allow Speaker & TV Access: choose 'Anyone on the "
    "same network', or turn off 'Require password'; otherwise pair the speaker from the Speakers screen";

// What one play starts.
struct SenderCommand {
  std::vector<std::string> sender;   // cliairplay's argument vector, program path first
  std::vector<std::string> decoder;  // ffmpeg's argument vector; empty for the loopback kind
  std::optional<std::string> cmdpipe;  // the fifo cliairplay reads its commands from; none for the loopback kind
  std::string media_url;             // fetched by the hub itself: loopback kind only
  bool loopback = false;
  friend bool operator==(const SenderCommand&, const SenderCommand&) = default;
};

// One line a program wrote: stream "sender" (cliairplay's standard error), "setup" (its standard output) or
// "decoder" (ffmpeg's standard error, or the loopback feeder's report), its text decoded as UTF-8 with
// ill-formed bytes replaced and stripped of white space at both ends.
struct Line {
  std::string stream;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

// What a wait for the next line gives: a line; or `ended` once every stream has closed (and at once on every
// later call); or neither when the wait's limit passed first, in which case no line was taken.
struct NextLine {
  std::optional<Line> line;
  bool ended = false;
  friend bool operator==(const NextLine&, const NextLine&) = default;
};

// A running sender, as a play drives it. The play calls next_line from one task, command from that task and
// from a stop's, and finish once, last.
class Sender {
 public:
  virtual ~Sender() = default;
  // Waits at most timeout_s (for ever when infinite).
  virtual async::Awaitable<NextLine> next_line(double timeout_s) = 0;
  // Writes the lines, each ended by a line feed, as one write into cliairplay's command channel; false when
  // cliairplay is not reading it. Lines are ASCII (ValueError otherwise, nothing written).
  virtual async::Awaitable<bool> command(std::vector<std::string> lines) = 0;
  // Waits up to timeout_s for cliairplay to exit, then kills whatever of the play is left and waits until it
  // is gone; cliairplay's exit status (negative: the signal), or none when it had to be killed (always for a
  // limit <= 0).
  virtual async::Awaitable<std::optional<int>> finish(double timeout_s) = 0;
};

using LoopbackSpawn = std::function<async::Awaitable<std::shared_ptr<Sender>>(const SenderCommand& command)>;

// What a play is given besides its arguments; the defaults are the real ones.
struct Dependencies {
  // The receiver's description (its GET /info answer) at an address, as info() gives it: none when
  // the answer cannot be read; an OSError, a TimeoutError or an InfoRefusedError when there is none to be had.
  std::function<async::Awaitable<std::optional<plist::Dict>>(const std::string& address)> describe;
  // Starts the loopback kind; empty where that kind is not built (a loopback play then fails to start).
  LoopbackSpawn loopback_spawn;
  const async::Clock* clock = &async::system_clock();
  // Limits, overridable so that tests need not wait the real ones out.
  double connect_timeout_s = CONNECT_TIMEOUT_S;
  double cmdpipe_open_timeout_s = CMDPIPE_OPEN_TIMEOUT_S;
  double stop_timeout_s = STOP_TIMEOUT_S;
};

// The real dependencies: the receiver description over GET /info, the loopback kind, the system clocks.
const Dependencies& default_dependencies();

// Plays the request's `media_url` once on its AirPlay speaker at its `volume` (0 to 100; none: the speaker's own
// volume), watching the play for at most its timeout_s once its programs run, with the sender program, the
// published address and the kind its settings name. Waits for the speaker's turn first.
async::Awaitable<PlayResult> play(PlayRequest request, Dependencies dependencies = default_dependencies());

// Stops the play this process runs on the speaker: "stopped" when the stop command reached cliairplay,
// "failed" when it could not be written, "not_playing" when nothing of ours plays there.
async::Awaitable<StopOutcome> stop(SpeakerTarget target);

}  // namespace halvane::delivery::airplay
