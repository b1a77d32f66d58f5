// Serving one connection of the media server: its one request read, and answered the way a plain HTTP/1.0 server
// does, streaming a checked file or sending a short error page. It runs on a connection thread, which drives the
// socket through an event context of its own so that every wait has an exact limit and a stop can wake it; a step
// that can complete at once (the request has arrived, the answer fits the socket's buffer) is taken without a round
// through it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>

#include "halvane_agent/media_server/http_server.h"

namespace halvane_agent::media_server {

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
