#include "halvane/delivery/cast/channel.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "halvane/async/async.h"
#include "halvane/async/limit.h"
#include "halvane/delivery/cast/message.h"
#include "halvane/fs/durable.h"
#include "halvane/http/wire.h"
#include "halvane/json/member.h"
#include "halvane/net/connect.h"
#include "halvane/net/lookup.h"
#include "halvane/net/sockets.h"
#include "halvane/time/span.h"

namespace halvane::delivery::cast {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using json::Json;
// Untrusted payloads are read a member of the wanted type at a time, anything else counting as not sent.
using halvane::json::find_member;
using halvane::json::integer_member;
using halvane::json::text_member;

std::string compact(const Json& payload) {
  return json::dumps(payload, {.sort_keys = false, .ensure_ascii = true, .item_separator = ",", .key_separator = ":"});
}

// A payload of the given type. (Payloads are built outside co_await expressions: g++ 12 miscompiles braced
// initialisers of string literals inside them.)
Json typed(std::string_view type) {
  Json payload = Json::object();
  payload["type"] = type;
  return payload;
}

Json typed(std::string_view type, std::string_view key, Json value) {
  Json payload = typed(type);
  payload[std::string(key)] = std::move(value);
  return payload;
}

Json volume_request(double level, long long request_id) {
  Json volume = Json::object();
  volume["level"] = level;
  Json payload = typed("SET_VOLUME", "volume", std::move(volume));
  payload["requestId"] = request_id;
  return payload;
}

// What an error answer says about itself, for the message of the failure it becomes.
std::string reason_of(const Json& answer) {
  std::string type = text_member(answer, "type").value_or("no answer type");
  if (auto reason = text_member(answer, "reason")) return type + ": " + *reason;
  return type;
}

}  // namespace

CastError socket_error(const error_code& ec) {
  if (ec == beast::error::timeout) return CastError("TimeoutError", "timed out");
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return CastError("the device closed the connection");
  }
  if (ec.category() == asio::error::get_system_category()) {
    return CastError(std::string(fs::error_kind(ec)), fs::error_text(ec));
  }
  return CastError("OSError", ec.message());
}

struct Channel::State : std::enable_shared_from_this<State> {
  State(const async::Executor& executor, Endpoint endpoint_, Limits limits_)
      : endpoint(std::move(endpoint_)), limits(limits_), ssl(asio::ssl::context::tls_client) {
    // Devices present certificates of their own making: the connection is encrypted but the peer unverified.
    ssl.set_verify_mode(asio::ssl::verify_none);
    stream.emplace(executor, ssl);
  }

  struct Pending {
    async::Event done;
    Json answer;
    std::exception_ptr error;
  };

  struct App {
    std::string app_id;
    std::optional<std::string> session_id;
    std::optional<std::string> transport_id;
  };

  Endpoint endpoint;
  Limits limits;
  asio::ssl::context ssl;
  std::optional<asio::ssl::stream<beast::tcp_stream>> stream;
  async::AsyncMutex write_lock;
  async::Task reader;
  async::Task heartbeat;

  bool closed = false;            // by us or by the device; nothing more is sent
  std::exception_ptr lost_error;  // why the device went, when it did
  async::Event ready_or_lost;
  bool ready = false;
  std::shared_ptr<async::Event> status_changed = std::make_shared<async::Event>();
  double last_heard = 0;

  std::optional<double> volume_level;
  std::optional<App> app;
  std::optional<std::string> joined_transport;  // the application we opened a virtual connection to

  long long next_request_id = 1;
  std::map<long long, std::shared_ptr<Pending>> pending;

  std::optional<long long> load_request;
  std::optional<long long> media_session;
  std::vector<Json> held;  // statuses that came while our LOAD's answer was still awaited
  std::vector<std::shared_ptr<MediaListener>> listeners;

  double now() const { return async::system_clock().monotonic(); }

