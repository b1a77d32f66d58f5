// Serving one connection of the media server: its one request read, and answered the way a plain HTTP/1.0 server
// does, streaming a checked file or sending a short error page. It runs on a connection thread, which drives the
// socket through an event context of its own so that every wait has an exact limit and a stop can wake it; a step
// that can complete at once (the request has arrived, the answer fits the socket's buffer) is taken without a round
// through it. The request and its answer pass through a Wire, which is the socket's for a connection served; a
// caller that holds a peer's bytes itself (a fuzzer of the request reading) gives one of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "halvane/fs/reader.h"
#include "halvane_agent/media_server/http_server.h"
#include "halvane_agent/platform/file_sending.h"

namespace halvane_agent::media_server {

// How a wire's step ends short: a wait for the peer ran past its limit, or the peer went away (it closed or reset
// the connection while we wrote, or the server is stopping).
struct TimedOut {};
struct PeerGone {};

// The two directions of one connection, each step bounded by the wire's own waits; besides TimedOut and PeerGone,
// any failure a step throws ends the connection with a log line.
class Wire {
 public:
  virtual ~Wire() = default;
  // More bytes of the request into `room`, up to its size: how many came, 0 at the end of the peer's stream (a reset
  // counts as its end).
  virtual std::size_t receive(std::span<char> room) = 0;
  // Writes all of `data` within `seconds` in all.
  virtual void send(std::string_view data, double seconds) = 0;
  // The system's sender of `file` down this wire, what is written next (the answer's head) held back to leave with
  // the file's first bytes; null where the wire has none, and the file is copied through send.
  virtual std::unique_ptr<platform::FileSender> file_sender(const halvane::fs::FileReader& file) = 0;
  // The file's body by `sender`, `size` bytes at most, each block's worth within `stall_s`.
  virtual void send_by_system(platform::FileSender& sender, std::int64_t size, double stall_s) = 0;
};

// Reads one request from `wire` (whose peer is `client`) and answers it. A request that stops arriving or takes too
// long in all, or an answer head that cannot be written in time, is given up with a debug line; a peer that goes
// away gets nothing more; any other failure ends the connection with a log line. Throws nothing.
void serve_request(Wire& wire, const std::string& client, const Lookup& lookup, const ServingLimits& limits);

// Reads one request from `socket` (connected to `peer`, driven through `io`) and answers it. A request that stops
// arriving or takes too long in all, or an answer head that cannot be written in time, is given up with a debug
// line; a peer that goes away gets nothing more; any other failure ends the connection with a log line. Throws
// nothing; leaves the socket open for the caller to close.
void serve_connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                      const boost::asio::ip::tcp::endpoint& peer, const Lookup& lookup, const ServingLimits& limits);

// Ends a connection the way every answer ends: no more bytes from us, then the socket goes.
void close_connection(boost::asio::ip::tcp::socket& socket);

// The log line of a failure that ended a connection from `client`, its text redacted.
void log_connection_failure(const std::string& client, const std::exception& error);

// An Asio failure as the standard library's error, keeping the system's number (and so its description).
[[noreturn]] void raise_system_error(const boost::system::error_code& error, const char* what);

}  // namespace halvane_agent::media_server
