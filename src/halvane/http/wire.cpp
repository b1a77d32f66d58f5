// The wire side of one exchange behind wire.h and the pool: the TLS set-up, requests as Beast messages, and the one
// reading of an answer, with its content decoders. Every raw Asio wait here is bounded by the stream's own expiry,
// which the caller sets, so a silent peer ends as a *Timeout failure, never a hang; the read loop also looks at the
// clock, and a closer of its own ends the connection at the same time point, so a peer that keeps the connection
// full, with data or with TLS records that carry none, ends there too.
#include "halvane/http/wire.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "halvane/json/document.h"
#include "halvane/text/ascii.h"

namespace halvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

using text::ascii::iequals;

using wire::ABORTED;
using wire::TIMED_OUT;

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

// A 1xx answer other than 101 (Switching Protocols, which is final: the connection then speaks another protocol).
bool interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

namespace wire {

// ---- TLS --------------------------------------------------------------------------------------------------------------
asio::ssl::context verified_context() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_options(asio::ssl::context::default_workarounds);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    throw TransportError("ConnectError", "the TLS library refused its settings");
  }
  // The system's authorities, or SSL_CERT_FILE / SSL_CERT_DIR where they are set. Never switched off.
  error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) throw TransportError("ConnectError", ec.message());
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

asio::ssl::context& unchecked_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context made(asio::ssl::context::tls_client);
    made.set_verify_mode(asio::ssl::verify_none);
    return made;
  }();
  return context;
}

struct Closer::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  Deadline deadline{};
  beast::tcp_stream* stream = nullptr;
  bool fired = false;

  void arm(const std::shared_ptr<State>& self) {
    timer.expires_at(deadline);
    // The handler holds the state, so that it may run after the closer has gone; by then it watches nothing. A wait
    // that ended just as the deadline moved later finds the new one not yet come.
    timer.async_wait([self](const error_code& ec) {
      if (ec || self->stream == nullptr || self->fired || std::chrono::steady_clock::now() < self->deadline) return;
      self->fire();
    });
  }

  void fire() {
    fired = true;
    stream->close();
  }
};

namespace {

struct StepEndSeam {
  std::mutex mutex;
  std::shared_ptr<const AtStepEnd> at_end;
};

StepEndSeam& step_end_seam() {
  static StepEndSeam seam;
  return seam;
}

std::shared_ptr<const AtStepEnd> step_end_stand_in() {
  StepEndSeam& seam = step_end_seam();
  std::lock_guard lock(seam.mutex);
  return seam.at_end;
}

}  // namespace

StepEndStandIn::StepEndStandIn(AtStepEnd at_end) {
  StepEndSeam& seam = step_end_seam();
  std::lock_guard lock(seam.mutex);
  seam.at_end = std::make_shared<const AtStepEnd>(std::move(at_end));
}

StepEndStandIn::~StepEndStandIn() {
  StepEndSeam& seam = step_end_seam();
  std::lock_guard lock(seam.mutex);
  seam.at_end.reset();
}

Closer::Closer(const asio::any_io_executor& executor, Deadline deadline)
    : state_(std::make_shared<State>(executor)) {
  state_->deadline = deadline;
  state_->arm(state_);
}

void Closer::at(Deadline deadline) {
  if (state_->fired || deadline == state_->deadline) return;
  state_->deadline = deadline;
  state_->arm(state_);
}

Closer::~Closer() {
  state_->stream = nullptr;
  state_->timer.cancel();
}

void Closer::watch(beast::tcp_stream* stream) { state_->stream = stream; }

bool Closer::fired() const { return state_->fired; }

error_code Closer::outcome(Step step, const error_code& ec) {
  State& state = *state_;
  if (auto at_end = step_end_stand_in(); at_end && state.stream != nullptr) {
    if ((*at_end)(step, ec) && !state.fired) state.fire();
  }
  return state.fired ? error_code(beast::error::timeout) : ec;
}