  // ---- ending ----------------------------------------------------------------------------------------------
  void close_socket() {
    error_code ignored;
    beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream).close();
  }

  // The connection is gone (the device left, broke the protocol or fell silent): everything waiting hears why.
  void lose(const CastError& error) {
    if (closed) return;
    closed = true;
    lost_error = std::make_exception_ptr(error);
    close_socket();
    for (auto& [id, waiting] : pending) {
      waiting->error = lost_error;
      waiting->done.set();
    }
    pending.clear();
    auto told = listeners;
    for (auto& listener : told) listener->on_lost(lost_error);
    ready_or_lost.set();
    status_changed->set();
  }

  // A wait for the device passed its limit: the connection ends with it, so that nothing the device still sends
  // (records that carry no message, say) keeps the socket.
  [[noreturn]] void give_up(const CastError& error) {
    lose(error);
    throw error;
  }

  [[noreturn]] void throw_closed() const {
    if (lost_error) std::rethrow_exception(lost_error);
    throw CastError("the connection to the device is closed");
  }

  // ---- sending ---------------------------------------------------------------------------------------------
  // Arguments by view or reference, never by value: the callers' payloads are named locals (g++ 12 destroys
  // temporaries passed by value inside a co_await expression twice).
  async::Awaitable<void> send(std::string_view name_space, std::string_view destination, const Json& payload) {
    if (closed) throw_closed();
    std::string bytes = frame(CastMessage{.source_id = std::string(SENDER_ID),
                                          .destination_id = std::string(destination),
                                          .name_space = std::string(name_space),
                                          .payload_utf8 = compact(payload)});
    auto self = shared_from_this();
    async::Guard guard = co_await write_lock.lock();
    if (closed) throw_closed();
    async::throw_if_cancelled();
    // A device that takes nothing more (while it floods us with pings to answer, say) would hold the write, and
    // every send and goodbye queued behind it, for good: the write has the connect limit, and the connection ends
    // with it.
    asio::steady_timer limit(stream->get_executor());
    limit.expires_after(time::seconds_span(limits.connect_s, time::DAY_S));
    limit.async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto state = weak.lock()) state->lose(CastError("TimeoutError", "the device took nothing more in time"));
    });
    auto [ec, written] = co_await asio::async_write(*stream, asio::buffer(bytes), async::as_tuple_awaitable);
    limit.cancel();
    (void)written;
    if (async::aborted_by_caller(ec)) throw_closed();
    if (ec) {
      lose(socket_error(ec));
      throw_closed();
    }
  }

  // Sends a request with a fresh id and waits at most timeout_s for the answer that carries the id.
  async::Awaitable<Json> request(std::string_view name_space, std::string_view destination, const Json& question,
                                 double timeout_s) {
    auto self = shared_from_this();
    const long long id = next_request_id++;
    Json payload = question;
    payload["requestId"] = id;
    auto waiting = std::make_shared<Pending>();
    pending[id] = waiting;
    struct Forget {
      std::shared_ptr<State> state;
      long long id;
      ~Forget() { state->pending.erase(id); }
    } forget{self, id};
    co_await send(name_space, destination, payload);
    const bool answered = co_await waiting->done.wait_for(timeout_s);
    if (waiting->error) std::rethrow_exception(waiting->error);
    if (!answered) give_up(CastError("TimeoutError", "the device did not answer in time"));
    co_return waiting->answer;
  }

  long long take_request_id() { return next_request_id++; }

  // ---- reading ---------------------------------------------------------------------------------------------
  async::Awaitable<void> read_loop() {
    auto self = shared_from_this();
    for (;;) {
      std::array<unsigned char, 4> head{};
      async::throw_if_cancelled();
      auto [head_ec, head_read] = co_await asio::async_read(*stream, asio::buffer(head), async::as_tuple_awaitable);
      (void)head_read;
      if (head_ec) co_return ended(head_ec);
      const std::uint32_t length = frame_length(head.data());
      if (length > MAX_MESSAGE_BYTES) {
        lose(CastError("the device sent a message of " + std::to_string(length) + " bytes, more than " +
                       std::to_string(MAX_MESSAGE_BYTES)));
        co_return;
      }
      std::string body(length, '\0');
      auto [body_ec, body_read] = co_await asio::async_read(*stream, asio::buffer(body), async::as_tuple_awaitable);
      (void)body_read;
      if (body_ec) co_return ended(body_ec);
      last_heard = now();
      std::optional<CastMessage> message;
      std::optional<Json> payload;
      try {
        message = decode(body);
        if (message->payload_utf8) payload = parse_payload(*message->payload_utf8);
      } catch (const ValueError& error) {
        lose(CastError(std::string("the device broke the protocol: ") + error.what()));
        co_return;
      }
      // Once closed, what still comes is only drained; a binary payload is device authentication, which we
      // never ask for.
      if (closed || !payload) continue;
      co_await handle(*message, *payload);
    }
  }

  // The reader's end. An abort is the loss of the channel first and a cancellation after: the requests waiting
  // on it and its listeners hear why it ended even when the reader's own task was the one stopped.
  void ended(const error_code& ec) {
    if (ec == asio::error::operation_aborted) {
      if (!closed) lose(CastError("the connection was aborted"));
      async::throw_if_cancelled();
      return;
    }
    lose(socket_error(ec));
  }

  async::Awaitable<void> handle(const CastMessage& message, const Json& payload) {
    const std::string type = text_member(payload, "type").value_or("");
    if (auto id = integer_member(payload, "requestId"); id && *id != 0) {
      auto found = pending.find(*id);
      if (found != pending.end()) {
        found->second->answer = payload;
        found->second->done.set();
      }
    }
    if (message.name_space == NS_HEARTBEAT) {
      if (type == "PING") {
        try {
          const Json pong = typed("PONG");
          co_await send(NS_HEARTBEAT, message.source_id, pong);
        } catch (const CastError&) {  // the connection is lost; the reader ends with it
        }
      }
    } else if (message.name_space == NS_CONNECTION) {
      if (type == "CLOSE") {
        if (message.source_id == RECEIVER_ID) {
          lose(CastError("the device closed the connection"));
        } else if (joined_transport && message.source_id == *joined_transport) {
          joined_transport.reset();
        }
      }
    } else if (message.name_space == NS_RECEIVER) {
      if (type == "RECEIVER_STATUS") receiver_status(payload);
    } else if (message.name_space == NS_MEDIA) {
      if (type == "MEDIA_STATUS") {
        media_status(payload);
      } else if (type == "LOAD_FAILED") {
        if (load_request && integer_member(payload, "requestId") == load_request) {
          auto told = listeners;
          for (auto& listener : told) {
            listener->on_load_failed(integer_member(payload, "itemId"), integer_member(payload, "detailedErrorCode"));
          }
        }
      }
    }
  }

  void receiver_status(const Json& payload) {
    const Json* status = find_member(payload, "status");
    if (status == nullptr || !status->is_object()) return;
    if (const Json* volume = find_member(*status, "volume")) {
      const Json* level = find_member(*volume, "level");
      if (level != nullptr && level->is_number() && std::isfinite(level->get<double>())) {
        volume_level = level->get<double>();
      }
    }
    std::optional<App> running;
    const Json* apps = find_member(*status, "applications");
    if (apps != nullptr && apps->is_array() && !apps->empty()) {
      const Json& first = apps->front();
      if (auto id = text_member(first, "appId")) {
        running = App{*id, text_member(first, "sessionId"), text_member(first, "transportId")};
      }
    }
    if (!running || !app || running->transport_id != app->transport_id) joined_transport.reset();
    app = std::move(running);
    ready = true;
    ready_or_lost.set();
    auto changed = std::exchange(status_changed, std::make_shared<async::Event>());
    changed->set();
  }

  // Only our own media session reaches the listeners: a status of another session (the one our LOAD replaced,
  // say) says nothing about our sound.
  void media_status(const Json& payload) {
    const auto request_id = integer_member(payload, "requestId");
    if (load_request && request_id == load_request && !media_session) {
      if (const Json* entries = find_member(payload, "status"); entries != nullptr && entries->is_array()) {
        for (const Json& entry : *entries) {
          if (auto session = integer_member(entry, "mediaSessionId")) {
            media_session = session;
            break;
          }
        }
      }
      if (!media_session) return;
      deliver(payload);
      auto earlier = std::exchange(held, {});
      for (const Json& status : earlier) deliver(status);
      return;
    }
    if (media_session) {
      deliver(payload);
    } else if (load_request && held.size() < 16) {
      held.push_back(payload);
    }
  }

  void deliver(const Json& payload) {
    const Json* entries = find_member(payload, "status");
    if (entries == nullptr || !entries->is_array()) return;
    for (const Json& entry : *entries) {
      if (integer_member(entry, "mediaSessionId") != media_session) continue;
      auto state = text_member(entry, "playerState");
      if (!state) continue;
      MediaStatus status{*state, text_member(entry, "idleReason")};
      auto told = listeners;
      for (auto& listener : told) listener->on_media_status(status);
      if (closed) return;
    }
  }

  // ---- heartbeat -------------------------------------------------------------------------------------------
  async::Awaitable<void> beat() {
    auto self = shared_from_this();
    for (;;) {
      co_await async::sleep(limits.heartbeat_s);
      if (closed) co_return;
      if (now() - last_heard > limits.silence_s) {
        lose(CastError("TimeoutError", "the device stopped answering"));
        co_return;
      }
      try {
        const Json ping = typed("PING");
        co_await send(NS_HEARTBEAT, RECEIVER_ID, ping);
      } catch (const CastError&) {
        co_return;
      }
    }
  }

  // ---- the application -------------------------------------------------------------------------------------
  // Waits until the device reports the Default Media Receiver running with a transport, at most timeout_s.
  async::Awaitable<void> wait_for_receiver(double timeout_s) {
    const double deadline = now() + timeout_s;
    while (!(app && app->app_id == DEFAULT_MEDIA_RECEIVER && app->transport_id)) {
      if (closed) throw_closed();
      auto changed = status_changed;
      const double left = deadline - now();
      if (!(left > 0) || !co_await changed->wait_for(left)) {
        give_up(CastError("TimeoutError", "the device did not start its media receiver in time"));
      }
    }
  }

  async::Awaitable<std::string> join_receiver() {
    if (!(app && app->app_id == DEFAULT_MEDIA_RECEIVER && app->transport_id)) {
      const Json launch = typed("LAUNCH", "appId", DEFAULT_MEDIA_RECEIVER);
      Json answer = co_await request(NS_RECEIVER, RECEIVER_ID, launch, limits.connect_s);
      if (text_member(answer, "type") != "RECEIVER_STATUS") {
        throw CastError("the device could not start its media receiver (" + reason_of(answer) + ")");
      }
      co_await wait_for_receiver(limits.connect_s);
    }
    std::string transport = *app->transport_id;
    if (joined_transport != transport) {
      const Json join = typed("CONNECT", "origin", Json::object());
      co_await send(NS_CONNECTION, transport, join);
      joined_transport = transport;
    }
    co_return transport;
  }
};

