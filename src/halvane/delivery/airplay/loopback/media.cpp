// The media fetch: a blocking socket of net/ (or OpenSSL over it), every step waiting for at most the step
// limit. Failures are put into words from their kind alone (the operating
// system's or TLS library's words for an error number, "it timed out", or a kind name), never from a message
// that might hold the URL.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

// The system's socket header, wherever it is, for the readiness flags BlockingSocket::wait takes (POLLIN, POLLOUT).
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/ip/address.hpp>

#include "halvane/delivery/airplay/loopback.h"
#include "halvane/net/blocking_socket.h"
#include "halvane/net/url.h"

namespace halvane::delivery::airplay_loopback {

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t RECEIVE_BYTES = 16 * 1024;

// A failure of one network step, already in words fit for a reason.
using StepFailure = net::SocketError;

[[noreturn]] void fail_errno(int error) { throw StepFailure(std::strerror(error)); }
[[noreturn]] void fail_kind(const std::string& kind) { throw StepFailure(kind); }

[[noreturn]] void fail_tls() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  throw StepFailure(reason != nullptr ? reason : "SSLError");
}

}  // namespace

struct MediaReader::Connection {
  explicit Connection(double timeout_s) : socket(timeout_s) {}
  net::BlockingSocket socket;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;  // received but not yet taken
  bool peer_closed = false;
  // The body's framing, known once the head is read.
  enum class Framing { length, chunked, until_close } framing = Framing::until_close;
  std::int64_t remaining = 0;  // of the announced length, or of the current chunk
  bool body_done = false;

  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
  }

  void start_tls(const std::string& host) {
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) fail_tls();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context) != 1) fail_tls();
    ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, socket.native_handle()) != 1) fail_tls();
    boost::system::error_code not_literal;
    boost::asio::ip::make_address(host, not_literal);
    if (!not_literal && host.find('%') == std::string::npos) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    for (;;) {
      ERR_clear_error();
      int done = SSL_connect(ssl);
      if (done == 1) return;
      tls_wait(SSL_get_error(ssl, done));
    }
  }

  // After an OpenSSL call that did not finish: wait for what it needs, or fail.
  void tls_wait(int error) {
    if (error == SSL_ERROR_WANT_READ) return socket.wait(POLLIN);
    if (error == SSL_ERROR_WANT_WRITE) return socket.wait(POLLOUT);
    if (error == SSL_ERROR_SYSCALL && errno != 0) fail_errno(errno);
    if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) fail_kind("ConnectionResetError");
    fail_tls();
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        ERR_clear_error();
        errno = 0;
        int sent = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (sent > 0) {
          data.remove_prefix(static_cast<std::size_t>(sent));
          continue;
        }
        tls_wait(SSL_get_error(ssl, sent));
        continue;
      }
      socket.send_all(data);
      return;
    }
  }

  // Appends what arrives next to the buffer; false when the peer has closed.
  bool receive_more() {
    if (peer_closed) return false;
    char chunk[RECEIVE_BYTES];
    for (;;) {
      if (ssl != nullptr) {
        ERR_clear_error();
        errno = 0;
        int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got > 0) {
          buffer.append(chunk, static_cast<std::size_t>(got));
          return true;
        }
        int error = SSL_get_error(ssl, got);
        // A peer that closes without close_notify (or a socket shut down under us) ends the stream here;
        // whether that is an early end is the framing's to judge.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
          peer_closed = true;
          return false;
        }
        tls_wait(error);
        continue;
      }
      const std::size_t got = socket.receive_some(chunk, sizeof chunk);
      if (got > 0) {
        buffer.append(chunk, got);
        return true;
      }
      peer_closed = true;
      return false;
    }
  }

  // One line of the head or of the chunk framing, without its line end.
  std::string take_line() {
    for (;;) {
      std::size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return line;
      }
      if (buffer.size() > MAX_HEAD_BYTES) fail_kind("LineTooLong");
      if (!receive_more()) fail_kind("RemoteDisconnected");
    }
  }
};

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> parse_number(std::string_view text, int base) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::string host_header(const std::string& host, int port, bool tls) {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) text += ":" + std::to_string(port);
  return text;
}

}  // namespace