bool expect_host(SSL* ssl, const std::string& host) {
  error_code not_literal;
  asio::ip::make_address(host, not_literal);
  // A literal with a zone ("fe80::1%eth0") is no address a certificate can name.
  if (!not_literal && host.find('%') == std::string::npos) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // A name written with its final dot ("halvane.example.org.") is the same name, but no certificate writes it so
  // and the server-name extension carries it without: the dot is left to the lookup alone.
  const std::string name = host.size() > 1 && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  return SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

// ---- the request ----------------------------------------------------------------------------------------------------
std::string host_header(std::string_view host, int port, bool tls) {
  std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  if (port != (tls ? 443 : 80)) text += ":" + std::to_string(port);
  return text;
}

RequestMessage message(const std::string& method, std::string target, const std::string& host,
                       const Headers& headers, const std::optional<std::string>& body) {
  auto verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) throw ValueError("not an HTTP method: " + method);
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  RequestMessage made{verb, target, 11};
  made.set(bhttp::field::host, host);
  for (const auto& header : headers) made.insert(header.name, header.value);
  if (body) made.body() = *body;
  made.prepare_payload();
  return made;
}

std::string text(const RequestMessage& message) {
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

// ---- the answer -----------------------------------------------------------------------------------------------------
struct AnswerReader::Decoder : ContentDecoder {
  using ContentDecoder::ContentDecoder;
};

AnswerReader::AnswerReader(const Request& request, std::size_t body_limit, std::span<char> room, Sink sink)
    : request_(request), body_limit_(body_limit), chunk_(room), sink_(std::move(sink)) {
  take_ = [this](std::string_view piece) {
    if (piece.size() > body_limit_ - body_taken_) throw BodyTooLargeError(body_limit_, response_.status);
    body_taken_ += piece.size();
    if (sink_) {
      sink_(piece);
    } else {
      response_.body.append(piece);
    }
  };
  start_parser();
}

AnswerReader::~AnswerReader() = default;

void AnswerReader::start_parser() {
  // A parser is good for one answer only.
  parser_.emplace();
  parser_->header_limit(MAX_HEAD_BYTES);
  parser_->body_limit(boost::none);
}

void AnswerReader::offer_room() {
  parser_->get().body().data = chunk_.data();
  parser_->get().body().size = chunk_.size();
}

void AnswerReader::take_read() {
  if (!head_read_ && parser_->is_header_done() && interim(parser_->get().result_int())) {
    // An interim answer has no body, and the final one follows on the same connection (the bytes the read took
    // past this head stay with the caller for the next parser).
    if (++interim_answers_ > MAX_INTERIM_ANSWERS) {
      throw TransportError("RemoteProtocolError", "the server sent more than " + std::to_string(MAX_INTERIM_ANSWERS) +
                                                      " interim answers ahead of its answer");
    }
    start_parser();
    return;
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
    if (!body_wanted_) {
      stopped_ = true;
      return;
    }
    if (request_.decode_content) decoder_ = std::make_unique<Decoder>(response_.headers);
    if (auto announced = parser_->content_length(); announced && !decoder_ && !sink_) {
      // With the room a JSON reader reads past the end, so that a large answer is read where it lies rather
      // than moved (json::Document::taking).
      response_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, body_limit_)) +
                             json::Document::TAKEN_SPARE_BYTES);
    }
  }
  std::string_view got(chunk_.data(), chunk_.size() - parser_->get().body().size);
  if (!got.empty()) decoder_ ? decoder_->put(got, take_) : take_(got);
}

std::size_t AnswerReader::feed(std::string_view bytes, error_code& ec) {
  // Once it has seen the line of a chunked body's last chunk, the parser takes for granted that it is given again
  // at least the five bytes of the shortest end ("0\r\n\r\n"), and a build with its checks stops the program when
  // it is not. No chunked body ends in fewer, so fewer wait for more.
  if (head_read_ && parser_->chunked() && bytes.size() < 5) {
    ec = bhttp::error::need_more;
    return 0;
  }
  std::size_t taken = 0;
  for (;;) {
    const bool past_head = head_read_;
    offer_room();
    std::size_t given = 0;
    try {
      given = parser_->put(asio::buffer(bytes.data() + taken, bytes.size() - taken), ec);
    } catch (const std::length_error& refused) {
      // The parser's field store holds a field of at most 64 KiB and throws past it (a trailer has no cap of the
      // parser's own): an answer it cannot hold is malformed as any other, in the parser's own words.
      throw TransportError("RemoteProtocolError", refused.what());
    }
    const bool body_given = parser_->get().body().size != chunk_.size();
    take_read();
    // Past the head, a step of the parser that gives no body has read one element of a chunked body's framing
    // whole: it counts as it would have, held while it arrived.
    if (past_head && given > 0 && !body_given) check_framing(bytes.substr(taken, given));
    taken += given;
    // A full room stops the parser short of the bytes' end: its bytes have been handed on, and it is offered again.
    if (ec != bhttp::error::need_buffer) break;
    ec = {};
    if (done()) break;
  }
  if (ec == bhttp::error::need_more && head_read_) check_framing(bytes.substr(taken));
  return taken;
}

