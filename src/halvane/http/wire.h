// The wire side of one HTTP/1.1 exchange, shared by the connection pool and by the callers that open a connection
// of their own (a Cast device asked who it is, a sound fetched on a blocking socket): the TLS set-up and the check
// of the peer's name, the request as a message, and the one reading of an answer, fed from whatever the caller
// reads: past interim answers, its head and body capped, its content codings undone when asked. Unlike http.h it
// speaks Beast's and Asio's types, for code that drives a stream itself. Nothing here blocks or keeps state
// between calls but the shared context of unchecked_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "halvane/async/async.h"
#include "halvane/http/http.h"

namespace halvane::http::wire {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

// The text of a failure by time limit.
inline constexpr const char* TIMED_OUT = "timed out";

// The text of a wait that something of the caller's own cut short (async::aborted_by_caller), which fails its phase
// like any other error; the task's own cancellation is async::Cancelled instead.
inline constexpr const char* ABORTED = "the operation was aborted";

// ---- TLS ------------------------------------------------------------------------------------------------------------
// A client context that verifies the peer against the system's trusted authorities (or SSL_CERT_FILE /
// SSL_CERT_DIR where they are set), TLS 1.2 or later. Loading the authorities is costly: an owner makes one and
// keeps it for its connections. Throws TransportError ("ConnectError") when the library cannot make it.
boost::asio::ssl::context verified_context();

// A client context that checks no certificate, for devices that present one of their own making. Made on first
// use and shared by every such connection of the process from then on (a context holds the library's tables,
// which a context per connection would hold again for every address a sweep asks).
boost::asio::ssl::context& unchecked_context();

using Deadline = std::chrono::steady_clock::time_point;

// The steps of a connection that a Closer bounds.
enum class Step { connect, handshake, write, read };

// Closes the stream it watches at a time point, unless dropped first: for the steps of a connection that a stream's
// expiry cannot bound. The expiry ends only an operation still waiting when it passes, and an operation made of many
// reads never waits against a peer that keeps the connection full: a TLS handshake, which reads on past any number
// of HelloRequest messages, is one, and so is a TLS read past session tickets or key updates. The closing fails the
// step under way, or comes just after a step that succeeded, before the code that awaited it resumes: each step's
// outcome is therefore looked at through outcome(), whichever way the step ended. Lives on the stream's executor,
// and may be dropped before or after the stream.
class Closer {
 public:
  Closer(const boost::asio::any_io_executor& executor, Deadline deadline);
  ~Closer();
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // The stream closed at the deadline from now on; null for none.
  void watch(boost::beast::tcp_stream* stream);
  // Moves the deadline, earlier or later, unless it has already closed the stream.
  void at(Deadline deadline);
  // Whether the deadline came and closed the stream.
  bool fired() const;
  // What `step` on the watched stream came to, looked at as soon as it has ended: the limit's own failure
  // (beast::error::timeout) once the deadline has closed the stream, whether the closing cut the step short or
  // followed it, so that nothing more is done on a closed stream; else the step's own `ec`.
  boost::system::error_code outcome(Step step, const boost::system::error_code& ec);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Sees a step bounded by a Closer as it ends, with the step's own outcome; true fires the step's closer there.
using AtStepEnd = std::function<bool(Step step, const boost::system::error_code& ec)>;

// While it lives, `at_end` sees each step bounded by a Closer as the step ends, before its outcome is looked at: a
// closer it fires is the deadline passing after the step completed and before the code that awaited it resumes, an
// order that no timing makes sure of. For tests; one at a time.
class StepEndStandIn {
 public:
  explicit StepEndStandIn(AtStepEnd at_end);
  ~StepEndStandIn();
  StepEndStandIn(const StepEndStandIn&) = delete;
  StepEndStandIn& operator=(const StepEndStandIn&) = delete;
};

// Points the certificate check of `ssl` at `host`: an IP literal (without a zone) is checked as an address; a name
// is checked as a name and sent as SNI, without a final dot it is written with. False when the check cannot be
// set, and the connection must not go on.
bool expect_host(SSL* ssl, const std::string& host);

// ---- the request ----------------------------------------------------------------------------------------------------
// The Host header's value: an IPv6 literal in brackets, the port left out when it is the scheme's default.
std::string host_header(std::string_view host, int port, bool tls);

// The message of one request: `method` and `target` (a leading "/" added when missing), Host, then `headers` in
// their order, the body with its length (a POST or PUT without one says Content-Length: 0). Throws ValueError for
// a method that is not HTTP's.
RequestMessage message(const std::string& method, std::string target, const std::string& host,
                       const Headers& headers, const std::optional<std::string>& body = std::nullopt);

// The bytes of `message`, for a caller that writes them itself.
std::string text(const RequestMessage& message);

// ---- the answer -----------------------------------------------------------------------------------------------------
// A chunked body's framing is held until each of its elements ends, so each is capped as the head is: the line that
// opens a chunk (its size, any extensions and its line end, the line end of the chunk before not counted), and the
// trailers after the last chunk's line, with the blank line that ends them. Sixteen hexadecimal digits size any
// chunk, and no server of ours sends extensions or trailers.
inline constexpr std::size_t MAX_CHUNK_LINE_BYTES = 4 * 1024;
inline constexpr std::size_t MAX_TRAILER_BYTES = 16 * 1024;
// The most one read of `exchange` takes from the connection: so much more than a cap may be held when it is found
// passed.
inline constexpr std::size_t MAX_READ_BYTES = 64 * 1024;
// What one read of a pooled connection takes in as it starts, and the room the body's bytes are handed on from.
// Each is filled whole by a large answer and then stays with its connection: at 64 KiB each, the hub kept 0.17 MB
// more resident.
inline constexpr std::size_t RECEIVE_BYTES = 16 * 1024;
inline constexpr std::size_t ROOM_BYTES = 16 * 1024;

// A chunk's line or the trailers ran past their cap (kind "RemoteProtocolError"); nothing more was read.
class FramingTooLargeError : public TransportError {
 public:
  using TransportError::TransportError;
};

using Sink = std::function<void(std::string_view)>;

// One answer read from the bytes a connection gives, however they are read: the head taken into a Response once
// whole, and the body, counted as it streams in, so neither an announced length nor a coding that inflates decides
// how much is taken. Interim answers ahead of it (a 100 Continue, a 103 Early Hints from a proxy in front of the
// server) are read and dropped, each with a parser of its own, up to MAX_INTERIM_ANSWERS of them. Heads are capped
// at MAX_HEAD_BYTES, bodies at `body_limit` (BodyTooLargeError), and a chunked body's lines and trailers at their own
// caps above (FramingTooLargeError), each element counted alike whether it comes in one read or many: a peer that
// never ends one is refused once the bytes held for it pass the cap, so the caller never holds more than the cap and
// one read.
class AnswerReader {
 public:
  // `room` takes each read's body bytes before they are handed on; the caller keeps it for as long as the reader.
  // With `sink`, the body's bytes go to it as they arrive, still counted, and the Response's body stays empty:
  // for a caller that hands a large body on a piece at a time rather than holding it.
  AnswerReader(const Request& request, std::size_t body_limit, std::span<char> room, Sink sink = {});
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // The parser of the answer being read: a new one once an interim answer has been read.
  boost::beast::http::response_parser<boost::beast::http::buffer_body>& parser() { return *parser_; }