MediaReader::MediaReader(std::string_view url, double timeout_s, std::int64_t max_bytes)
    : max_bytes_(max_bytes), timeout_s_(timeout_s) {
  const std::string not_http = "the sound's address is not an http or https URL";
  std::size_t colon = url.find(':');
  std::string scheme = lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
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
      connection_ = std::make_unique<Connection>(timeout_s_);
    }
    Connection& connection = *connection_;
    connection.socket.connect(host_, port_);
    // A close() that came while connecting found no socket to shut down.
    if (closed_) fail_kind("ConnectionAbortedError");
    if (tls_) connection.start_tls(host_);
    connection.send_all("GET " + path_ + " HTTP/1.1\r\nHost: " + host_header(host_, port_, tls_) +
                        "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
    std::string status_line = connection.take_line();
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ')
      fail_kind("BadStatusLine");
    std::optional<std::int64_t> status = parse_number(std::string_view(status_line).substr(9, 3), 10);
    if (!status || (status_line.size() > 12 && status_line[12] != ' ')) fail_kind("BadStatusLine");
    std::optional<std::int64_t> length;
    bool chunked = false;
    std::size_t head_bytes = status_line.size();
    for (;;) {
      std::string line = connection.take_line();
      head_bytes += line.size() + 2;
      if (head_bytes > MAX_HEAD_BYTES) fail_kind("LineTooLong");
      if (line.empty()) break;
      std::size_t separator = line.find(':');
      if (separator == std::string::npos) fail_kind("HeaderParsingError");
      std::string name = lower(trim(std::string_view(line).substr(0, separator)));
      std::string_view value = trim(std::string_view(line).substr(separator + 1));
      if (name == "transfer-encoding") {
        chunked = lower(value).find("chunked") != std::string::npos;
      } else if (name == "content-length") {
        length = parse_number(value, 10);
        if (!length) fail_kind("HeaderParsingError");
      }
    }
    if (*status != 200) {
      close();
      release();
      throw MediaError("the sound could not be fetched (HTTP " + std::to_string(*status) + ")");
    }
    if (chunked) {
      connection.framing = Connection::Framing::chunked;
    } else if (length) {
      connection.framing = Connection::Framing::length;
      connection.remaining = *length;
      connection.body_done = *length == 0;
    }
  } catch (const StepFailure& failure) {
    close();
    release();
    throw MediaError(std::string("the sound could not be fetched: ") + failure.what());
  }
}

std::string MediaReader::read_body(std::size_t size) {
  Connection& connection = *connection_;
  using Framing = Connection::Framing;
  if (connection.body_done || size == 0) return {};
  if (connection.framing == Framing::chunked && connection.remaining == 0) {
    std::string line = connection.take_line();
    std::optional<std::int64_t> chunk = parse_number(trim(std::string_view(line).substr(0, line.find(';'))), 16);
    if (!chunk) fail_kind("IncompleteRead");
    if (*chunk == 0) {
      connection.body_done = true;
      return {};
    }
    connection.remaining = *chunk;
  }
  if (connection.buffer.empty() && !connection.receive_more()) {
    if (connection.framing != Framing::until_close) fail_kind("IncompleteRead");
    connection.body_done = true;
    return {};
  }
  std::size_t take = std::min(size, connection.buffer.size());
  if (connection.framing != Framing::until_close) take = std::min(take, static_cast<std::size_t>(connection.remaining));
  std::string out = connection.buffer.substr(0, take);
  connection.buffer.erase(0, take);
  if (connection.framing != Framing::until_close) {
    connection.remaining -= static_cast<std::int64_t>(take);
    if (connection.remaining == 0) {
      if (connection.framing == Framing::length) {
        connection.body_done = true;
      } else if (!connection.take_line().empty()) {
        fail_kind("IncompleteRead");
      }
    }
  }
  return out;
}

std::string MediaReader::read(std::size_t size) {
  try {
    if (closed_ || !connection_) throw MediaError("the sound's fetch was stopped");
    std::string out;
    try {
      out = read_body(size);
    } catch (const StepFailure& failure) {
      // A socket shut down by a stop reads as an early end; the stop is the truer reason.
      if (closed_) throw MediaError("the sound's fetch was stopped");
      throw MediaError(std::string("the sound could not be read: ") + failure.what());
    }
    if (out.empty() && closed_) throw MediaError("the sound's fetch was stopped");
    read_bytes_ += static_cast<std::int64_t>(out.size());
    if (read_bytes_ > max_bytes_)
      throw MediaError("the sound is larger than " + std::to_string(max_bytes_ / 1048576) + " MB");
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

}  // namespace halvane::delivery::airplay_loopback
