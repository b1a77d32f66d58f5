// The connection pool behind http.h: Beast over Asio streams, one call per connection at a time, idle
// connections kept for reuse while the server keeps them alive. Every raw Asio wait here is bounded by the
// stream's own expiry (or a timer), so a silent server ends as a *Timeout failure, never a hang.
#include "halvane/http/http.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "halvane/net/url.h"

namespace halvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t HEADER_LIMIT = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::chrono::steady_clock::duration seconds(double value) {
  if (!(value > 0)) return std::chrono::steady_clock::duration::zero();
  // Beyond a day is "practically never": keeps the conversion far from overflow.
  value = std::min(value, 86400.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

std::string timed_out() { return "timed out"; }

// An operation_aborted is the calling task's cancellation (thrown as Cancelled) unless something else of the
// caller's own cut the wait short, which is a failure of the phase like any other.
[[noreturn]] void aborted(const char* kind) {
  async::throw_if_cancelled();
  throw TransportError(kind, "the operation was aborted");
}

struct Connection {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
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
    pollfd probe{socket.native_handle(), POLLIN, 0};
    int ready = ::poll(&probe, 1, 0);
    return ready != 0;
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

std::vector<tcp::endpoint> look_up(const std::string& name, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (status != 0) throw TransportError("ConnectError", ::gai_strerror(status));
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) throw TransportError("ConnectError", "the server's name has no address");
  return endpoints;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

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
  std::string port;
  std::string path_prefix;
  std::optional<asio::ip::address> literal;  // the host when it is an IP address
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
    port = std::to_string(port_number);
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) literal = address;
    bool loopback = host == "localhost" || (literal && literal->is_loopback());
    if (!use_tls && !loopback) throw ValueError("plain http is only for a server on this machine");
    std::string shown_host = literal && literal->is_v6() ? "[" + host + "]" : host;
    bool default_port = port_number == (use_tls ? 443 : 80);
    host_header = default_port ? shown_host : shown_host + ":" + port;
    path_prefix = parts->path;
    while (!path_prefix.empty() && path_prefix.back() == '/') path_prefix.pop_back();
    if (use_tls) {
      ssl.emplace(asio::ssl::context::tls_client);
      ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      // The system's authorities, or SSL_CERT_FILE / SSL_CERT_DIR where they are set. Never switched off.
      ssl->set_default_verify_paths();
      ssl->set_verify_mode(asio::ssl::verify_peer);
    }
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
    auto [ec] = co_await waiter.timer.async_wait(as_tuple_awaitable);
    if (waiter.granted) {
      if (closed) {
        if (waiter.place) discard(std::move(waiter.connection));
        throw TransportError("PoolClosed", "the connection pool is closed");
      }
      co_return std::move(waiter.connection);
    }
    if (ec == asio::error::operation_aborted) aborted("PoolTimeout");
    throw TransportError("PoolTimeout", timed_out());
  }