async::Awaitable<std::shared_ptr<Channel>> Channel::open(Endpoint endpoint, Limits limits) {
  // One limit covers the lookup of a name, the racing TCP connections to its addresses and the TLS handshake, kept
  // by the closer alone: the stream's expiry would end only a wait still pending when it passes, never a handshake
  // that a device keeps fed (HelloRequests without end) and so never leaves waiting.
  const auto deadline = time::deadline_after(time::seconds_span(limits.connect_s, time::DAY_S));
  net::TcpAddresses addresses;
  try {
    addresses = co_await net::tcp_endpoints(endpoint.address, endpoint.port, limits.connect_s);
  } catch (const net::ResolveError& error) {
    throw CastError("OSError", "the speaker's name could not be resolved: " + std::string(error.what()));
  } catch (const TimeoutError&) {
    throw CastError("TimeoutError", "timed out");
  }
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, endpoint, limits);
  auto& layer = beast::get_lowest_layer(*state->stream);
  http::wire::Closer closer(executor, deadline);
  closer.watch(&layer);
  async::throw_if_cancelled();
  // The limit, once it has closed the stream, is the outcome whatever the step gave: it is delivered before a
  // cancellation that came meanwhile.
  const error_code connect_ec =
      closer.outcome(http::wire::Step::connect, co_await net::connect_first(layer.socket(), addresses, deadline));
  async::throw_if_cancelled(connect_ec);
  if (connect_ec) throw socket_error(connect_ec);
  error_code ignored;
  layer.socket().set_option(tcp::no_delay(true), ignored);
  async::throw_if_cancelled();
  auto [handshaken] =
      co_await state->stream->async_handshake(asio::ssl::stream_base::client, async::as_tuple_awaitable);
  const error_code handshake_ec = closer.outcome(http::wire::Step::handshake, handshaken);
  async::throw_if_cancelled(handshake_ec);
  // A timeout is the closer's, which has closed the stream already.
  if (handshake_ec == beast::error::timeout) throw socket_error(handshake_ec);
  if (handshake_ec) {
    state->close_socket();
    throw CastError("the TLS handshake failed: " + handshake_ec.message());
  }
  closer.watch(nullptr);
  state->last_heard = state->now();
  std::shared_ptr<Channel> channel(new Channel(state));
  state->reader = async::Task::spawn(executor, "cast.reader", [state]() { return state->read_loop(); });
  state->heartbeat = async::Task::spawn(executor, "cast.heartbeat", [state]() { return state->beat(); });
  const Json hello = typed("CONNECT", "origin", Json::object());
  co_await state->send(NS_CONNECTION, RECEIVER_ID, hello);
  const Json status = typed("GET_STATUS", "requestId", state->take_request_id());
  co_await state->send(NS_RECEIVER, RECEIVER_ID, status);
  co_return channel;
}

