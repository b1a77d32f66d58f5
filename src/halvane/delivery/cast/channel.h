// One connection to a Cast device on the event loop: TLS to the device's port (devices show self-signed
// certificates, so none is checked), the connection, heartbeat, receiver and media namespaces, request ids
// matched to their answers, and the media statuses of the one media session this connection loaded handed to
// listeners. A reader task and a heartbeat task run while the connection is open; disconnect() ends both. The
// state lives behind a shared_ptr, so a caller that leaves early never pulls it from under those tasks.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "halvane/async/async.h"
#include "halvane/delivery/cast/limits.h"
#include "halvane/json/json.h"
#include "halvane/time/uuid.h"

namespace halvane::delivery::cast {

// What a media session reports: the player's state and, when idle, why.
struct MediaStatus {
  std::string player_state;
  std::optional<std::string> idle_reason;
  bool operator==(const MediaStatus&) const = default;
};

// Told about the media session this connection loaded, on the event loop.
class MediaListener {
 public:
  virtual ~MediaListener() = default;
  virtual void on_media_status(const MediaStatus& status) = 0;
  // The device refused to load the media; either number may be missing from its answer.
  virtual void on_load_failed(std::optional<long long> item_id, std::optional<long long> error_code) = 0;
  // The connection ended while the listener was registered; `error` says why.
  virtual void on_lost(std::exception_ptr error) = 0;
};

struct Endpoint {
  std::string address;  // an IP literal, or a name the system's resolver knows
  std::uint16_t port = CAST_PORT;
  time::Uuid uuid;
  std::optional<std::string> model_name;
  std::string friendly_name;
};

// A socket failure as texts show it: the system's name of the error number (the one mapping fs::error_kind
// keeps) and its "[Errno n] text" message; a time limit is "TimeoutError", the device's closing a CastError.
CastError socket_error(const boost::system::error_code& ec);

class Channel {
 public:
  // The address's lookup (a name's, net/lookup.h), TCP to the first of its addresses that answers (raced as
  // net::connect_first does) and TLS, all within limits.connect_s however the device spends it;
  // then the virtual connection to the platform and a status request. One try. Throws CastError (kinds as the
  // failure: "ConnectionRefusedError", "TimeoutError", "OSError" for a name the resolver does not know, ...).
  static async::Awaitable<std::shared_ptr<Channel>> open(Endpoint endpoint, Limits limits);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for the device's first receiver status, at most timeout_s; CastError when it does not come or the
  // connection ends first. A device that lets this wait, or any wait for an answer, pass loses the connection:
  // its socket is closed then, whatever it still sends.
  async::Awaitable<void> wait_ready(double timeout_s);

  // From the last receiver status: the volume level (0.0 to 1.0) and the running application's id.
  std::optional<double> volume_level() const;
  std::optional<std::string> app_id() const;

  // Sends a SET_VOLUME request.
  async::Awaitable<void> set_volume(double level);
  void add_media_listener(std::shared_ptr<MediaListener> listener);
  // Brings up the Default Media Receiver when it is not running (waiting for the device to say so), joins it,
  // and sends LOAD; returns once LOAD is sent. The statuses of the session it starts go to the listeners.
  async::Awaitable<void> load(std::string url, std::string content_type, std::optional<std::string> stream_type);
  // Whether a stop waits for the device to answer it or returns once it is sent.
  enum class Stop { answered, sent };
  // Stops the media session of the Default Media Receiver: the one this connection loaded, else the one the
  // receiver reports when asked (that question is always answered first). False when there was none to stop.
  async::Awaitable<bool> stop_media(Stop until = Stop::answered);
  // Asks the device to quit the running application (nothing is sent when none runs).
  async::Awaitable<void> quit_app();
  // Says goodbye, lets the device close its side for at most timeout_s, closes the socket and ends the
  // connection's tasks before it returns. Never throws.
  async::Awaitable<void> disconnect(double timeout_s);

  struct State;

 private:
  explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace halvane::delivery::cast
