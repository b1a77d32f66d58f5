// The media fetch: a blocking socket of net/ (or OpenSSL over it), every step waiting for at most the step
// limit; the TLS set-up and the reading of the answer are the HTTP client's own (http/wire.h), fed the bytes the
// socket gives. Failures are put into words from their kind alone (the operating system's or TLS library's words
// for an error number, "it timed out", or a kind name), never from a message that might hold the URL.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>

// The system's socket header, wherever it is, for the readiness flags BlockingSocket::wait takes (POLLIN, POLLOUT).
#include <boost/asio/detail/socket_types.hpp>
#include <boost/beast/http/error.hpp>

#include "halvane/delivery/airplay/loopback.h"
#include "halvane/http/wire.h"
#include "halvane/net/blocking_socket.h"
#include "halvane/net/url.h"

namespace halvane::delivery::airplay::loopback {

namespace {

namespace bhttp = boost::beast::http;
namespace wire = http::wire;
using http::Headers;

constexpr std::size_t RECEIVE_BYTES = 16 * 1024;

// A failure of one network step, already in words fit for a reason.
using StepFailure = net::SocketError;
using Deadline = net::BlockingSocket::Deadline;

[[noreturn]] void fail_errno(int error) { throw StepFailure(std::strerror(error)); }
[[noreturn]] void fail_kind(const std::string& kind) { throw StepFailure(kind); }

[[noreturn]] void fail_tls() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  throw StepFailure(reason != nullptr ? reason : "SSLError");
}

// The kind an answer that does not read is named by: where in the head, or that the body ended early.
[[noreturn]] void fail_reading(const boost::system::error_code& ec, bool head_read) {
  if (ec == bhttp::error::partial_message) fail_kind(head_read ? "IncompleteRead" : "RemoteDisconnected");
  if (head_read) fail_kind("IncompleteRead");
  if (ec == bhttp::error::bad_version || ec == bhttp::error::bad_status || ec == bhttp::error::bad_reason) {
    fail_kind("BadStatusLine");
  }
  if (ec == bhttp::error::header_limit) fail_kind("LineTooLong");
  fail_kind("HeaderParsingError");
}

// Only a 200 has its body read: any other answer fails the fetch once its head is in.
const http::Request& media_request() {
  static const http::Request only_ok = [] {
    http::Request made;
    made.method = "GET";
    made.body_only_for = 200;
    return made;
  }();
  return only_ok;
}

}  // namespace