Channel::~Channel() {
  // A caller that never said goodbye: the tasks end at their next turn and the state goes with them.
  if (!state_->closed) {
    state_->closed = true;
    state_->close_socket();
  }
  state_->reader.cancel();
  state_->heartbeat.cancel();
}

async::Awaitable<void> Channel::wait_ready(double timeout_s) {
  auto state = state_;
  const bool woken = co_await state->ready_or_lost.wait_for(timeout_s);
  if (state->ready) co_return;
  if (state->lost_error) std::rethrow_exception(state->lost_error);
  (void)woken;
  state->give_up(CastError("TimeoutError", "the device did not report its status in time"));
}

std::optional<double> Channel::volume_level() const { return state_->volume_level; }

std::optional<std::string> Channel::app_id() const {
  if (!state_->app) return std::nullopt;
  return state_->app->app_id;
}

async::Awaitable<void> Channel::set_volume(double level) {
  auto state = state_;
  const Json request = volume_request(level, state->take_request_id());
  co_await state->send(NS_RECEIVER, RECEIVER_ID, request);
}

void Channel::add_media_listener(std::shared_ptr<MediaListener> listener) {
  state_->listeners.push_back(std::move(listener));
}

async::Awaitable<void> Channel::load(std::string url, std::string content_type,
                                     std::optional<std::string> stream_type) {
  auto state = state_;
  const std::string transport = co_await state->join_receiver();
  const long long id = state->take_request_id();
  state->load_request = id;
  state->media_session.reset();
  state->held.clear();
  Json media = Json::object();
  media["contentId"] = std::move(url);
  media["contentType"] = std::move(content_type);
  media["streamType"] = stream_type.value_or("BUFFERED");
  Json payload = typed("LOAD", "requestId", id);
  if (state->app && state->app->session_id) payload["sessionId"] = *state->app->session_id;
  payload["media"] = std::move(media);
  payload["autoplay"] = true;
  payload["currentTime"] = 0;
  co_await state->send(NS_MEDIA, transport, payload);
}

