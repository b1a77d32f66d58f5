// HTTP/1.1 calls to one server, for the agent-protocol client and the audio cache's downloads: requests and
// answers as plain values, the failures of the transport by kind, and a keep-alive connection pool over TCP or
// TLS. TLS is always verified against the system's trusted authorities (which honour SSL_CERT_FILE and
// SSL_CERT_DIR) with the host name checked and sent as SNI; redirects are never followed, a 3xx comes back like
// any other answer, and the interim answers a server may send ahead of its final one are read past. Every phase
// of a call has its own time limit, a call may also bound its whole answer, and a call cancelled in flight closes
// its connection instead of handing it back. The Beast, OpenSSL and zlib types stay out of this header: wire.h
// holds the one exchange, TLS set-up and answer reading the pool uses, for callers that drive a connection of
// their own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/net/sockets.h"

namespace halvane::http {

// The default time limits, in seconds: opening a connection (TCP and the TLS handshake together), and every
// other phase (waiting for a free pooled connection, sending the request, each wait for answer data).
inline constexpr double CONNECT_TIMEOUT_S = 10.0;
inline constexpr double PHASE_TIMEOUT_S = 20.0;
// The largest answer body read; a larger one is BodyTooLargeError.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
// The largest answer head read (status line and header fields); a larger one is "RemoteProtocolError".
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// The most interim answers (1xx but 101, such as the 100 Continue or 103 Early Hints a proxy in front of the
// server sends) read and dropped ahead of the final one; a server that sends more is "RemoteProtocolError".
inline constexpr std::size_t MAX_INTERIM_ANSWERS = 32;
// The most content codings an answer may name for decode_content to undo: one from the server and one from a
// proxy between, with one to spare.
inline constexpr std::size_t MAX_CONTENT_CODINGS = 3;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (ASCII case ignored), or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Timeouts {
  double connect_s = CONNECT_TIMEOUT_S;
  double phase_s = PHASE_TIMEOUT_S;
  // When set, sending the request and reading the whole answer end within this many seconds, however steadily
  // the data keeps coming ("WriteTimeout" or "ReadTimeout" as the phase it cuts); each wait within still has
  // phase_s. The wait for a pooled connection and the connecting are bounded by their own limits.
  std::optional<double> answer_s{};
  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

struct Request {
  std::string method;               // "GET", "POST", ...
  std::string target;               // the path below the server's address, with its query: "/agent/v1/wait?x=1"
  Headers headers;                  // besides Host, User-Agent and the body's length, which the pool writes
  std::optional<std::string> body;  // none: no body (a POST then says Content-Length: 0)
  Timeouts timeouts;
  // The largest answer body this call takes, when it knows one smaller than the pool's: the read stops as soon
  // as the body passes the smaller of the two. The limit counts the bytes the body gives as they arrive (after
  // decoding, below), never the length the answer announces.
  std::optional<std::size_t> max_body_bytes{};
  // When set, only an answer with this status has its body read: any other comes back as soon as its head has
  // arrived, with an empty body, and its connection is closed rather than read to the end.
  std::optional<int> body_only_for{};
  // Undoes the content codings the server applied and names in Content-Encoding ("gzip", "deflate"; others are
  // left as they came). A body that does not decode fails as "DecodingError", and so does an answer naming more
  // than MAX_CONTENT_CODINGS of those to undo.
  bool decode_content = false;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's phrase, or the standard one for the status when the line has none
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  friend bool operator==(const Response&, const Response&) = default;
};

// No answer came. kind() names what failed, as texts show it: "ConnectError", "ConnectTimeout", "PoolTimeout",
// "WriteError", "WriteTimeout", "ReadError", "ReadTimeout", "RemoteProtocolError", "DecodingError" or
// "PoolClosed". The message is the failure's own text and never holds a header or a body.
class TransportError : public Error {
 public:
  TransportError(std::string kind, const std::string& message,
                 std::source_location where = std::source_location::current())
      : Error(message, where), kind_(std::move(kind)) {}
  std::string_view kind() const noexcept override { return kind_; }

 private:
  std::string kind_;
};

// The answer's body was larger than the limit that applied (the pool's, or the request's smaller one); the
// connection was closed without reading the rest. The answer's status is kept: a caller that takes only one
// status may tell a refusal with a long page from a body that is too large.
class BodyTooLargeError : public TransportError {
 public:
  explicit BodyTooLargeError(std::size_t limit, int status = 0,
                             std::source_location where = std::source_location::current());
  std::size_t limit() const noexcept { return limit_; }
  int status() const noexcept { return status_; }

 private:
  std::size_t limit_;
  int status_;
};

// Reads one answer to `request` from `bytes`, as the pool reads it from a connection that closes after them: the
// head, the body by its framing (a body that runs to the close ends with the bytes), the content codings undone
// when the request asks, the same limits (the smaller of max_body_bytes and the request's own) and the same
// failures. For a reader that holds an answer's bytes, such as a fuzzer of the client's answer reading.
Response read_answer(std::string_view bytes, const Request& request, std::size_t max_body_bytes = MAX_BODY_BYTES);

// Where calls go. The agent client takes one in place of the network in tests that need no sockets.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and reads its whole answer. Throws TransportError when no answer came; async::Cancelled
  // when the calling task was cancelled.
  virtual async::Awaitable<Response> send(Request request) = 0;
  // Closes every idle connection and refuses later calls ("PoolClosed"). Calls in flight end on their own.
  virtual async::Awaitable<void> close() = 0;
};

struct PoolOptions {
  // "https://host[:port][/path]" or "http://host[:port][/path]" (plain http only to this machine: localhost or
  // a loopback address, and a name is connected to only at the loopback addresses it resolves to). A path is put
  // in front of every request's target.
  std::string base_url{};
  std::string user_agent{};
  std::size_t max_connections = 16;  // open at once; a call beyond waits for one (its phase limit, PoolTimeout)
  double keepalive_expiry_s = 5.0;   // an idle connection older than this is closed instead of reused
  std::size_t max_body_bytes = MAX_BODY_BYTES;
};

// The connection pool: one per server and owner for the owner's whole life, shared by any number of calls at once
// on one event loop. Connections open on demand and are reused while the server keeps them alive.
class Pool final : public Transport {
 public:
  // Throws ValueError for an address that is not http(s) with a host, or plain http to another machine.
  // Loads the trusted authorities once, here.
  explicit Pool(PoolOptions options);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  async::Awaitable<Response> send(Request request) override;
  async::Awaitable<void> close() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvane::http