struct MediaReader::Connection {
  Connection(double timeout_s, std::int64_t max_bytes)
      : socket(timeout_s),
        reader(media_request(), static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 0)),
               {room.get(), RECEIVE_BYTES}, [this](std::string_view piece) { body.append(piece); }) {}

  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  net::BlockingSocket socket;
  std::optional<boost::asio::ssl::context> context;
  SSL* ssl = nullptr;
  Deadline tls_deadline{};     // of the OpenSSL call under way
  bool tls_timed_out = false;  // a read of the socket was refused past it
  std::string received;  // arrived but not yet taken by the reader
  bool peer_closed = false;
  // What each receive takes in, and then the room the reader hands the body's bytes on from.
  std::unique_ptr<char[]> room = std::make_unique<char[]>(RECEIVE_BYTES);
  std::string body;  // read but not yet handed out
  http::wire::AnswerReader reader;

  void start_tls(const std::string& host) {
    try {
      context.emplace(wire::verified_context());
    } catch (const http::TransportError&) {
      fail_tls();
    }
    ssl = SSL_new(context->native_handle());
    if (ssl == nullptr || SSL_set_fd(ssl, socket.native_handle()) != 1) fail_tls();
    // A read inside the TLS layer waits at most what is left of its step: one OpenSSL call reads on for as long as
    // records that carry no data keep arriving (HelloRequests in a handshake, session tickets, key updates), so
    // each of its reads from the socket is refused once the step's deadline has passed.
    BIO* socket_bio = SSL_get_rbio(ssl);
    BIO_set_callback_arg(socket_bio, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(socket_bio, refuse_past_deadline);
    if (!wire::expect_host(ssl, host)) fail_tls();
    // The handshake is one step with the connecting, however many waits its messages take to come.
    const Deadline until = socket.step_deadline();
    for (;;) {
      ERR_clear_error();
      tls_deadline = until;
      int done = SSL_connect(ssl);
      if (done == 1) return;
      tls_wait(tls_error(done), until);
    }
  }

  static long refuse_past_deadline(BIO* bio, int operation, const char* /*data*/, std::size_t /*size*/, int /*argi*/,
                                   long /*argl*/, int result, std::size_t* /*processed*/) {
    if (operation != BIO_CB_READ) return result;  // only before a read
    auto* connection = reinterpret_cast<Connection*>(BIO_get_callback_arg(bio));
    if (std::chrono::steady_clock::now() < connection->tls_deadline) return result;
    connection->tls_timed_out = true;
    return -1;
  }

  // Why an OpenSSL call that returned `result` did not finish; a call whose step ran out of time fails here.
  int tls_error(int result) {
    if (tls_timed_out) net::BlockingSocket::check(tls_deadline);
    return SSL_get_error(ssl, result);
  }

  // After an OpenSSL call that did not finish: wait for what it needs by `deadline`, or fail.
  void tls_wait(int error, Deadline deadline) {
    if (error == SSL_ERROR_WANT_READ) return socket.wait(POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) return socket.wait(POLLOUT, deadline);
    if (error == SSL_ERROR_SYSCALL && errno != 0) fail_errno(errno);
    if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) fail_kind("ConnectionResetError");
    fail_tls();
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        ERR_clear_error();
        errno = 0;
        const Deadline until = socket.step_deadline();
        tls_deadline = until;
        int sent = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (sent > 0) {
          data.remove_prefix(static_cast<std::size_t>(sent));
          continue;
        }
        tls_wait(tls_error(sent), until);
        continue;
      }
      socket.send_all(data);
      return;
    }
  }

  // Appends what arrives next to `received`, by `deadline`; false when the peer has closed.
  bool receive_more(Deadline deadline) {
    if (peer_closed) return false;
    net::BlockingSocket::check(deadline);
    char* chunk = room.get();
    for (;;) {
      if (ssl != nullptr) {
        ERR_clear_error();
        errno = 0;
        tls_deadline = deadline;
        int got = SSL_read(ssl, chunk, static_cast<int>(RECEIVE_BYTES));
        if (got > 0) {
          received.append(chunk, static_cast<std::size_t>(got));
          return true;
        }
        int error = tls_error(got);
        // A peer that closes without close_notify (or a socket shut down under us) ends the stream here;
        // whether that is an early end is the framing's to judge.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
          peer_closed = true;
          return false;
        }
        tls_wait(error, deadline);
        continue;
      }
      const std::size_t got = socket.receive_some(chunk, RECEIVE_BYTES, deadline);
      if (got > 0) {
        received.append(chunk, got);
        return true;
      }
      peer_closed = true;
      return false;
    }
  }

  // Reads until `enough` holds or the answer has been read as far as it is wanted. A body too large passes as
  // BodyTooLargeError; every other failure is a StepFailure named by its kind. The receives that bring one element
  // of the answer (its head, a chunk's line, the trailers) share one step's limit, as a wait for the element, so
  // that one trickled a byte at a time ends at the limit; the body's bytes are taken as they come, and so each
  // receive of them has a limit of its own.
  template <class Enough>
  void read_until(const Enough& enough) {
    try {
      bool need_more = received.empty();
      bool element_taken = true;
      Deadline until{};
      while (!enough() && !reader.done()) {
        if (!need_more) {
          boost::system::error_code ec;
          const std::size_t taken = reader.feed(received, ec);
          received.erase(0, taken);
          element_taken = element_taken || taken > 0;
          if (ec == bhttp::error::need_more || (taken == 0 && !ec)) {
            need_more = true;
          } else if (ec) {
            fail_reading(ec, reader.head_read());
          }
          continue;
        }
        if (element_taken) until = socket.step_deadline();
        element_taken = false;
        if (receive_more(until)) {
          need_more = false;
          continue;
        }
        // The peer has closed: a body that runs to the close ends here; anything else was cut short.
        if (!reader.got_some()) fail_kind("RemoteDisconnected");
        boost::system::error_code ec;
        reader.feed_end(ec);
        if (ec) fail_reading(ec, reader.head_read());
      }
    } catch (const http::BodyTooLargeError&) {
      throw;
    } catch (const wire::FramingTooLargeError&) {
      // A chunk's line or the trailers past their cap: too long a line, as a head would be.
      fail_kind("LineTooLong");
    } catch (const http::TransportError& error) {
      fail_kind(std::string(error.kind()));
    }
  }
};

