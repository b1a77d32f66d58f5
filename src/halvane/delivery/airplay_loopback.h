// The loopback kind of AirPlay sender: cliairplay alone, its commands over a token-guarded TCP channel on
// 127.0.0.1 and its sound as raw PCM on its standard input, decoded inside the hub from the play's media URL.
//
// This header holds the fetch of the media (MediaReader) and its decoding to PCM (PcmDecoder). Both run on
// the decoding thread of one play; MediaReader::close alone may be called from any thread, so that a stop can
// wake a fetch blocked on the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/error_types.h"

namespace halvane::delivery::airplay_loopback {

inline constexpr int CHANNELS = 2;
inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int FRAMES_PER_CHUNK = 4096;
inline constexpr double MEDIA_TIMEOUT_S = 10.0;
inline constexpr std::int64_t MEDIA_MAX_BYTES = 32 * 1024 * 1024;

// A failure of the fetch or of the decoding. Its text is the whole reason and never holds any part of the URL:
// the URL's file name is the media server's secret.
HALVANE_ERROR_KIND(MediaError, Error);

// One blocking HTTP/1.1 GET of a sound, read a piece at a time: no proxy, no redirect, no header of our own
// but Host, every blocking step limited to timeout_s, the body capped at max_bytes.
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
  std::int64_t read_bytes_ = 0;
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

}  // namespace halvane::delivery::airplay_loopback
