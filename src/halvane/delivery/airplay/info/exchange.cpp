#include "halvane/delivery/airplay/info/exchange.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/info.h"
#include "halvane/fs/durable.h"
#include "halvane/http/wire.h"
#include "halvane/net/connect.h"
#include "halvane/net/lookup.h"
#include "halvane/net/sockets.h"
#include "halvane/text/ascii.h"
#include "halvane/text/latin1.h"
#include "halvane/text/number.h"
#include "halvane/time/span.h"

namespace halvane::delivery::airplay::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A failed socket operation as the caller sees it: the deadline as TimeoutError, the task's own cancellation as
// Cancelled, anything else as the operating system's error, in the system's words or in `what`.
[[noreturn]] void fail(const error_code& ec, const std::string& what = {}) {
  if (ec == beast::error::timeout || async::aborted_by_caller(ec)) throw TimeoutError("");
  if (what.empty()) fs::raise_error_code(ec);
  fs::raise_error_code(ec, what);
}

constexpr std::size_t READ_CHUNK = 16384;

// The read side: whole lines and exact byte counts over one stream, buffered, each read's outcome looked at
// through the exchange's closer.
class Reader {
 public:
  Reader(beast::tcp_stream& stream, http::wire::Closer& closer) : stream_(stream), closer_(closer) {}

  // The bytes up to and including the next LF; at the end of the stream whatever is left (possibly nothing).
  // Nullopt for a line longer than MAX_LINE_BYTES before its LF.
  async::Awaitable<std::optional<std::string>> line() {
    std::size_t scanned = 0;
    for (;;) {
      const std::size_t lf = buffer_.find('\n', scanned);
      if (lf != std::string::npos) {
        if (lf > MAX_LINE_BYTES) co_return std::nullopt;
        co_return take(lf + 1);
      }
      if (buffer_.size() > MAX_LINE_BYTES) co_return std::nullopt;
      scanned = buffer_.size();
      // Awaited into a variable, never inside the condition: g++ 12 corrupts this frame's result otherwise.
      const bool more = co_await fill();
      if (!more) co_return take(buffer_.size());
    }
  }

  // Exactly `count` bytes, or nullopt when the stream ends first.
  async::Awaitable<std::optional<std::string>> exact(std::size_t count) {
    while (buffer_.size() < count) {
      const bool more = co_await fill();
      if (!more) co_return std::nullopt;
    }
    co_return take(count);
  }

 private:
  std::string take(std::size_t count) {
    std::string part = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return part;
  }

  // Reads what has arrived; false at the end of the stream.
  async::Awaitable<bool> fill() {
    if (ended_) co_return false;
    async::throw_if_cancelled();
    auto [got, read] =
        co_await stream_.async_read_some(asio::buffer(chunk_.get(), READ_CHUNK), async::as_tuple_awaitable);
    buffer_.append(chunk_.get(), read);
    const error_code ec = closer_.outcome(http::wire::Step::read, got);
    if (ec == asio::error::eof) {
      ended_ = true;
      co_return read > 0;
    }
    if (ec) fail(ec);
    co_return true;
  }

  beast::tcp_stream& stream_;
  http::wire::Closer& closer_;
  std::string buffer_;
  // On the heap, made with the reader: the asking coroutine's frame holds room for the reader from the start,
  // and a sweep keeps dozens of asks waiting on connections that never open.
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(READ_CHUNK);
  bool ended_ = false;
};

// The header block up to its blank line; nullopt when it does not end within MAX_HEADER_LINES lines or holds
// a line without a colon. A name met again replaces the earlier value.
async::Awaitable<std::optional<std::map<std::string, std::string>>> read_headers(Reader& reader) {
  std::map<std::string, std::string> headers;
  for (std::size_t i = 0; i < MAX_HEADER_LINES; ++i) {
    auto line = co_await reader.line();
    if (!line) co_return std::nullopt;
    if (*line == "\r\n" || *line == "\n") co_return headers;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) co_return std::nullopt;
    headers[text::latin1::lower(text::latin1::strip(std::string_view(*line).substr(0, colon)))] =
        std::string(text::latin1::strip(std::string_view(*line).substr(colon + 1)));
  }
  co_return std::nullopt;
}