  // Whether reading is over: the final answer read (or as much of it as is wanted).
  bool done() const { return stopped_ || parser_->is_done(); }
  // Whether the final answer's head has been read.
  bool head_read() const { return head_read_; }
  // Whether any of an answer has arrived, an interim one included.
  bool got_some() const { return interim_answers_ > 0 || parser_->got_some(); }
  // Whether the answer's body was wanted (and so read to its end, once done).
  bool body_wanted() const { return body_wanted_; }
  // The status, once the head has been read.
  int status() const { return response_.status; }

  // Gives the parser `bytes`, whatever the room holds at a time, and returns how many it took: all of them, or those
  // up to the end of an interim answer (call again with the rest) or of the answer. `ec` is need_more when they end
  // inside an element (call again with the rest and more), else the parser's own failure. Throws
  // FramingTooLargeError when an element of a chunked body's framing passes its cap, read whole or held unended, and
  // TransportError ("RemoteProtocolError") for a field longer than the parser holds: any amount may be given at once.
  std::size_t feed(std::string_view bytes, boost::system::error_code& ec);
  // The connection has ended: a body that runs to the close ends here; anything else cut short sets `ec`.
  void feed_end(boost::system::error_code& ec);

  // The whole answer, once done; a coded body must end with its codings.
  Response finish();

  struct Decoder;

 private:
  void start_parser();
  void offer_room();
  void take_read();
  void check_framing(std::string_view element) const;

  const Request& request_;
  std::size_t body_limit_;
  std::size_t body_taken_ = 0;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  std::span<char> chunk_;
  Sink sink_;
  Response response_;
  std::size_t interim_answers_ = 0;
  bool head_read_ = false;
  bool body_wanted_ = true;
  bool stopped_ = false;
  std::unique_ptr<Decoder> decoder_;
  Sink take_;
};

// http::read_answer with the bytes in two arrivals, the first `cut` of them and then the rest: no read takes bytes
// of both, as no read of a connection takes more than had arrived, so that a fuzzer of the answer reading can try
// every place where a peer's bytes may be cut.
Response read_answer(std::string_view bytes, std::size_t cut, const Request& request, std::size_t max_body_bytes);

// The smaller of the pool's limit and the request's own.
std::size_t body_limit_of(const Request& request, std::size_t pool_limit);

// Gives the time point by which the wait about to begin must end, the stream's expiry set to it.
using Arm = std::function<Deadline()>;

// Writes `message` and reads the answer into `reader` on a connection a caller opened, each read at most
// MAX_READ_BYTES into `buffer`, which holds what the reader has not yet taken. `arm` is called before the write and
// before the first read of each element of the answer (the reads that bring one element share its wait); a caller
// with one deadline for the whole exchange gives that back every time. A read is begun only before the time point
// of its wait, and a Closer of the exchange's own closes the connection when it passes: the stream's expiry ends
// only a read still pending then, and a read that the TLS layer keeps busy with records that carry no data (session
// tickets, key updates) never completes and never waits. Throws TransportError by phase as the pool does
// ("WriteError", "WriteTimeout", "ReadError", "ReadTimeout", "RemoteProtocolError", BodyTooLargeError and
// FramingTooLargeError); async::Cancelled when the calling task was cancelled.
async::Awaitable<void> exchange(PlainStream& stream, boost::beast::flat_buffer& buffer, const RequestMessage& message,
                                AnswerReader& reader, const Arm& arm);
async::Awaitable<void> exchange(TlsStream& stream, boost::beast::flat_buffer& buffer, const RequestMessage& message,
                                AnswerReader& reader, const Arm& arm);

}  // namespace halvane::http::wire
