// The connection pool behind http.h: Beast over Asio streams, one call per connection at a time, idle
// connections kept for reuse while the server keeps them alive, answer bodies streamed through an optional
// content decoder under a running byte count. Every raw Asio wait here is bounded by the stream's own expiry
// (or a timer), so a silent server ends as a *Timeout failure, never a hang.
#include "halvane/http/http.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
#include "halvane/json/document.h"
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

// What one read of a connection takes in, and the room the body's bytes are handed on from. Each is filled whole
// by a large answer and then stays with its connection: at 64 KiB each, the hub kept 0.17 MB more resident.
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t RECEIVE_BYTES = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Beyond a day is "practically never".
std::chrono::steady_clock::duration seconds(double value) { return time::seconds_span(value, time::DAY_S); }

std::string timed_out() { return "timed out"; }

// An operation_aborted is the calling task's cancellation (thrown as Cancelled) unless something else of the
// caller's own cut the wait short, which is a failure of the phase like any other.
[[noreturn]] void aborted(const char* kind) {
  async::throw_if_cancelled();
  throw TransportError(kind, "the operation was aborted");
}

// ---- content codings ---------------------------------------------------------------------------------------------
constexpr std::size_t DECODED_PIECE = 64 * 1024;

using Sink = std::function<void(std::string_view)>;

[[noreturn]] void undecodable(const std::string& why) { throw TransportError("DecodingError", why); }

// One "gzip" or "deflate" coding undone with zlib, in bounded pieces: a small body that inflates without end is
// stopped by the caller's byte count, never held whole. "deflate" is meant zlib-wrapped, but some servers send
// it raw; the first two bytes tell which.
class Inflater {
 public:
  explicit Inflater(bool gzip) : gzip_(gzip), piece_(std::make_unique<char[]>(DECODED_PIECE)) {}
  ~Inflater() {
    if (open_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  void put(std::string_view input, const Sink& out) {
    if (ended_ || input.empty()) return;  // what follows the end of the coded stream is not the body
    if (!open_) {
      held_.append(input);
      if (!gzip_ && held_.size() < 2) return;
      open(gzip_ ? MAX_WBITS + 16 : zlib_wrapped(held_) ? MAX_WBITS : -MAX_WBITS);
      std::string first = std::move(held_);
      held_.clear();
      inflate_all(first, out);
      return;
    }
    inflate_all(input, out);
  }

  // The body has ended: the coded stream must have ended with it (an empty body decodes to nothing).
  void finish(const Sink& out) {
    if (!open_ && !held_.empty()) {
      std::string rest = std::move(held_);
      held_.clear();
      open(-MAX_WBITS);
      inflate_all(rest, out);
    }
    if (open_ && !ended_) undecodable("the encoded body ends before its coded stream does");
  }

 private:
  static bool zlib_wrapped(std::string_view head) {
    auto cmf = static_cast<unsigned char>(head[0]);
    auto flg = static_cast<unsigned char>(head[1]);
    return (cmf & 0x0f) == Z_DEFLATED && (cmf * 256 + flg) % 31 == 0;
  }

  void open(int window_bits) {
    if (inflateInit2(&stream_, window_bits) != Z_OK) undecodable("the decoder could not start");
    open_ = true;
  }

  void inflate_all(std::string_view input, const Sink& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    char* piece = piece_.get();
    while (!ended_) {
      stream_.next_out = reinterpret_cast<Bytef*>(piece);
      stream_.avail_out = static_cast<uInt>(DECODED_PIECE);
      int status = inflate(&stream_, Z_NO_FLUSH);
      std::size_t made = DECODED_PIECE - stream_.avail_out;
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        undecodable("the body does not decode as its content coding says");
      }
      if (made > 0) out(std::string_view(piece, made));
      if (stream_.avail_in == 0 && made < DECODED_PIECE) break;
      if (status == Z_BUF_ERROR && made == 0) break;
    }
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
  }

  bool gzip_;
  bool open_ = false;
  bool ended_ = false;
  std::string held_;  // the first bytes of a "deflate" body, until its form is known
  // What one inflate step gives, on the heap: the next stage is called from inside the step, so a buffer on the
  // stack would be held once per stage.
  std::unique_ptr<char[]> piece_;
  z_stream stream_{};
};

// The codings named in Content-Encoding, undone last applied first; "identity" and names without a decoder pass
// the bytes on as they came. A server applies one coding, and a proxy between may add another; an answer naming
// more than MAX_CONTENT_CODINGS to undo is refused as undecodable before any of its body is read, since every
// stage holds a decoder's window and a piece buffer and its bytes pass through every stage before it.
class ContentDecoder {
 public:
  explicit ContentDecoder(const Headers& headers) {
    for (const auto& header : headers) {
      if (!iequals(header.name, "Content-Encoding")) continue;
      std::string_view list = header.value;
      while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        const bool gzip = iequals(name, "gzip");
        if (!gzip && !iequals(name, "deflate")) continue;
        if (stages_.size() == MAX_CONTENT_CODINGS) {
          undecodable("the answer names more content codings than the " + std::to_string(MAX_CONTENT_CODINGS) +
                      " that are undone");
        }
        stages_.insert(stages_.begin(), std::make_unique<Inflater>(gzip));
      }
    }
  }