void AnswerReader::check_framing(std::string_view element) const {
  // The line end of the chunk before, which the parser reads as the start of the next line, then the line; after
  // the last chunk's line, the trailers and the blank line that ends them. The parser holds back only the element
  // it waits to see end, and a line it has seen end is the last chunk's: it takes any other at once.
  if (element.starts_with("\r\n")) element.remove_prefix(2);
  const std::size_t line_end = element.find("\r\n");
  const std::size_t line = line_end == std::string_view::npos ? element.size() : line_end + 2;
  if (line > MAX_CHUNK_LINE_BYTES) {
    throw FramingTooLargeError("RemoteProtocolError", "the answer's chunk-size line is longer than " +
                                                          std::to_string(MAX_CHUNK_LINE_BYTES) + " bytes");
  }
  if (element.size() - line > MAX_TRAILER_BYTES) {
    throw FramingTooLargeError("RemoteProtocolError",
                               "the answer's trailers are longer than " + std::to_string(MAX_TRAILER_BYTES) + " bytes");
  }
}

void AnswerReader::feed_end(error_code& ec) {
  offer_room();
  parser_->put_eof(ec);
  take_read();
}

Response AnswerReader::finish() {
  if (decoder_) decoder_->finish(take_);
  return std::move(response_);
}

std::size_t body_limit_of(const Request& request, std::size_t pool_limit) {
  return std::min(pool_limit, request.max_body_bytes.value_or(pool_limit));
}

namespace {

// Writes the request; the write's failure is named by its phase, and the limit's by time.
template <class Stream>
async::Awaitable<void> write_request(Stream& stream, const RequestMessage& message, Closer& closer) {
  async::throw_if_cancelled();
  auto [wrote, written] = co_await bhttp::async_write(stream, message, async::as_tuple_awaitable);
  (void)written;
  const error_code write_ec = closer.outcome(Step::write, wrote);
  if (write_ec == beast::error::timeout) throw TransportError("WriteTimeout", TIMED_OUT);
  if (async::aborted_by_caller(write_ec)) throw TransportError("WriteError", ABORTED);
  if (write_ec) throw TransportError("WriteError", write_ec.message());
}

// Gives the reader what `buffer` holds, and drops what it took: true when the reader needs more bytes to go on.
// `element_taken` is set once the reader has taken some, ending the element the wait was for.
bool feed_held(beast::flat_buffer& buffer, AnswerReader& reader, bool& element_taken) {
  error_code ec;
  const auto held = buffer.data();
  const std::size_t taken = reader.feed({static_cast<const char*>(held.data()), held.size()}, ec);
  buffer.consume(taken);
  if (ec && ec != bhttp::error::need_more) throw TransportError("RemoteProtocolError", ec.message());
  element_taken = element_taken || taken > 0;
  return ec == bhttp::error::need_more || (taken == 0 && !reader.done());
}

// After a read that failed: returns when the failure is the end of the stream and ends an answer that runs to the
// close; anything else it cut short, or any other failure, fails the exchange by its kind.
void end_at_failed_read(const error_code& read_ec, AnswerReader& reader) {
  if (read_ec == beast::error::timeout) throw TransportError("ReadTimeout", TIMED_OUT);
  if (async::aborted_by_caller(read_ec)) throw TransportError("ReadError", ABORTED);
  auto& parser = reader.parser();
  if (read_ec == asio::error::eof) {
    if (!parser.got_some()) disconnected(reader.got_some());
    error_code eof_ec;
    reader.feed_end(eof_ec);
    if (eof_ec) throw TransportError("RemoteProtocolError", eof_ec.message());
    return;
  }
  if (read_ec == asio::ssl::error::stream_truncated) {
    // A TLS peer that closes without its close-notify ends an answer delimited by the end of the stream.
    if (parser.got_some() && parser.need_eof()) {
      error_code eof_ec;
      reader.feed_end(eof_ec);
      if (!eof_ec) return;
    }
    disconnected(reader.got_some());
  }
  throw TransportError("ReadError", read_ec.message());
}

template <class Stream>
async::Awaitable<void> exchange_on(Stream& stream, beast::flat_buffer& buffer, const RequestMessage& message,
                                   AnswerReader& reader, const Arm& arm) {
  Deadline until = arm();
  // The exchange's own clock: whatever the peer sends, the connection is closed when the wait under way passes its
  // time point, and the step it cut short fails by time.
  Closer closer(stream.get_executor(), until);
  closer.watch(&beast::get_lowest_layer(stream));
  co_await write_request(stream, message, closer);

  // The reads are this loop's own rather than Beast's, which reads on into the buffer for as long as the element it
  // parses has not ended: here each read is handed to the reader, which refuses an element held past its cap. The
  // reads that bring one element share one wait's limit, so that an element trickled in a byte at a time is not
  // given a limit for each. The stream's expiry cuts only a read still pending when it passes, which a peer that
  // keeps the connection full never leaves: before each read the loop looks at the clock itself, so that a wait
  // past its limit ends there however fast the bytes came, and the closer ends a read that never completes because
  // the TLS layer takes every record for itself. What has already arrived is read first.
  bool need_more = buffer.size() == 0;
  bool element_taken = true;
  while (!reader.done()) {
    if (!need_more) {
      need_more = feed_held(buffer, reader, element_taken);
      continue;
    }
    if (element_taken) {
      until = arm();
      closer.at(until);
    }
    element_taken = false;
    if (std::chrono::steady_clock::now() >= until) throw TransportError("ReadTimeout", TIMED_OUT);
    async::throw_if_cancelled();
    auto [got, read] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, MAX_READ_BYTES)),
                                                       async::as_tuple_awaitable);
    buffer.commit(read);
    const error_code read_ec = closer.outcome(Step::read, got);
    if (!read_ec) {
      need_more = false;
      continue;
    }
    end_at_failed_read(read_ec, reader);
    break;
  }
}

}  // namespace