async::Awaitable<bool> Channel::stop_media(Stop until) {
  auto state = state_;
  if (state->closed) state->throw_closed();
  if (!(state->app && state->app->app_id == DEFAULT_MEDIA_RECEIVER && state->app->transport_id)) co_return false;
  const std::string transport = co_await state->join_receiver();
  std::optional<long long> session = state->media_session;
  if (!session) {
    const Json question = typed("GET_STATUS");
    Json answer = co_await state->request(NS_MEDIA, transport, question, state->limits.connect_s);
    if (const Json* entries = find_member(answer, "status"); entries != nullptr && entries->is_array()) {
      for (const Json& entry : *entries) {
        if ((session = integer_member(entry, "mediaSessionId"))) break;
      }
    }
  }
  if (!session) co_return false;
  const Json order = typed("STOP", "mediaSessionId", *session);
  if (until == Stop::sent) {
    Json payload = order;
    payload["requestId"] = state->take_request_id();
    co_await state->send(NS_MEDIA, transport, payload);
    co_return true;
  }
  Json answer = co_await state->request(NS_MEDIA, transport, order, state->limits.connect_s);
  if (text_member(answer, "type") != "MEDIA_STATUS") {
    throw CastError("the device did not stop the media (" + reason_of(answer) + ")");
  }
  co_return true;
}

async::Awaitable<void> Channel::quit_app() {
  auto state = state_;
  if (state->closed) state->throw_closed();
  if (!state->app) co_return;
  Json payload = typed("STOP", "requestId", state->take_request_id());
  if (state->app->session_id) payload["sessionId"] = *state->app->session_id;
  co_await state->send(NS_RECEIVER, RECEIVER_ID, payload);
}

async::Awaitable<void> Channel::disconnect(double timeout_s) {
  auto state = state_;
  state->heartbeat.cancel();
  if (!state->closed) {
    // Goodbyes are best effort: a device that has gone needs none.
    try {
      const Json goodbye = typed("CLOSE");
      if (state->joined_transport) {
        const std::string transport = *state->joined_transport;
        co_await state->send(NS_CONNECTION, transport, goodbye);
      }
      co_await state->send(NS_CONNECTION, RECEIVER_ID, goodbye);
    } catch (const CastError&) {
    }
    state->closed = true;
    // Half-close and let the reader drain until the device closes too: closing with its answers still unread
    // would reset the connection and could cost the device our last requests. A device that keeps it open past
    // the limit has the reader ended.
    error_code ignored;
    beast::get_lowest_layer(*state->stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (state->reader) co_await async::end_within(state->reader, timeout_s);
    state->close_socket();
  }
  // Both end here (the heartbeat was asked to stop first): nothing of the connection runs on.
  if (state->reader) co_await async::end_within(state->reader, 0);
  if (state->heartbeat) co_await async::end_within(state->heartbeat, 0);
}

}  // namespace halvane::delivery::cast