  void put(std::string_view bytes, const Sink& out) { put_at(0, bytes, out); }

  void finish(const Sink& out) {
    for (std::size_t stage = 0; stage < stages_.size(); ++stage) {
      stages_[stage]->finish([&](std::string_view piece) { put_at(stage + 1, piece, out); });
    }
  }

 private:
  void put_at(std::size_t stage, std::string_view bytes, const Sink& out) {
    if (stage == stages_.size()) {
      out(bytes);
      return;
    }
    stages_[stage]->put(bytes, [&](std::string_view piece) { put_at(stage + 1, piece, out); });
  }

  std::vector<std::unique_ptr<Inflater>> stages_;
};

// ---- reading an answer -------------------------------------------------------------------------------------------
// The connection ended before its answer did.
[[noreturn]] void disconnected(bool got_some) {
  throw TransportError("RemoteProtocolError", got_some ? "the server disconnected in the middle of its answer"
                                                       : "the server disconnected without sending an answer");
}

// One answer read from the bytes a connection gives, however they are read: the head taken into a Response once
// whole, and the body, counted as it streams in, so neither an announced length nor a coding that inflates
// decides how much is taken. Interim answers ahead of it (a 100 Continue, a 103 Early Hints from a proxy in front
// of the server) are read and dropped, each with a parser of its own, up to MAX_INTERIM_ANSWERS of them. Before
// each read the parser is given room for body bytes (offer_room); after it, take_read takes what the read gave.
class AnswerReader {
 public:
  // `room` takes each read's body bytes before they are handed on; the caller keeps it (see Connection::room).
  AnswerReader(const Request& request, std::size_t body_limit, std::span<char> room)
      : request_(request), body_limit_(body_limit), chunk_(room) {
    start_parser();
  }
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // The parser of the answer being read: a new one once an interim answer has been read.
  bhttp::response_parser<bhttp::buffer_body>& parser() { return *parser_; }

  // Whether the final answer has been read (or as much of it as is wanted).
  bool done() const { return parser_->is_done(); }

  // Whether any of an answer has arrived, an interim one included.
  bool got_some() const { return interim_answers_ > 0 || parser_->got_some(); }

  void offer_room() {
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
  }

