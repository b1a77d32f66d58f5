// Cast delivery: plays a sound file or a live stream on a Google Cast speaker (Google and Nest speakers,
// Chromecast Audio), stops it, and tells who a Cast device at an address is and whether a known one accepts a
// connection. It speaks the Cast protocol itself (cast/channel.h) on the caller's event loop and keeps nothing
// between calls. A play never throws for a speaker's failure: every failure is a failed PlayResult.
//
// Each call runs its work as a task of its own on the caller's loop and awaits it: a caller that is cancelled
// leaves at once, while the work runs on to its end within its own limits (so a volume it changed is still put
// back and its connection still closed).
#pragma once

#include <optional>
#include <string>

#include "halvane/async/async.h"
#include "halvane/delivery/cast/limits.h"
#include "halvane/delivery/records.h"
#include "halvane/time/uuid.h"

namespace halvane::delivery::cast {

// The content type of every file a play loads, and the default of a live stream.
inline constexpr std::string_view MP3 = "audio/mpeg";

// How starting a live stream went, and the level to hand back to stop_live.
struct LiveStart {
  PlayResult result;
  // The speaker's level before the stream; none when no volume was requested, the device never said its
  // level, or the start failed.
  std::optional<double> previous_volume;
  friend bool operator==(const LiveStart&, const LiveStart&) = default;
};

// Plays the request's `media_url` (which the speaker fetches itself) at its `volume` percent (none: leave the
// volume alone), waits at most its timeout_s after the load request for the sound's end as the device reports it,
// and puts the earlier level back. The request's settings are AirPlay's and go unread here.
async::Awaitable<PlayResult> play(PlayRequest request, Limits limits = {});

// Stops what the Default Media Receiver plays on the speaker: STOPPED when a stop was acknowledged or nothing
// played, FAILED when the speaker could not be reached or refused; never NOT_PLAYING.
async::Awaitable<StopOutcome> stop(SpeakerTarget target, Limits limits = {});

// Whether the speaker accepts a connection at its address (connected and ready, then left at once).
async::Awaitable<bool> connects(SpeakerTarget target, Limits limits = {});

// The Cast device that answers at `address` (an IP literal, as the caller gave it), or none when nothing answers
// as one within timeout_s or it does not say its UUID.
async::Awaitable<std::optional<Candidate>> describe(std::string address, double timeout_s = DISCOVERY_TIMEOUT_S);

// Starts a live stream ("LIVE" stream type, the content type unchanged), waits at most limits.live_start_s for
// the device to say it plays, and leaves it playing.
async::Awaitable<LiveStart> play_live(SpeakerTarget target, std::string media_url, std::optional<int> volume,
                                      std::string content_type = std::string(MP3),
                                      std::optional<time::Uuid> firing_id = std::nullopt, Limits limits = {});

// Ends a live stream by quitting the Default Media Receiver and puts `previous_volume` back; NOT_PLAYING when
// another application, or none, runs on the speaker by now.
async::Awaitable<StopOutcome> stop_live(SpeakerTarget target, std::optional<double> previous_volume,
                                        Limits limits = {});

}  // namespace halvane::delivery::cast
