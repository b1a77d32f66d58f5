// The connection pool behind http.h: Beast over Asio streams, one call per connection at a time, idle
// connections kept for reuse while the server keeps them alive; each exchange is wire.h's, which reads the answer.
// Every raw Asio wait here is bounded by the stream's own expiry (or a timer), so a silent server ends as a
// *Timeout failure, never a hang; a server that floods a step the expiry cannot see ends at the same limit, by the
// read loop's look at the clock or by a closer.
#include "halvane/http/http.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "halvane/async/async.h"
#include "halvane/http/wire.h"
#include "halvane/net/connect.h"
#include "halvane/net/lookup.h"
#include "halvane/net/reach.h"
#include "halvane/net/sockets.h"
#include "halvane/net/url.h"
#include "halvane/time/span.h"

namespace halvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using wire::RECEIVE_BYTES;
constexpr std::size_t READ_CHUNK = wire::ROOM_BYTES;

// Beyond a day is "practically never".
std::chrono::steady_clock::duration seconds(double value) { return time::seconds_span(value, time::DAY_S); }

using wire::ABORTED;
using wire::TIMED_OUT;

// Why a plain-http call failed whose server name resolved to no address of this machine.
constexpr const char* NOT_THIS_MACHINE =
    "the server's plain-http address must be this machine, and its name has no loopback address";

struct Connection {
  // Each read asks the socket for as much as the buffer has room for (but at least 512 bytes): left to grow on
  // its own, the buffer stays at 512 bytes, since the parser takes every body byte out of it, and a large answer
  // came in 512-byte reads, a round of the event loop each (a 0.65 MB plan: 1,270 rounds, 17 ms of its time;
  // now 40).
  Connection() { buffer.reserve(RECEIVE_BYTES); }

  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  // The room each answer's body is read into, kept for the connection's life: made afresh for every answer, its
  // pages were taken from the system again on the event loop's thread each time (a long-poll's answers come on
  // one kept connection), and on a virtual machine each page taken can cost tens of microseconds.
  std::unique_ptr<char[]> room{new char[READ_CHUNK]};
  Clock::time_point idle_since{};

  beast::tcp_stream& tcp_layer() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  void close() {
    error_code ignored;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().socket().close(ignored);
  }

  // Whether the server has closed an idle connection, or sent something no request asked for: then it must
  // not carry another request.
  bool stale() {
    if (buffer.size() != 0) return true;
    auto& socket = tcp_layer().socket();
    if (!socket.is_open()) return true;
    if (tls && SSL_pending(tls->native_handle()) > 0) return true;
    return net::readable_now(socket.native_handle());
  }
};

// A call waiting for a free place in a full pool. It is handed either an idle connection or the right to open
// one, and woken by cancelling its timer.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;
  bool place = false;                      // granted a place in the pool (not only woken by close)
  std::unique_ptr<Connection> connection;  // null with a place: open a new one
};

}  // namespace