  // False once the head says the body is not wanted: reading stops there.
  bool take_read() {
    if (!head_read_ && parser_->is_header_done() && interim(parser_->get().result_int())) {
      // An interim answer has no body, and the final one follows on the same connection (the bytes the read took
      // past this head stay in the connection's buffer for the next parser).
      if (++interim_answers_ > MAX_INTERIM_ANSWERS) {
        throw TransportError("RemoteProtocolError", "the server sent more than " + std::to_string(MAX_INTERIM_ANSWERS) +
                                                        " interim answers ahead of its answer");
      }
      start_parser();
      return true;
    }
    if (!head_read_ && parser_->is_header_done()) {
      head_read_ = true;
      const auto& head = parser_->get();
      response_.status = static_cast<int>(head.result_int());
      response_.reason = std::string(head.reason());
      if (response_.reason.empty()) response_.reason = std::string(bhttp::obsolete_reason(head.result()));
      for (const auto& field : head) {
        response_.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
      }
      body_wanted_ = !request_.body_only_for || *request_.body_only_for == response_.status;
      if (!body_wanted_) return false;
      if (request_.decode_content) decoder_.emplace(response_.headers);
      if (auto announced = parser_->content_length(); announced && !decoder_) {
        // With the room a JSON reader reads past the end, so that a large answer is read where it lies rather
        // than moved (json::Document::taking).
        response_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, body_limit_)) +
                               json::Document::TAKEN_SPARE_BYTES);
      }
    }
    std::string_view got(chunk_.data(), chunk_.size() - parser_->get().body().size);
    if (!got.empty()) decoder_ ? decoder_->put(got, take_) : take_(got);
    return true;
  }

  // Whether the answer's body was wanted (and so read to its end, when the answer is done).
  bool body_wanted() const { return body_wanted_; }

  // The whole answer, once the parser is done or the body is not wanted; a coded body must end with its codings.
  Response finish() {
    if (decoder_) decoder_->finish(take_);
    return std::move(response_);
  }

 private:
  // A 1xx answer other than 101 (Switching Protocols, which is final: the connection then speaks another protocol).
  static bool interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

  // A parser is good for one answer only.
  void start_parser() {
    parser_.emplace();
    parser_->header_limit(MAX_HEAD_BYTES);
    parser_->body_limit(boost::none);
  }

  const Request& request_;
  std::size_t body_limit_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::span<char> chunk_;
  Response response_;
  std::size_t interim_answers_ = 0;
  bool head_read_ = false;
  bool body_wanted_ = true;
  std::optional<ContentDecoder> decoder_;
  const Sink take_ = [this](std::string_view piece) {
    if (piece.size() > body_limit_ - response_.body.size()) throw BodyTooLargeError(body_limit_, response_.status);
    response_.body.append(piece);
  };
};

std::size_t body_limit_of(const Request& request, std::size_t pool_limit) {
  return std::min(pool_limit, request.max_body_bytes.value_or(pool_limit));
}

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

