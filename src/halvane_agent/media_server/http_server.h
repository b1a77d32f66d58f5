// The media server's HTTP side: one listening socket on one address, an accept loop, and one thread per
// connection (at most MAX_CONNECTIONS at once; beyond that a connection waits BUSY_WAIT_S for a thread to free, then
// is closed unanswered), each thread kept for the next connection once its own has ended, until it has waited
// THREAD_IDLE_S for none. Each connection carries one HTTP/1.0 request: GET of "/m/<name>.mp3" for an issued name
// is answered with the checked file, sent by the system where it can (platform::FileSender), else read and written
// in blocks of 64 KiB; everything else gets a standard error answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "halvane_agent/media_server.h"

namespace halvane_agent::media_server {

// How long a connection thread waits for its next connection before it ends: long enough that the speakers of one
// play (and of plays close together) are served by threads already made, short enough that the threads of a burst
// are given back while the hub rests.
inline constexpr double THREAD_IDLE_S = 60.0;

// How long a connection that arrives while every thread is serving waits for one to free before it is closed
// unanswered: a speaker that leaves in the middle of a file asks again before its thread has seen it go, which
// takes a moment; a speaker turned away tries again itself, so the wait need not be long.
inline constexpr double BUSY_WAIT_S = 0.5;

// Looks an issued name up. Called from connection threads at once: whatever it refers to must be safe from any
// thread and stay alive until shutdown() has returned.
using Lookup = std::function<std::optional<Published>(const std::string& name)>;

// The waits and the connection limit the server keeps; the hub always runs with these defaults, tests shorten
// them so that a timed-out client or a stalled speaker costs a fraction of a second.
struct ServingLimits {
  double request_timeout_s = REQUEST_TIMEOUT_S;
  double request_head_s = REQUEST_HEAD_S;
  double stream_stall_s = STREAM_STALL_S;
  int max_connections = MAX_CONNECTIONS;
  double thread_idle_s = THREAD_IDLE_S;
  friend bool operator==(const ServingLimits&, const ServingLimits&) = default;
};

class HttpServer {
 public:
  // Binds `host` (an IPv4 or IPv6 address literal) and `port` (0: any free port) exclusively, past the lingering
  // connections of an earlier run (net::bind_exclusively), and listens with room for a full set of connections
  // waiting to be accepted. An IPv4-mapped IPv6 address is served on the IPv4 address it maps, which is where a
  // speaker given it connects. Throws std::system_error carrying the operating system's error when it cannot.
  HttpServer(const std::string& host, std::uint16_t port, Lookup lookup, ServingLimits limits = {});
  ~HttpServer();  // shutdown()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;  // the bound port
  // The accept loop: runs on the calling thread until shutdown().
  void serve_forever();
  // Stops the accept loop and waits until it has returned (at once when it never ran), closes the listening
  // socket, then closes every connection still being served and joins every connection thread, serving or kept.
  // Idempotent.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvane_agent::media_server
