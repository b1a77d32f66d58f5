// What an AirPlay receiver says about itself when asked GET /info on its TCP port: its own description (a
// property list), that description as a speaker candidate for adding a speaker by its address, and whether
// anything at an address answers as an AirPlay receiver at all. This identifies a receiver without mDNS, which
// does not cross from one network segment to another. Each call opens its own connection and keeps nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/plist.h"
#include "halvane/delivery/records.h"
#include "halvane/error_types.h"

namespace halvane::delivery::airplay {

inline constexpr int AIRPLAY_PORT = 7000;
inline constexpr double INFO_TIMEOUT_S = 3.0;
// What a receiver is sent: an AirPlay sender's request in RTSP framing (a HomePod answers a plain HTTP request
// for /info with 403), the same 59 bytes every time.
inline constexpr std::string_view INFO_REQUEST =
    "GET /info RTSP/1.0\r\n"
    "User-Agent: AirPlay/550.10\r\n"
    "CSeq: 0\r\n"
    "\r\n";

// A receiver answered /info well-formed but with a status other than 200: something is there and will not say
// who it is. The message names the address and the status.
class InfoRefusedError : public Error {
 public:
  InfoRefusedError(std::string address, int status, std::source_location where = std::source_location::current());
  std::string_view kind() const noexcept override { return "InfoRefusedError"; }
  const std::string& address() const noexcept { return address_; }
  int status() const noexcept { return status_; }

 private:
  std::string address_;
  int status_;
};

struct InfoOptions {
  int port = AIRPLAY_PORT;
  double timeout_s = INFO_TIMEOUT_S;  // for the whole exchange: connect, request, answer and close
};

// The receiver's own description, whole, as its property list's top dictionary; none when what answered was
// not a well-formed answer, its body not a property list (logged "delivery.airplay_info.unreadable"), or its
// top value not a dictionary. Throws InfoRefusedError for a well-formed answer other than 200; a connection
// error (OSError) and the time-out (TimeoutError) pass to the caller. `address` is an IP literal or a host name.
async::Awaitable<std::optional<plist::Dict>> info(std::string address, InfoOptions options = {});

// The description as a candidate for adding the speaker by its address: platform "airplay"; name, model and
// identifier ("deviceID", else "pi") from the description, the address standing in for a missing name or
// identifier; the capabilities "airplay_features" and "airplay_txt". None when nothing there answered as an
// AirPlay receiver (a connection error or the time-out logged "delivery.airplay_info.no_answer" at debug).
// InfoRefusedError passes to the caller: a receiver that will not identify itself is for a person to fix.
async::Awaitable<std::optional<Candidate>> candidate(std::string address, InfoOptions options = {});

// Whether anything at the address answered as an AirPlay receiver, within INFO_TIMEOUT_S: any well-formed
// answer counts, a refusal included. Connection errors and the time-out give false (logged
// "delivery.airplay_info.unreachable"); nothing is raised for them.
async::Awaitable<bool> reachable(std::string address, int port = AIRPLAY_PORT);

}  // namespace halvane::delivery::airplay