BodyTooLargeError::BodyTooLargeError(std::size_t limit, int status, std::source_location where)
    : TransportError("RemoteProtocolError", "the answer's body is larger than " + std::to_string(limit) + " bytes",
                     where),
      limit_(limit),
      status_(status) {}

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  PoolOptions options;
  bool use_tls = false;
  std::string host;         // as resolved and verified, without brackets
  std::string host_header;  // as the Host header writes it
  std::uint16_t port = 0;
  std::string path_prefix;
  std::optional<asio::ssl::context> ssl;

  std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
  std::size_t open = 0;                           // places taken: connections in use, idle or being opened
  std::deque<Waiter*> waiters;
  bool closed = false;

  explicit Impl(PoolOptions given) : options(std::move(given)) {
    auto parts = net::split_url(options.base_url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http") || !parts->host || parts->host->empty() ||
        parts->user || parts->query || parts->fragment) {
      throw ValueError("not an http or https address with a host");
    }
    use_tls = parts->scheme == "https";
    host = *parts->host;
    int port_number = parts->port.value_or(use_tls ? 443 : 80);
    port = static_cast<std::uint16_t>(port_number);
    if (!use_tls && !net::names_this_machine(host)) throw ValueError("plain http is only for a server on this machine");
    host_header = wire::host_header(host, port_number, use_tls);
    path_prefix = parts->path;
    while (!path_prefix.empty() && path_prefix.back() == '/') path_prefix.pop_back();
    if (use_tls) ssl.emplace(wire::verified_context());
  }

  // ---- places in the pool ------------------------------------------------------------------------------------
  void free_place() {
    while (!waiters.empty()) {
      Waiter* waiter = waiters.front();
      waiters.pop_front();
      waiter->granted = true;
      waiter->place = true;
      waiter->timer.cancel();
      return;  // the place passes to the waiter
    }
    --open;
  }

  void give_back(std::unique_ptr<Connection> connection) {
    if (closed) {
      connection->close();
      --open;
      return;
    }
    if (!waiters.empty()) {
      Waiter* waiter = waiters.front();
      waiters.pop_front();
      waiter->granted = true;
      waiter->place = true;
      waiter->connection = std::move(connection);
      waiter->timer.cancel();
      return;
    }
    connection->idle_since = Clock::now();
    idle.push_back(std::move(connection));
  }

  void discard(std::unique_ptr<Connection> connection) {
    if (connection) connection->close();
    free_place();
  }

  // An idle connection fit for reuse, or null; stale and expired ones are closed on the way.
  std::unique_ptr<Connection> take_idle() {
    while (!idle.empty()) {
      auto connection = std::move(idle.back());
      idle.pop_back();
      bool expired = Clock::now() - connection->idle_since > seconds(options.keepalive_expiry_s);
      if (!expired && !connection->stale()) return connection;
      connection->close();
      --open;
    }
    return nullptr;
  }

  // A place in the pool: an idle connection, or null with the right to open one.
  async::Awaitable<std::unique_ptr<Connection>> acquire(double phase_s) {
    if (closed) throw TransportError("PoolClosed", "the connection pool is closed");
    if (waiters.empty()) {
      if (auto connection = take_idle()) co_return connection;
      if (open < options.max_connections) {
        ++open;
        co_return nullptr;
      }
    }
    async::throw_if_cancelled();
    Waiter waiter(co_await asio::this_coro::executor);
    waiter.timer.expires_after(seconds(phase_s));
    waiters.push_back(&waiter);
    // However this frame ends (even destroyed while suspended), the queue never keeps a pointer to it.
    struct Leave {
      std::deque<Waiter*>& queue;
      Waiter* waiter;
      ~Leave() { std::erase(queue, waiter); }
    } leave{waiters, &waiter};
    auto [ec] = co_await waiter.timer.async_wait(async::as_tuple_awaitable);
    if (waiter.granted) {
      if (closed) {
        if (waiter.place) discard(std::move(waiter.connection));
        throw TransportError("PoolClosed", "the connection pool is closed");
      }
      co_return std::move(waiter.connection);
    }
    if (async::aborted_by_caller(ec)) throw TransportError("PoolTimeout", ABORTED);
    throw TransportError("PoolTimeout", TIMED_OUT);
  }

  // ---- opening a connection ---------------------------------------------------------------------------------
  // Only the configured host is ever looked up. A lookup can hang for good, so it runs where it may be
  // abandoned at the connect limit. Plain http goes to this machine alone: a name allowed it for naming this
  // machine is connected to at its loopback addresses only, whatever else the resolver answers for it, so that no
  // request (and no token) leaves in clear for another host.
  async::Awaitable<net::TcpAddresses> resolve(double limit_s) {
    net::TcpAddresses endpoints;
    try {
      endpoints = co_await net::tcp_endpoints(host, port, limit_s, net::LookupFor::server);
    } catch (const TimeoutError&) {
      throw TransportError("ConnectTimeout", TIMED_OUT);
    } catch (const net::NoAddressError&) {
      throw TransportError("ConnectError", "the server's name has no address");
    } catch (const net::ResolveError& error) {
      throw TransportError("ConnectError", error.what());
    }
    if (!use_tls) {
      // A name of this machine has both families at hand: the one still to come is waited for, not raced.
      const auto late = net::TcpAddresses::usable(co_await endpoints.late.wait());
      endpoints.endpoints.insert(endpoints.endpoints.end(), late.begin(), late.end());
      endpoints.late = {};
      std::erase_if(endpoints.endpoints,
                    [](const tcp::endpoint& at) { return !net::names_this_machine(at.address().to_string()); });
      if (endpoints.endpoints.empty()) throw TransportError("ConnectError", NOT_THIS_MACHINE);
    }
    co_return endpoints;
  }

  async::Awaitable<std::unique_ptr<Connection>> connect(const Timeouts& timeouts) {
    auto started = Clock::now();
    auto endpoints = co_await resolve(timeouts.connect_s);
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_unique<Connection>();
    if (use_tls) {
      connection->tls.emplace(executor, *ssl);
    } else {
      connection->plain.emplace(executor);
    }
    auto& stream = connection->tcp_layer();
    // One limit covers the TCP connection and the TLS handshake together: the expiry ends a wait still pending at
    // it, and the closer a handshake that a server keeps fed and so never leaves waiting. The addresses race to
    // connect, the first to answer taken.
    const auto until = started + seconds(timeouts.connect_s);
    stream.expires_at(until);
    wire::Closer closer(executor, until);
    closer.watch(&stream);
    async::throw_if_cancelled();
    const error_code ec =
        closer.outcome(wire::Step::connect, co_await net::connect_first(stream.socket(), endpoints, until));
    if (ec == beast::error::timeout) throw TransportError("ConnectTimeout", TIMED_OUT);
    if (async::aborted_by_caller(ec)) throw TransportError("ConnectError", ABORTED);
    if (ec) throw TransportError("ConnectError", ec.message());
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (use_tls) {
      SSL* handle = connection->tls->native_handle();
      if (!wire::expect_host(handle, host)) throw TransportError("ConnectError", "the server's name cannot be checked");
      async::throw_if_cancelled();
      auto [handshaken] =
          co_await connection->tls->async_handshake(asio::ssl::stream_base::client, async::as_tuple_awaitable);
      const error_code handshake_ec = closer.outcome(wire::Step::handshake, handshaken);
      if (handshake_ec == beast::error::timeout) throw TransportError("ConnectTimeout", TIMED_OUT);
      if (async::aborted_by_caller(handshake_ec)) throw TransportError("ConnectError", ABORTED);
      if (handshake_ec) {
        std::string text = handshake_ec.message();
        long verified = SSL_get_verify_result(handle);
        if (verified != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verified));
        throw TransportError("ConnectError", text);
      }
    }
    stream.expires_never();
    co_return connection;
  }

  // ---- one exchange ---------------------------------------------------------------------------------------------
  async::Awaitable<Response> exchange(Connection& connection, const wire::RequestMessage& message,
                                      const Request& request, std::size_t body_limit, bool& reusable) {
    auto& lowest = connection.tcp_layer();
    std::optional<Clock::time_point> deadline;
    if (request.timeouts.answer_s) deadline = Clock::now() + seconds(*request.timeouts.answer_s);
    // Each wait has the phase's limit, cut short by the whole answer's deadline when there is one.
    auto arm = [&] {
      auto until = Clock::now() + seconds(request.timeouts.phase_s);
      if (deadline) until = std::min(until, *deadline);
      lowest.expires_at(until);
      return until;
    };
    wire::AnswerReader reader(request, body_limit, {connection.room.get(), READ_CHUNK});
    if (connection.tls) {
      co_await wire::exchange(*connection.tls, connection.buffer, message, reader, arm);
    } else {
      co_await wire::exchange(*connection.plain, connection.buffer, message, reader, arm);
    }
    lowest.expires_never();
    Response response = reader.finish();
    // After a 101 the connection speaks another protocol; nor is the rest of a body left unread.
    auto& parser = reader.parser();
    reusable = reader.body_wanted() && parser.get().keep_alive() && response.status >= 200 && !parser.need_eof();
    co_return response;
  }

  wire::RequestMessage build(const Request& request) const {
    Headers headers{{"User-Agent", options.user_agent}};
    headers.insert(headers.end(), request.headers.begin(), request.headers.end());
    auto message = wire::message(request.method, path_prefix + request.target, host_header, headers, request.body);
    message.keep_alive(true);
    return message;
  }

  async::Awaitable<Response> send(Request request) {
    auto self = shared_from_this();
    auto message = build(request);
    auto connection = co_await acquire(request.timeouts.phase_s);
    if (!connection) {
      try {
        connection = co_await connect(request.timeouts);
      } catch (...) {
        free_place();
        throw;
      }
    }
    const std::size_t body_limit = wire::body_limit_of(request, options.max_body_bytes);
    bool reusable = false;
    std::optional<Response> response;
    try {
      response = co_await exchange(*connection, message, request, body_limit, reusable);
    } catch (...) {
      // Whatever cut the exchange short (a limit, a failure, the task's cancellation) leaves the connection in
      // an unknown state: it is closed, never handed back.
      discard(std::move(connection));
      throw;
    }
    if (reusable) {
      give_back(std::move(connection));
    } else {
      discard(std::move(connection));
    }
    co_return std::move(*response);
  }

  void close_all() {
    closed = true;
    for (auto& connection : idle) {
      connection->close();
      --open;
    }
    idle.clear();
    auto waiting = std::move(waiters);
    waiters.clear();
    for (Waiter* waiter : waiting) {
      waiter->granted = true;
      waiter->timer.cancel();
    }
  }
};

Pool::Pool(PoolOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Pool::~Pool() {
  if (impl_) impl_->close_all();
}

async::Awaitable<Response> Pool::send(Request request) { return impl_->send(std::move(request)); }

async::Awaitable<void> Pool::close() {
  impl_->close_all();
  co_return;
}

}  // namespace halvane::http
