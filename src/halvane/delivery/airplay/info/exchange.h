// The wire side of asking an AirPlay receiver about itself: one TCP connection, one fixed request for /info in
// RTSP framing, the answer's status line, header block and (for a 200) body read under strict limits, and the
// connection closed on every way out. It does not look inside the body. Private to info.cpp.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/async/async.h"

namespace halvane::delivery::airplay::detail {

inline constexpr std::size_t MAX_BODY_BYTES = 262144;  // the largest Content-Length taken; itself included
inline constexpr std::size_t MAX_HEADER_LINES = 64;    // lines after the status line, the blank one included
inline constexpr std::size_t MAX_LINE_BYTES = 65536;   // one line before its LF

// A well-formed answer: the status, and the body of a 200 (empty for any other status).
struct Answer {
  int status = 0;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// One exchange with the receiver at `address` (an IP literal, or a name the system's resolver knows), all of it
// (a name's lookup, the racing connections to its addresses as net::connect_first makes them, write, reads and the
// close) under one deadline `timeout_s` from now. Nullopt when what came back is not a well-formed answer. Fails with OSError (an fs::SystemError carrying the errno) for a
// connection error, OSError for a name the resolver does not know, and with TimeoutError (empty message) when the
// deadline passes; a cancellation is delivered as Cancelled. The connection is closed before any of these leaves.
async::Awaitable<std::optional<Answer>> ask(std::string address, int port, double timeout_s);

// The status of a whole status line (its line end included): "RTSP" or "HTTP", "/1.", "0" or "1", one space,
// three ASCII digits, optionally a space and a reason without CR or LF, an optional CR, then LF.
std::optional<int> status_of(std::string_view line);

// The length of a 200's body from the header block (lower-cased names): one or more ASCII digits and nothing
// else, at most MAX_BODY_BYTES.
std::optional<std::size_t> content_length(const std::map<std::string, std::string>& headers);

}  // namespace halvane::delivery::airplay::detail