  // ---- opening a connection ---------------------------------------------------------------------------------
  // Only the configured host is ever looked up. A lookup can hang for good, so it runs where it may be
  // abandoned at the connect limit.
  async::Awaitable<std::vector<tcp::endpoint>> resolve(double limit_s) {
    if (literal) {
      co_return std::vector<tcp::endpoint>{tcp::endpoint(*literal, static_cast<unsigned short>(std::stoi(port)))};
    }
    // A named job, not a temporary inside the co_await expression (g++ 12 mishandles such temporaries).
    auto job = [name = host, service = port] { return look_up(name, service); };
    try {
      co_return co_await async::offload_abandonable(std::move(job), limit_s);
    } catch (const TimeoutError&) {
      throw TransportError("ConnectTimeout", timed_out());
    }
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
    // One limit covers the TCP connection and the TLS handshake together.
    auto left = seconds(timeouts.connect_s) - (Clock::now() - started);
    stream.expires_after(std::max(left, Clock::duration::zero()));
    async::throw_if_cancelled();
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, as_tuple_awaitable);
    (void)endpoint;
    if (ec == beast::error::timeout) throw TransportError("ConnectTimeout", timed_out());
    if (ec == asio::error::operation_aborted) aborted("ConnectError");
    if (ec) throw TransportError("ConnectError", ec.message());
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (use_tls) {
      SSL* handle = connection->tls->native_handle();
      bool name_set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1
                              : SSL_set1_host(handle, host.c_str()) == 1 &&
                                    SSL_set_tlsext_host_name(handle, host.c_str()) == 1;
      if (!name_set) throw TransportError("ConnectError", "the server's name cannot be checked");
      async::throw_if_cancelled();
      auto [handshake_ec] =
          co_await connection->tls->async_handshake(asio::ssl::stream_base::client, as_tuple_awaitable);
      if (handshake_ec == beast::error::timeout) throw TransportError("ConnectTimeout", timed_out());
      if (handshake_ec == asio::error::operation_aborted) aborted("ConnectError");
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
  template <class Stream>
  async::Awaitable<Response> exchange(Connection& connection, Stream& stream,
                                      const bhttp::request<bhttp::string_body>& message,
                                      double phase_s, std::size_t body_limit, bool& reusable) {
    auto& lowest = connection.tcp_layer();
    lowest.expires_after(seconds(phase_s));
    async::throw_if_cancelled();
    auto [write_ec, written] = co_await bhttp::async_write(stream, message, as_tuple_awaitable);
    (void)written;
    if (write_ec == beast::error::timeout) throw TransportError("WriteTimeout", timed_out());
    if (write_ec == asio::error::operation_aborted) aborted("WriteError");
    if (write_ec) throw TransportError("WriteError", write_ec.message());

    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(body_limit);
    while (!parser.is_done()) {
      lowest.expires_after(seconds(phase_s));
      async::throw_if_cancelled();
      auto [read_ec, read] = co_await bhttp::async_read_some(stream, connection.buffer, parser, as_tuple_awaitable);
      (void)read;
      if (!read_ec) continue;
      if (read_ec == beast::error::timeout) throw TransportError("ReadTimeout", timed_out());
      if (read_ec == asio::error::operation_aborted) aborted("ReadError");
      if (read_ec == bhttp::error::body_limit) {
        // The limit is met in the body, so the status line has been read.
        throw BodyTooLargeError(body_limit, static_cast<int>(parser.get().result_int()));
      }
      // A TLS peer that closes without its close-notify ends an answer delimited by the end of the stream.
      if (read_ec == asio::ssl::error::stream_truncated && parser.got_some() && parser.need_eof()) {
        error_code eof_ec;
        parser.put_eof(eof_ec);
        if (!eof_ec) break;
      }
      if (read_ec == bhttp::error::end_of_stream || read_ec == asio::error::eof ||
          read_ec == asio::ssl::error::stream_truncated) {
        throw TransportError("RemoteProtocolError", parser.got_some()
                                                        ? "the server disconnected in the middle of its answer"
                                                        : "the server disconnected without sending an answer");
      }
      if (read_ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        throw TransportError("RemoteProtocolError", read_ec.message());
      }
      throw TransportError("ReadError", read_ec.message());
    }
    lowest.expires_never();
    auto answer = parser.release();
    Response response;
    response.status = static_cast<int>(answer.result_int());
    response.reason = std::string(answer.reason());
    if (response.reason.empty()) response.reason = std::string(bhttp::obsolete_reason(answer.result()));
    for (const auto& field : answer) {
      response.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    response.body = std::move(answer.body());
    // An interim (1xx) answer is followed by another on the same connection, which nobody will read.
    reusable = answer.keep_alive() && response.status >= 200 && !parser.need_eof();
    co_return response;
  }

  bhttp::request<bhttp::string_body> build(const Request& request) const {
    auto verb = bhttp::string_to_verb(request.method);
    if (verb == bhttp::verb::unknown) throw ValueError("not an HTTP method: " + request.method);
    std::string target = path_prefix + request.target;
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    bhttp::request<bhttp::string_body> message{verb, target, 11};
    message.set(bhttp::field::host, host_header);
    message.set(bhttp::field::user_agent, options.user_agent);
    for (const auto& header : request.headers) message.insert(header.name, header.value);
    if (request.body) {
      message.body() = *request.body;
    }
    message.keep_alive(true);
    message.prepare_payload();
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
    const std::size_t body_limit =
        std::min(options.max_body_bytes, request.max_body_bytes.value_or(options.max_body_bytes));
    bool reusable = false;
    std::optional<Response> response;
    try {
      if (connection->tls) {
        response = co_await exchange(*connection, *connection->tls, message, request.timeouts.phase_s, body_limit,
                                     reusable);
      } else {
        response = co_await exchange(*connection, *connection->plain, message, request.timeouts.phase_s, body_limit,
                                     reusable);
      }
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