std::vector<tcp::endpoint> look_up(const std::string& name, const std::string& service) {
  std::vector<net::Resolved> found;
  try {
    found = net::resolve_tcp(name, service);
  } catch (const net::ResolveError& error) {
    throw TransportError("ConnectError", error.what());
  }
  std::vector<tcp::endpoint> endpoints;
  for (const net::Resolved& answer : found) {
    boost::system::error_code unreadable;
    const asio::ip::address address = asio::ip::make_address(answer.address, unreadable);
    if (!unreadable) endpoints.emplace_back(address, answer.port);
  }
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

Response read_answer(std::string_view bytes, const Request& request, std::size_t max_body_bytes) {
  const std::unique_ptr<char[]> room(new char[READ_CHUNK]);
  AnswerReader reader(request, body_limit_of(request, max_body_bytes), {room.get(), READ_CHUNK});
  while (!reader.done()) {
    reader.offer_room();
    auto& parser = reader.parser();
    error_code ec;
    if (bytes.empty()) {
      // The connection closes here: a body that runs to the close ends; any other answer is cut short.
      if (!parser.got_some()) disconnected(reader.got_some());
      parser.put_eof(ec);
    } else {
      bytes.remove_prefix(parser.put(asio::buffer(bytes.data(), bytes.size()), ec));
      if (ec == bhttp::error::need_more) {
        bytes = {};  // what is left is only the start of an element that never ends
        ec = {};
      }
    }
    if (!reader.take_read()) break;
    if (!ec || ec == bhttp::error::need_buffer) continue;
    throw TransportError("RemoteProtocolError", ec.message());
  }
  return reader.finish();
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
    auto [ec] = co_await waiter.timer.async_wait(async::as_tuple_awaitable);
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
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, async::as_tuple_awaitable);
    (void)endpoint;
    if (ec == beast::error::timeout) throw TransportError("ConnectTimeout", timed_out());
    if (ec == asio::error::operation_aborted) aborted("ConnectError");
    if (ec) throw TransportError("ConnectError", ec.message());
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    if (use_tls) {
      SSL* handle = connection->tls->native_handle();
      bool name_set =
          literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1
                  : SSL_set1_host(handle, host.c_str()) == 1 && SSL_set_tlsext_host_name(handle, host.c_str()) == 1;
      if (!name_set) throw TransportError("ConnectError", "the server's name cannot be checked");
      async::throw_if_cancelled();
      auto [handshake_ec] =
          co_await connection->tls->async_handshake(asio::ssl::stream_base::client, async::as_tuple_awaitable);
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
                                      const bhttp::request<bhttp::string_body>& message, const Request& request,
                                      std::size_t body_limit, bool& reusable) {
    auto& lowest = connection.tcp_layer();
    std::optional<Clock::time_point> deadline;
    if (request.timeouts.answer_s) deadline = Clock::now() + seconds(*request.timeouts.answer_s);
    // Each wait has the phase's limit, cut short by the whole answer's deadline when there is one.
    auto arm = [&] {
      auto until = Clock::now() + seconds(request.timeouts.phase_s);
      if (deadline) until = std::min(until, *deadline);
      lowest.expires_at(until);
    };
    arm();
    async::throw_if_cancelled();
    auto [write_ec, written] = co_await bhttp::async_write(stream, message, async::as_tuple_awaitable);
    (void)written;
    if (write_ec == beast::error::timeout) throw TransportError("WriteTimeout", timed_out());
    if (write_ec == asio::error::operation_aborted) aborted("WriteError");
    if (write_ec) throw TransportError("WriteError", write_ec.message());

    AnswerReader reader(request, body_limit, {connection.room.get(), READ_CHUNK});
    while (!reader.done()) {
      reader.offer_room();
      arm();
      async::throw_if_cancelled();
      auto [read_ec, read] =
          co_await bhttp::async_read_some(stream, connection.buffer, reader.parser(), async::as_tuple_awaitable);
      (void)read;
      if (!reader.take_read()) break;
      if (!read_ec || read_ec == bhttp::error::need_buffer) continue;
      if (read_ec == beast::error::timeout) throw TransportError("ReadTimeout", timed_out());
      if (read_ec == asio::error::operation_aborted) aborted("ReadError");
      // A TLS peer that closes without its close-notify ends an answer delimited by the end of the stream.
      auto& parser = reader.parser();
      if (read_ec == asio::ssl::error::stream_truncated && parser.got_some() && parser.need_eof()) {
        error_code eof_ec;
        parser.put_eof(eof_ec);
        if (!eof_ec) break;
      }
      if (read_ec == bhttp::error::end_of_stream || read_ec == asio::error::eof ||
          read_ec == asio::ssl::error::stream_truncated) {
        disconnected(reader.got_some());
      }
      if (read_ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        throw TransportError("RemoteProtocolError", read_ec.message());
      }
      throw TransportError("ReadError", read_ec.message());
    }
    lowest.expires_never();
    Response response = reader.finish();
    // After a 101 the connection speaks another protocol; nor is the rest of a body left unread.
    auto& parser = reader.parser();
    reusable = reader.body_wanted() && parser.get().keep_alive() && response.status >= 200 && !parser.need_eof();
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
    const std::size_t body_limit = body_limit_of(request, options.max_body_bytes);
    bool reusable = false;
    std::optional<Response> response;
    try {
      if (connection->tls) {
        response = co_await exchange(*connection, *connection->tls, message, request, body_limit, reusable);
      } else {
        response = co_await exchange(*connection, *connection->plain, message, request, body_limit, reusable);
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