MediaReader::MediaReader(std::string_view url, double timeout_s, std::int64_t max_bytes)
    : max_bytes_(max_bytes), timeout_s_(timeout_s) {
  const std::string not_http = "the sound's address is not an http or https URL";
  const std::string scheme = net::url_scheme(url);
  if (scheme != "http" && scheme != "https") throw MediaError(not_http);
  std::optional<net::UrlParts> parts = net::split_url(url);
  // The scheme is known good, so a text that cannot be split has a malformed location; its port is what a
  // well-formed host leaves to go wrong.
  if (!parts) throw MediaError("the sound could not be fetched: ValueError");
  if (!parts->host || parts->host->empty()) throw MediaError(not_http);
  tls_ = scheme == "https";
  host_ = *parts->host;
  port_ = parts->port.value_or(tls_ ? 443 : 80);
  path_ = parts->path.empty() ? "/" : parts->path;
  if (parts->query && !parts->query->empty()) path_ += "?" + *parts->query;
}

MediaReader::~MediaReader() { release(); }

void MediaReader::release() noexcept {
  std::lock_guard lock(socket_mutex_);
  if (connection_) connection_->socket.close();
}

void MediaReader::open() {
  if (closed_) throw MediaError("the sound's fetch was stopped");
  try {
    {
      std::lock_guard lock(socket_mutex_);
      connection_ = std::make_unique<Connection>(timeout_s_, max_bytes_);
    }
    Connection& connection = *connection_;
    connection.socket.connect(host_, port_);
    // A close() that came while connecting found no socket to shut down.
    if (closed_) fail_kind("ConnectionAbortedError");
    if (tls_) connection.start_tls(host_);
    const Headers headers{{"Accept-Encoding", "identity"}, {"Connection", "close"}};
    connection.send_all(wire::text(wire::message("GET", path_, wire::host_header(host_, port_, tls_), headers)));
    connection.read_until([&] { return connection.reader.head_read(); });
    if (const int status = connection.reader.status(); status != 200) {
      close();
      release();
      throw MediaError("the sound could not be fetched (HTTP " + std::to_string(status) + ")");
    }
  } catch (const StepFailure& failure) {
    close();
    release();
    throw MediaError(std::string("the sound could not be fetched: ") + failure.what());
  }
}

std::string MediaReader::read_body(std::size_t size) {
  Connection& connection = *connection_;
  if (size == 0) return {};
  connection.read_until([&] { return !connection.body.empty(); });
  const std::size_t take = std::min(size, connection.body.size());
  std::string out = connection.body.substr(0, take);
  connection.body.erase(0, take);
  return out;
}

std::string MediaReader::read(std::size_t size) {
  try {
    if (closed_ || !connection_) throw MediaError("the sound's fetch was stopped");
    std::string out;
    try {
      out = read_body(size);
    } catch (const http::BodyTooLargeError&) {
      throw MediaError("the sound is larger than " + std::to_string(max_bytes_ / 1048576) + " MB");
    } catch (const StepFailure& failure) {
      // A socket shut down by a stop reads as an early end; the stop is the truer reason.
      if (closed_) throw MediaError("the sound's fetch was stopped");
      throw MediaError(std::string("the sound could not be read: ") + failure.what());
    }
    if (out.empty() && closed_) throw MediaError("the sound's fetch was stopped");
    return out;
  } catch (const MediaError& error) {
    failure_ = error;
    throw;
  }
}

void MediaReader::close() noexcept {
  closed_ = true;
  std::lock_guard lock(socket_mutex_);
  if (connection_) connection_->socket.shutdown();
}

std::optional<MediaError> MediaReader::failure() const { return failure_; }

}  // namespace halvane::delivery::airplay::loopback