async::Awaitable<void> exchange(PlainStream& stream, beast::flat_buffer& buffer, const RequestMessage& message,
                                AnswerReader& reader, const Arm& arm) {
  return exchange_on(stream, buffer, message, reader, arm);
}

async::Awaitable<void> exchange(TlsStream& stream, beast::flat_buffer& buffer, const RequestMessage& message,
                                AnswerReader& reader, const Arm& arm) {
  return exchange_on(stream, buffer, message, reader, arm);
}

Response read_answer(std::string_view bytes, std::size_t cut, const Request& request, std::size_t max_body_bytes) {
  const std::unique_ptr<char[]> room(new char[ROOM_BYTES]);
  AnswerReader reader(request, body_limit_of(request, max_body_bytes), {room.get(), ROOM_BYTES});
  // The bytes arrive as a connection's reads bring them, RECEIVE_BYTES at a time and none past the cut before it,
  // and the reader is given all it has not yet taken after each, as the pool's exchange gives it: so an element
  // held unended meets its cap here as it does there.
  std::size_t taken = 0;
  std::size_t received = 0;
  bool need_more = true;
  while (!reader.done()) {
    if (!need_more) {
      error_code ec;
      const std::size_t took = reader.feed(bytes.substr(taken, received - taken), ec);
      taken += took;
      if (ec && ec != bhttp::error::need_more) throw TransportError("RemoteProtocolError", ec.message());
      need_more = ec == bhttp::error::need_more || (took == 0 && !reader.done());
      continue;
    }
    if (received == bytes.size()) {
      // The connection closes here: a body that runs to the close ends; any other answer is cut short.
      if (!reader.parser().got_some()) disconnected(reader.got_some());
      error_code ec;
      reader.feed_end(ec);
      if (ec) throw TransportError("RemoteProtocolError", ec.message());
      break;
    }
    const std::size_t arrived = received < cut ? std::min(cut, bytes.size()) : bytes.size();
    received = std::min(arrived, received + RECEIVE_BYTES);
    need_more = false;
  }
  return reader.finish();
}

}  // namespace wire

Response read_answer(std::string_view bytes, const Request& request, std::size_t max_body_bytes) {
  return wire::read_answer(bytes, bytes.size(), request, max_body_bytes);
}

}  // namespace halvane::http
