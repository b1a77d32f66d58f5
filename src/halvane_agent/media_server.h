// The media server: the hub's cached sounds served over plain HTTP on the home's LAN, so that at the moment of
// play a Cast receiver (and the AirPlay sender's decoder on this machine) fetches the sound from the hub itself,
// with neither the internet nor a route to the server. It listens on one LAN address only, starting at the first
// URL asked for, and serves only files it has checked against their SHA-256, each under a name issued for this
// process (the HMAC-SHA256 of the digest under a key drawn at construction), so no name outlives a restart or
// can be worked out from the audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvane/error_types.h"

namespace halvane_agent::media_server {

inline constexpr double REQUEST_TIMEOUT_S = 10.0;  // each wait while a request is read and an answer head written
inline constexpr double REQUEST_HEAD_S = 20.0;     // the whole request line and header fields, however they trickle
inline constexpr double STREAM_STALL_S = 60.0;     // a client that stops reading a file this long is let go
inline constexpr int MAX_CONNECTIONS = 32;  // served at once; beyond it a new one waits, then is turned away

// Why no URL can be given. The message is written for a play's results: never the file's path, a name or the key.
class MediaUnavailableError : public halvane::Error {
 public:
  using halvane::Error::Error;
  std::string_view kind() const noexcept override { return "MediaUnavailableError"; }
};

// One checked file: where it lies, and its size and modification time (nanoseconds since the epoch) read from
// the very descriptor whose bytes were hashed.
struct Published {
  std::filesystem::path path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Published&, const Published&) = default;
};

// The address to listen on: `publish_ip` exactly as given when present; else the address this machine sends
// from toward the first speaker address (a literal) it has a route to; absent when there is none. Opens at most
// one datagram socket at a time and sends nothing.
std::optional<std::string> lan_address(const std::optional<std::string>& publish_ip,
                                       const std::vector<std::optional<std::string>>& speaker_addresses);

class HttpServer;

class MediaServer {
 public:
  // Draws the key and makes the thread that will serve, at the calling thread's weight (the event loop's); opens no
  // socket and reads no file. `port` 0 asks the system for one (tests only).
  MediaServer(std::uint16_t port, std::optional<std::string> publish_ip);
  ~MediaServer();  // stops the server if it runs, and joins the serving thread
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // The URL from which a speaker plays `path` once its bytes are checked to be `sha256`; starts the server at the
  // first call. Blocking (reads the whole file): call it from a worker thread. Throws MediaUnavailableError only.
  std::string url_for(const std::string& sha256, const std::filesystem::path& path,
                      const std::vector<std::optional<std::string>>& speaker_addresses);
  // Stops the server if it runs: closes its listening socket and the connections in flight, waits for the
  // serving thread to be done with it, and joins every connection thread. The next URL starts it again.
  void stop();
  // The checked file issued under `name`, or absent. Safe from any thread.
  std::optional<Published> published(const std::string& name) const;

  struct State;  // the key and the table, shared with the connection threads that look names up

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;  // serves each server started, one at a time
};

}  // namespace halvane_agent::media_server
