// What the two programs of one play have said so far: the sender's status lines and the decoder's progress
// report, read line by line, with the end of the sound computed from the speaker's start instant (wall clock)
// and the length of the PCM fed, converted to the monotonic clock on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/async/async.h"

namespace halvane::delivery::airplay {

// The text with the media URL, and any served name "/m/" + 64 hexadecimal characters, masked: ffmpeg quotes
// the URL in its errors, and the served name must reach no result, log line or error ring.
std::string scrub_media(std::string_view text, std::string_view media_url);

// Whether a "[STATUS] error" line says the speaker refused the hub: "auth", "pair" or "password" anywhere in
// any case, or 401, 403 or 470 as a whole number.
bool is_auth_refusal(std::string_view line);

class Progress {
 public:
  explicit Progress(const async::Clock& clock, std::string media_url = {});

  // Takes one line; never fails. Lines are scrubbed of the media URL before anything keeps them.
  void read(std::string_view stream, std::string_view text);
  // The monotonic instant at which the speaker will have played the last sample, once known.
  std::optional<double> sound_ends_at() const;
  bool has_failed() const;

  bool connected = false;
  bool start_sent = false;
  std::optional<double> started_at_unix;  // wall clock, seconds since the epoch
  std::optional<double> eof_at;           // monotonic
  std::uint64_t fed_bytes = 0;
  std::optional<double> fed_s;
  std::optional<std::string> error;
  std::optional<std::string> decoder_error;
  std::optional<std::string> last_sender_line;

 private:
  void read_decoder(const std::string& text);
  double wall() const;

  const async::Clock* clock_;
  std::string media_url_;
};

}  // namespace halvane::delivery::airplay
