// The loopback kind of AirPlay sender: cliairplay alone, its commands over a token-guarded TCP channel on
// 127.0.0.1 and its sound as raw PCM on its standard input, decoded inside the hub from the play's media URL.
//
// spawn starts one play's sender: a listener on 127.0.0.1 at a port the system picks, cliairplay with that
// port in its --cmdpipe value and a fresh token in its environment only, the pumps of its two outputs, the
// feeder that writes the decoded sound into it and the watcher of its exit. The fetch of the media
// (MediaReader) and its decoding to PCM (PcmDecoder) run on the decoding thread of the play;
// MediaReader::close alone may be called from any thread, so that a stop can wake a fetch blocked on the
// network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "halvane/delivery/airplay/sender.h"
#include "halvane/error_types.h"

namespace halvane::delivery::airplay::loopback {

inline constexpr int CHANNELS = 2;
inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int FRAMES_PER_CHUNK = 4096;
inline constexpr double MEDIA_TIMEOUT_S = 10.0;
inline constexpr std::int64_t MEDIA_MAX_BYTES = 32 * 1024 * 1024;
inline constexpr std::string_view TOKEN_VARIABLE = "CLIAIRPLAY_CMDPIPE_TOKEN";
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
inline constexpr double CMDPIPE_OPEN_TIMEOUT_S = 5.0;
inline constexpr double TOKEN_LINE_TIMEOUT_S = 2.0;
inline constexpr int CHUNKS_AHEAD = 8;
inline constexpr double DECODER_STOP_TIMEOUT_S = 2.0;
inline constexpr int ROUTE_PROBE_PORT = 7000;

// The waits of one sender; the defaults are the real ones, shorter ones are for tests.
struct Limits {
  double cmdpipe_open_timeout_s = CMDPIPE_OPEN_TIMEOUT_S;  // a command's wait for the channel
  double token_line_timeout_s = TOKEN_LINE_TIMEOUT_S;      // a new connection's time to send its first line
  double decoder_stop_timeout_s = DECODER_STOP_TIMEOUT_S;  // the feed's grace once cliairplay has gone
  double media_timeout_s = MEDIA_TIMEOUT_S;
  std::int64_t media_max_bytes = MEDIA_MAX_BYTES;
};

// Starts the loopback kind of sender for `command` (its `sender` command line holding the LOOPBACK_CMDPIPE
// placeholder, its `media_url`). Raises fs::SystemError when the listener or cliairplay cannot be started
// (nothing of the play runs then), ValueError for a command line without the placeholder.
async::Awaitable<std::shared_ptr<airplay::Sender>> spawn(const airplay::SenderCommand& command, Limits limits = {});

// A fresh channel token: 32 random bytes as 64 lower-case hexadecimal characters.
std::string new_token();
// The address cliairplay is to bind its sockets to: the value after the first "--publish-ip", else the local
// address the system routes from toward the speaker (the last item); none when there is no such address.
std::optional<std::string> interface_for(const std::vector<std::string>& argv);
// The local address the system would send from toward a numeric `address`; none for a name, no route, an
// unsupported family or an unspecified answer. Sends nothing.
std::optional<std::string> outbound_address(std::string_view address);
// The command line cliairplay is started with: the placeholder replaced by the channel's address at `port`,
// and "--if" with `interface` after the program unless there is none or the line names one already.
std::vector<std::string> launch_argv(std::vector<std::string> argv, int port,
                                     const std::optional<std::string>& interface);
// cliairplay's environment, as "NAME=value" entries: ours as it is now, with the token and "noglob" added to
// CYGWIN (which keeps a Cygwin-built sender from expanding wildcards in its command line again).
std::vector<std::string> child_environment(const std::string& token);

// Whether the decoding library can be loaded and decode the sounds the hub plays (MP3). Until a sound has been
// decoded in this process the library is tried in a short-lived child, so that asking never loads it here.
bool decoder_available();

// A failure of the fetch or of the decoding. Its text is the whole reason and never holds any part of the URL:
// the URL's file name is the media server's secret.
HALVANE_ERROR_KIND(MediaError, Error);

// One blocking HTTP/1.1 GET of a sound, read a piece at a time: no proxy, no redirect, no header of our own
// but Host, every blocking step limited to timeout_s, the body capped at max_bytes. The answer is read as the HTTP
// client reads every answer (interim ones read past, the head capped), and HTTPS is set up and checked as there.
class MediaReader {
 public:
  // Checks the URL; touches no network. Throws MediaError.
  explicit MediaReader(std::string_view url, double timeout_s = MEDIA_TIMEOUT_S,
                       std::int64_t max_bytes = MEDIA_MAX_BYTES);
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  // Connects, sends the request and takes the answer's head. Throws MediaError; closes the reader when it fails.
  void open();
  // At most `size` bytes of the body, "" at its end. A failure is kept in failure() and thrown. A body that
  // ends before its announced length (or mid-chunk) is a failed read, never an end.
  std::string read(std::size_t size);
  // From any thread, any number of times; never throws. Shuts the socket down, which wakes a blocked step on
  // the owning thread; the owning thread itself releases the socket.
  void close() noexcept;
  // The latest failed read's error, if any.
  std::optional<MediaError> failure() const;

  struct Connection;

 private:
  std::string read_body(std::size_t size);
  void release() noexcept;

  std::int64_t max_bytes_;
  std::atomic<bool> closed_{false};
  std::optional<MediaError> failure_;
  bool tls_ = false;
  std::string host_;
  int port_ = 0;
  std::string path_;
  double timeout_s_;
  mutable std::mutex socket_mutex_;  // between close() on another thread and the owner releasing the socket
  std::unique_ptr<Connection> connection_;
};

// The PCM of one sound as MediaReader (already opened) fetches it: signed 16-bit little-endian, CHANNELS
// interleaved, SAMPLE_RATE frames a second, at most FRAMES_PER_CHUNK frames a chunk. Nothing is read until
// the first chunk is asked for; destroying the decoder early reads nothing more.
class PcmDecoder {
 public:
  explicit PcmDecoder(MediaReader& media);
  ~PcmDecoder();
  PcmDecoder(const PcmDecoder&) = delete;
  PcmDecoder& operator=(const PcmDecoder&) = delete;

  // The next chunk, or none at the sound's end. Throws MediaError: the reader's recorded failure when it has
  // one, else "the sound could not be decoded as audio".
  std::optional<std::string> next();

  struct State;

 private:
  MediaReader& media_;
  std::unique_ptr<State> state_;
  bool ended_ = false;
};

}  // namespace halvane::delivery::airplay::loopback
