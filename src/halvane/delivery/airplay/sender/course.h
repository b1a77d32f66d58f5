// The course of one AirPlay play once its programs run: the watch that follows the lines to one of five
// endings, the wind-down that always follows it, the failure wording, and the speaker's volume before the play.
#pragma once

#include <optional>
#include <string>

#include "halvane/delivery/airplay/sender.h"
#include "halvane/delivery/airplay/sender/progress.h"
#include "halvane/logging.h"

namespace halvane::delivery::airplay {

// The sender's one logger, and a play's log context followed by a line's own fields.
using log = logging::ModuleLogger<"halvane.delivery.airplay_cli">;
logging::Fields with(logging::Fields context, std::initializer_list<logging::Field> more);

enum class Ending { finished, failed, exited, connect_timeout, timeout };

// Follows the play until the sound has played (finished), a program failed or the start commands could not be
// written (failed), every stream closed (exited), the speaker did not connect in time (connect_timeout) or
// timeout_s ran out (timeout). Writes the start commands once, on the line that brings the connection.
async::Awaitable<Ending> watch(Sender& sender, Progress& progress, double timeout_s, const logging::Fields& context,
                               const Stopwatch& clock, const Dependencies& dependencies);

// Puts the volume back and ends the session when the start was sent, then finishes the sender: its exit status,
// or none when it had to be killed.
async::Awaitable<std::optional<int>> wind_down(Sender& sender, const Progress& progress, Ending ending,
                                               std::optional<int> volume, std::optional<int> previous,
                                               const logging::Fields& context, double stop_timeout_s);

// The failed result of a play that went wrong, worded from what the programs said; logs one warning.
PlayResult failure(const SpeakerTarget& target, const Stopwatch& clock, const Progress& progress,
                   std::optional<int> status, const logging::Fields& context);

// The receiver's "initialVolume" (dB) as 0 to 100, or none when it is missing or not a finite number.
std::optional<int> volume_percent(const plist::Dict& description);

}  // namespace halvane::delivery::airplay