async::Awaitable<std::optional<Answer>> read_answer(Reader& reader) {
  auto line = co_await reader.line();
  if (!line) co_return std::nullopt;
  auto status = status_of(*line);
  if (!status) co_return std::nullopt;
  auto headers = co_await read_headers(reader);
  if (!headers) co_return std::nullopt;
  // A refusal is reported at once: its body, if any, is never read.
  if (*status != 200) co_return Answer{*status, {}};
  auto length = content_length(*headers);
  if (!length) co_return std::nullopt;
  auto body = co_await reader.exact(*length);
  if (!body) co_return std::nullopt;
  co_return Answer{200, std::move(*body)};
}

}  // namespace

std::optional<int> status_of(std::string_view line) {
  if (!line.starts_with("RTSP/1.") && !line.starts_with("HTTP/1.")) return std::nullopt;
  line.remove_prefix(7);
  const auto digits = line.size() < 5 ? std::nullopt : text::decimal_u64(line.substr(2, 3));
  if (!digits || (line[0] != '0' && line[0] != '1') || line[1] != ' ') return std::nullopt;
  const int status = static_cast<int>(*digits);
  line.remove_prefix(5);
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) {
    if (line.front() != ' ') return std::nullopt;
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  }
  return status;
}

std::optional<std::size_t> content_length(const std::map<std::string, std::string>& headers) {
  auto found = headers.find("content-length");
  if (found == headers.end() || found->second.empty()) return std::nullopt;
  const auto length = text::parse_integer<std::size_t>(found->second);
  if (!length || *length > MAX_BODY_BYTES) return std::nullopt;
  return length;
}

async::Awaitable<std::optional<Answer>> ask(std::string address, int port, double timeout_s) {
  const auto deadline = Clock::now() + time::seconds_span(timeout_s);
  // A name's lookup is part of the exchange, under its deadline; the addresses it gives race to connect.
  net::TcpAddresses endpoints;
  try {
    endpoints = co_await net::tcp_endpoints(address, static_cast<std::uint16_t>(port), timeout_s);
  } catch (const net::ResolveError& error) {
    throw OSError(address + ": " + error.what());
  }

  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // One expiry for the whole exchange: it covers every operation started from here on that is still waiting when
  // it passes. The closer, the exchange's own clock, closes the connection then whatever keeps arriving.
  stream.expires_at(deadline);
  http::wire::Closer closer(executor, deadline);
  closer.watch(&stream);
  async::throw_if_cancelled();
  // Each step the closer cut short or followed fails by time, whatever error or success the step gave.
  const error_code connect_ec =
      closer.outcome(http::wire::Step::connect, co_await net::connect_first(stream.socket(), endpoints, deadline));
  if (connect_ec && connect_ec != beast::error::timeout && connect_ec != asio::error::operation_aborted) {
    fail(connect_ec, "Connect call failed ('" + address + "', " + std::to_string(port) + ")");
  }
  if (connect_ec) fail(connect_ec);

  std::optional<Answer> answer;
  std::exception_ptr failure;
  try {
    async::throw_if_cancelled();
    auto [wrote, written] =
        co_await asio::async_write(stream, asio::buffer(INFO_REQUEST), async::as_tuple_awaitable);
    (void)written;
    if (const error_code write_ec = closer.outcome(http::wire::Step::write, wrote)) fail(write_ec);
    Reader reader(stream, closer);
    answer = co_await read_answer(reader);
  } catch (...) {
    failure = std::current_exception();
  }
  // The close runs on every way out; an error while closing is of no interest.
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
  if (failure) std::rethrow_exception(failure);
  if (Clock::now() >= deadline) throw TimeoutError("");
  co_return answer;
}

}  // namespace halvane::delivery::airplay::detail
