// The media server's HTTP side on Asio sockets: the listening socket and its accept loop, the connection threads
// (no more at once than the connections the server may serve, each kept for the next connection once its own has
// ended), and the serving of one connection, which reads one request and answers it the way a plain HTTP/1.0
// server does, streaming a checked file or sending a short error page. Each connection thread drives its sockets
// through an event context of its own, made once with it, so that every wait has an exact limit and a stop can
// wake it; a step that can complete at once (the request has arrived, the answer fits the socket's buffer) is
// taken without a round through it. The accept loop accepts each connection straight into the socket of the
// thread that will serve it (one that arrives while every thread is serving waits for one on the loop's own
// socket, and is moved to it) and joins the threads that end after waiting too long for another; shutdown joins
// the rest.
#include "halvane_agent/media_server/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/fs/reader.h"
#include "halvane/logging.h"
#include "halvane/time/span.h"
#include "halvane_agent/media_server/connection_threads.h"
#include "halvane_agent/platform/file_sending.h"
#include "halvane_agent/platform/sized_thread.h"

namespace halvane_agent::media_server {

namespace {

namespace asio = boost::asio;
namespace platform = halvane_agent::platform;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_LINE = 65536;         // longest request or header line, its line break included
constexpr std::size_t MAX_HEADER_FIELDS = 100;  // header fields one request may carry
constexpr std::size_t BLOCK_BYTES = 65536;      // a copied body is read and written in blocks of this size
constexpr std::size_t RECEIVE_BYTES = 8192;     // one receive while a request is read
// A connection thread's stack: ample for reading a request and answering it, and small enough that the C library
// keeps the stacks of a full set of connections for the next ones rather than mapping each one afresh.
constexpr std::size_t CONNECTION_STACK_BYTES = 512 * 1024;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);  // after running out of descriptors or memory
constexpr std::string_view SERVER_TOKEN = "halvane-agent";
constexpr std::string_view REQUEST_PREFIX = "/m/";
constexpr std::string_view REQUEST_SUFFIX = ".mp3";
constexpr std::size_t NAME_LENGTH = 64;
constexpr const char* BUSY_NEXT = "connections beyond the limit are closed unanswered; a speaker asks again";
constexpr const char* TIMED_OUT = "Request timed out: TimeoutError('timed out')";

using log = halvane::logging::ModuleLogger<"halvane_agent.media_server">;

// An Asio failure as the standard library's error, keeping the system's number (and so its description).
[[noreturn]] void raise(const error_code& error, const char* what) {
  throw std::system_error(std::error_code(error.value(), std::system_category()), what);
}

// ---- Texts ------------------------------------------------------------------------------------------------

// The request arrives as bytes; each byte stands for the character of the same number (ISO 8859-1), which is
// how its parts are shown in messages and logs.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The reverse, for a status line: every character here came from the request or from our own ASCII texts.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto c = static_cast<unsigned char>(text[at]);
    if ((c == 0xC2 || c == 0xC3) && at + 1 < text.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3F));
      ++at;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// White space as a request line's words are split on: ASCII blanks and the separators of ISO 8859-1.
bool is_split_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

std::vector<std::string> split_words(std::string_view bytes) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < bytes.size()) {
    while (at < bytes.size() && is_split_space(static_cast<unsigned char>(bytes[at]))) ++at;
    std::size_t start = at;
    while (at < bytes.size() && !is_split_space(static_cast<unsigned char>(bytes[at]))) ++at;
    if (at > start) words.emplace_back(bytes.substr(start, at - start));
  }
  return words;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// The name in a target of exactly "/m/" + 64 lower-case hex digits + ".mp3", or absent: the target is taken as
// sent, so a query, an escape, an upper-case digit or an absolute form never names a file.
std::optional<std::string> requested_name(std::string_view target) {
  if (target.size() != REQUEST_PREFIX.size() + NAME_LENGTH + REQUEST_SUFFIX.size()) return std::nullopt;
  if (!target.starts_with(REQUEST_PREFIX) || !target.ends_with(REQUEST_SUFFIX)) return std::nullopt;
  std::string_view name = target.substr(REQUEST_PREFIX.size(), NAME_LENGTH);
  if (!std::all_of(name.begin(), name.end(), is_lower_hex)) return std::nullopt;
  return std::string(name);
}

// A log line never carries a served name: 64 hex digits after "/m/" become "[redacted]" (upper-case ones too,
// since they spell the same name).
std::string redact_names(std::string_view line) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = line.find(REQUEST_PREFIX, at);
    if (found == std::string_view::npos) break;
    std::size_t start = found + REQUEST_PREFIX.size();
    out.append(line.substr(at, start - at));
    at = start;
    if (line.size() - start >= NAME_LENGTH &&
        std::all_of(line.begin() + static_cast<std::ptrdiff_t>(start),
                    line.begin() + static_cast<std::ptrdiff_t>(start + NAME_LENGTH), is_any_hex)) {
      out += "[redacted]";
      at = start + NAME_LENGTH;
    }
  }
  out.append(line.substr(at));
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The current time as an HTTP date (IMF-fixdate), spelled without the locale.
std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", DAYS[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

struct ErrorStatus {
  int code;
  const char* reason;
  const char* explanation;
};

constexpr ErrorStatus BAD_REQUEST{400, "Bad Request", "The request could not be read"};
constexpr ErrorStatus NOT_FOUND{404, "Not Found", "Nothing is served under this address"};
constexpr ErrorStatus URI_TOO_LONG{414, "URI Too Long", "The request line is longer than 65536 bytes"};
constexpr ErrorStatus FIELDS_TOO_LARGE{431, "Request Header Fields Too Large",
                                       "A header line is longer than 65536 bytes or there are more than 100"};
constexpr ErrorStatus NOT_IMPLEMENTED{501, "Not Implemented", "Only GET is served"};
constexpr ErrorStatus VERSION_NOT_SUPPORTED{505, "HTTP Version Not Supported", "Only HTTP/1.x is served"};

std::string error_page(int code, std::string_view message, std::string_view explanation) {
  std::string code_text = std::to_string(code);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error " + code_text +
         "</title>\n</head>\n<body>\n<h1>Error " + code_text + "</h1>\n<p>" + html_escape(message) + ".</p>\n<p>" +
         html_escape(explanation) + ".</p>\n</body>\n</html>\n";
}

// ---- One connection ------------------------------------------------------------------------------------------

// Ends a connection the way every answer ends: no more bytes from us, then the socket goes.
void close_connection(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

struct TimedOut {};  // a wait for the peer ran past its limit
struct PeerGone {};  // the peer closed or reset the connection while we wrote, or the server is stopping

Clock::time_point deadline_after(double seconds) { return Clock::now() + halvane::time::seconds_span(seconds); }

// Whether a failure means our own socket was closed under the operation: by a stop, never by the peer.
bool closed_here(const error_code& error) {
  return error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

bool would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

class Connection {
 public:
  Connection(asio::io_context& io, tcp::socket& socket, const tcp::endpoint& peer, const Lookup& lookup,
             const ServingLimits& limits)
      : io_(io),
        socket_(socket),
        client_(peer.address().to_string()),
        lookup_(lookup),
        limits_(limits),
        head_deadline_(deadline_after(limits.request_head_s)) {}

  const std::string& client() const { return client_; }

  // Reads one request and answers it. A request that stops arriving or takes too long in all, or an answer head
  // that cannot be written in time, is given up with a debug line; a peer that goes away gets nothing more.
  void serve() {
    // Non-blocking, a step tried at once says when it would have to wait.
    error_code error;
    socket_.non_blocking(true, error);
    if (error) raise(error, "ioctl");
    try {
      handle_request();
    } catch (const TimedOut&) {
      log_message(TIMED_OUT);
    } catch (const PeerGone&) {
    }
  }

 private:
  // Runs one operation on the connection's own context until it completes or `deadline` passes; then the
  // operation is cancelled and its end awaited, so that nothing refers to this frame afterwards. The socket stays
  // open until the connection ends, so a peer sees the close only after the time-out's line is written.
  template <typename Start>
  std::pair<error_code, std::size_t> complete_by(Start start, Clock::time_point deadline) {
    std::optional<error_code> outcome;
    std::size_t transferred = 0;
    start([&](const error_code& error, std::size_t count) {
      outcome = error;
      transferred = count;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!outcome) {
      error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
      throw TimedOut{};
    }
    return {*outcome, transferred};
  }

  // ---- reading, each wait bounded by the request timeout and all of them by the head's deadline ----

  // More bytes into the buffer; false at the end of the peer's stream (a reset counts as its end).
  bool fill() {
    char chunk[RECEIVE_BYTES];
    error_code error;
    std::size_t got = socket_.read_some(asio::buffer(chunk), error);
    if (would_block(error)) {
      const auto deadline = std::min(deadline_after(limits_.request_timeout_s), head_deadline_);
      std::tie(error, got) = complete_by(
          [&](auto handler) { socket_.async_read_some(asio::buffer(chunk), std::move(handler)); }, deadline);
    }
    if (!error) {
      buffer_.append(chunk, got);
      return true;
    }
    if (error == asio::error::eof || error == asio::error::connection_reset) return false;
    if (closed_here(error)) throw PeerGone{};
    raise(error, "receive");
  }

  // One line with its line break, cut at `limit` bytes, or what came before the end of the stream.
  std::string read_line(std::size_t limit) {
    std::size_t searched = 0;
    while (true) {
      std::size_t available = buffer_.size() - taken_;
      std::size_t end = buffer_.find('\n', taken_ + searched);
      std::size_t length = available;
      if (end != std::string::npos) length = end - taken_ + 1;
      if (length > limit) length = limit;
      if (end != std::string::npos || available >= limit || !fill_or_end()) {
        std::string line = buffer_.substr(taken_, length);
        taken_ += length;
        if (taken_ == buffer_.size()) {
          buffer_.clear();
          taken_ = 0;
        }
        return line;
      }
      searched = available;
    }
  }

  bool fill_or_end() {
    if (ended_) return false;
    if (!fill()) ended_ = true;
    return !ended_;
  }

  // ---- writing ----

  // Writes all of `data` within `seconds` in all.
  void send_all(std::string_view data, double seconds) {
    const auto deadline = deadline_after(seconds);
    error_code error;
    data.remove_prefix(asio::write(socket_, asio::buffer(data.data(), data.size()), error));
    if (would_block(error)) {
      std::tie(error, std::ignore) = complete_by(
          [&](auto handler) {
            asio::async_write(socket_, asio::buffer(data.data(), data.size()), std::move(handler));
          },
          deadline);
    }
    if (!error) return;
    if (error == asio::error::broken_pipe || error == asio::error::connection_reset || closed_here(error)) {
      throw PeerGone{};
    }
    raise(error, "send");
  }

  void log_message(const std::string& line) {
    log().debug("agent.media_request", {{"client", client_}, {"line", redact_names(line)}});
  }

  void log_request(int code) { log_message("\"" + request_line_ + "\" " + std::to_string(code) + " -"); }

  std::string status_head(int code, std::string_view reason) {
    log_request(code);
    std::string head = "HTTP/1.0 " + std::to_string(code) + " ";
    head += reason;
    head += "\r\nServer: ";
    head += SERVER_TOKEN;
    head += "\r\nDate: " + http_date() + "\r\n";
    return head;
  }

  // The standard error answer: the head, then (but for HEAD) a short page naming the code and its reason.
  void send_error(const ErrorStatus& status, std::optional<std::string> message = std::nullopt) {
    std::string reason = message ? *message : status.reason;
    log_message("code " + std::to_string(status.code) + ", message " + reason);
    std::string body = error_page(status.code, reason, status.explanation);
    std::string head = status_head(status.code, utf8_to_latin1(reason));
    head +=
        "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    send_all(head, limits_.request_timeout_s);
    if (command_ != "HEAD") send_all(body, limits_.request_timeout_s);
  }

  // ---- one request ----

  void handle_request() {
    std::string line = read_line(MAX_LINE + 1);
    if (line.size() > MAX_LINE) {
      send_error(URI_TOO_LONG);
      return;
    }
    if (line.empty()) return;  // the peer closed before asking anything
    if (!parse_request(line)) return;
    if (command_ != "GET") {
      send_error(NOT_IMPLEMENTED, "Unsupported method (" + halvane::logging::repr_text(command_) + ")");
      return;
    }
    answer_get();
  }

  // Reads the request line's words and the header fields; false when the request was answered (or needs no
  // answer) here.
  bool parse_request(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    request_line_ = latin1_to_utf8(line);
    std::vector<std::string> words = split_words(line);
    if (words.empty()) return false;  // a blank line asks nothing and gets nothing
    if (words.size() >= 3) {
      const std::string& version = words.back();
      auto numbers = parse_version(version);
      if (!numbers) {
        send_error(BAD_REQUEST, "Bad request version (" + halvane::logging::repr_text(latin1_to_utf8(version)) + ")");
        return false;
      }
      if (numbers->first >= 2) {
        send_error(VERSION_NOT_SUPPORTED, "Invalid HTTP version (" + latin1_to_utf8(version.substr(5)) + ")");
        return false;
      }
    }
    // A request line without a version (the pre-1.0 form, whose answers have no head) is not served.
    if (words.size() != 3) {
      send_error(BAD_REQUEST, "Bad request syntax (" + halvane::logging::repr_text(request_line_) + ")");
      return false;
    }
    command_ = latin1_to_utf8(words[0]);
    target_ = words[1];

    // The header fields are read only to find their end; no field changes the answer.
    for (std::size_t fields = 0;; ++fields) {
      std::string field = read_line(MAX_LINE + 1);
      if (field.size() > MAX_LINE) {
        send_error(FIELDS_TOO_LARGE, "Line too long");
        return false;
      }
      if (field.empty() || field == "\r\n" || field == "\n") break;
      if (fields == MAX_HEADER_FIELDS) {
        send_error(FIELDS_TOO_LARGE, "Too many headers");
        return false;
      }
    }
    return true;
  }

  // "HTTP/" and two runs of at most ten digits joined by one dot, as numbers.
  static std::optional<std::pair<long long, long long>> parse_version(std::string_view version) {
    if (!version.starts_with("HTTP/")) return std::nullopt;
    std::string_view number = version.substr(5);
    std::size_t dot = number.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view major = number.substr(0, dot);
    std::string_view minor = number.substr(dot + 1);
    auto digits = [](std::string_view part) {
      return !part.empty() && part.size() <= 10 &&
             std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(major) || !digits(minor)) return std::nullopt;
    return std::pair{std::stoll(std::string(major)), std::stoll(std::string(minor))};
  }

  void answer_get() {
    auto name = requested_name(target_);
    if (!name) {
      send_error(NOT_FOUND);
      return;
    }
    std::optional<Published> record = lookup_(*name);
    if (!record) {
      send_error(NOT_FOUND);
      return;
    }
    std::optional<halvane::fs::FileReader> file;
    try {
      file.emplace(record->path);
    } catch (const halvane::fs::SystemError&) {
      // Deleted or unreadable since its check: nothing to serve, and nothing worth a line.
    }
    if (!file || !file->is_regular()) {
      send_error(NOT_FOUND);
      return;
    }
    // The size and the nanosecond modification time stand for the bytes that were hashed when the name was
    // issued; either one differing means the file is no longer the one that was checked.
    const std::int64_t size = file->size();
    const std::int64_t mtime_ns = file->mtime_ns();
    if (size != record->size || mtime_ns != record->mtime_ns) {
      log().warning("agent.media_changed", {{"path", record->path.string()}});
      send_error(NOT_FOUND);
      return;
    }
    // Sent by the system where it can, else read and written here. The head then leaves with the file's first
    // bytes, not in a packet of its own.
    const std::unique_ptr<platform::FileSender> sender = platform::FileSender::of(*file);
    if (sender) sender->hold_back_head(socket_);
    std::string head = status_head(200, "OK");
    head +=
        "Content-Type: audio/mpeg\r\nContent-Length: " + std::to_string(size) + "\r\nCache-Control: no-store\r\n\r\n";
    send_all(head, limits_.request_timeout_s);
    try {
      if (sender) {
        send_by_system(*sender, size);
      } else {
        copy_file(*file, size);
      }
    } catch (const TimedOut&) {
    } catch (const PeerGone&) {
    }
  }

  // The file's body, never more than the checked size, so the answer matches its Content-Length. A peer that
  // leaves, resets or takes no block of BLOCK_BYTES within the stall limit is let go silently (TimedOut,
  // PeerGone); a file cut short ends the answer where it ends.

  // Sent by the system from the page cache, as much at a time as the socket takes.
  void send_by_system(platform::FileSender& sender, std::int64_t size) {
    std::int64_t left = size;
    std::int64_t since_deadline = 0;
    Clock::time_point deadline = deadline_after(limits_.stream_stall_s);
    while (left > 0) {
      std::optional<std::size_t> sent;
      try {
        sent = sender.send_some(socket_, static_cast<std::size_t>(left));
      } catch (const std::system_error& error) {
        if (error.code() == std::errc::broken_pipe || error.code() == std::errc::connection_reset) throw PeerGone{};
        throw;
      }
      if (!sent) {
        await_writable(deadline);
        continue;
      }
      if (*sent == 0) return;
      left -= static_cast<std::int64_t>(*sent);
      since_deadline += static_cast<std::int64_t>(*sent);
      // Each block's worth of bytes has the stall limit to go, as a block copied here has.
      if (since_deadline >= static_cast<std::int64_t>(BLOCK_BYTES)) {
        since_deadline %= static_cast<std::int64_t>(BLOCK_BYTES);
        deadline = deadline_after(limits_.stream_stall_s);
      }
    }
  }

  void await_writable(Clock::time_point deadline) {
    const auto [error, ignored] = complete_by(
        [&](auto handler) {
          socket_.async_wait(tcp::socket::wait_write,
                             [handler = std::move(handler)](const error_code& waited) mutable { handler(waited, 0); });
        },
        deadline);
    if (!error) return;
    if (closed_here(error)) throw PeerGone{};
    raise(error, "poll");
  }

  // Read and written here block by block, where the system cannot send files itself.
  void copy_file(halvane::fs::FileReader& file, std::int64_t size) {
    std::vector<char> block(BLOCK_BYTES);
    std::int64_t left = size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, BLOCK_BYTES));
      const std::size_t got = file.read(block.data(), want);
      if (got == 0) return;
      send_all(std::string_view(block.data(), got), limits_.stream_stall_s);
      left -= static_cast<std::int64_t>(got);
    }
  }

  asio::io_context& io_;
  tcp::socket& socket_;
  std::string client_;
  const Lookup& lookup_;
  const ServingLimits& limits_;
  const Clock::time_point head_deadline_;
  std::string buffer_;
  std::size_t taken_ = 0;
  bool ended_ = false;
  std::string request_line_;
  std::string command_;
  std::string target_;
};

// A failure that escaped a connection: one short line beside the log, naming the peer and the kind of failure.
void report_failure(const std::string& client, const std::exception& error) {
  std::string kind = halvane::kind_of(error);
  std::fprintf(stderr, "media server: a connection from %s ended by a failure: %s: %s\n", client.c_str(), kind.c_str(),
               error.what());
}

// The address to listen on: the literal as given, but an IPv4-mapped IPv6 address as the IPv4 address it maps,
// since that is where its peers arrive (an IPv6 socket bound to it would only take IPv4 with dual-stack on).
asio::ip::address listening_address(const std::string& host) {
  error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not an IP address literal");
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// ---- Connection threads ----------------------------------------------------------------------------------

// A thread kept to serve connections one after another, with the event context its connections' sockets are
// driven through, made once with it. The accept loop accepts a connection straight into its socket, so that the
// socket is registered with this context alone, and hands it over; between connections the thread waits to be
// handed the next, and ends once it has waited the idle limit for none (a worker whose socket a connection is
// being accepted into stays, and gets a new thread with that connection). It has two sockets, used in turn, so
// that it is free for the next connection before it has closed the last: the peer sees the end of its answer
// only once the thread is free to serve it again.
struct Worker {
  asio::io_context io{1};
  std::array<tcp::socket, 2> sockets{tcp::socket(io), tcp::socket(io)};
  tcp::endpoint peer;              // of the connection accepted last
  platform::SizedThread thread;    // the accept loop's: started with a connection, joined once it has ended
  std::condition_variable handed;  // a connection was handed over, or the server is stopping

  // Guarded by the server's lock of its connection threads.
  std::size_t turn = 0;            // the socket the connection being served, or the next, is accepted into
  bool serving = false;            // holds a connection handed over, until the thread is done with it
  Clock::time_point idle_since;    // when it last went idle
  std::atomic<bool> ended{false};  // the thread has left its loop (written under the lock): joining it is quick

  // Under the lock, on the thread while it serves, or on the accept loop while it accepts into it (the thread
  // changes turns only once it has served).
  tcp::socket& socket() { return sockets[turn]; }

  // Closes the socket being served on the thread's own context, whatever its connection is waiting for; a wait
  // begun later fails at once, and a step taken at once fails at the first wait. Called under the lock while the
  // thread serves; safe from any thread.
  void wake() {
    asio::post(io, [&socket = socket()] {
      error_code ignored;
      socket.close(ignored);
    });
  }
};

}  // namespace

// ---- The server ------------------------------------------------------------------------------------------------

struct HttpServer::Impl {
  Impl(const std::string& host, std::uint16_t port, Lookup lookup_in, ServingLimits limits_in)
      : lookup(std::move(lookup_in)),
        limits(limits_in),
        thread_idle(halvane::time::seconds_span(limits_in.thread_idle_s)) {
    const tcp::endpoint endpoint(listening_address(host), port);
    error_code error;
    auto check = [&](const char* what) {
      if (error) raise(error, what);
    };
    acceptor.open(endpoint.protocol(), error);
    check("socket");
    // Reuse lets the hub bind again while connections of its previous run linger on the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    check("setsockopt");
    if (endpoint.address().is_v6()) {
      acceptor.set_option(asio::ip::v6_only(true), error);
      check("setsockopt");
    }
    acceptor.bind(endpoint, error);
    check("bind");
    // Room for every connection the limit allows to arrive at once: the system drops a connection attempt beyond
    // the queue, and the speaker only tries again after a second.
    acceptor.listen(std::max(limits.max_connections, MAX_CONNECTIONS), error);
    check("listen");
    bound_port = acceptor.local_endpoint().port();
  }

  // ---- on the accept thread ----

  // Accepts the next connection straight into the socket of the thread that will serve it: the idle one that went
  // idle last (the others reach their idle limit and end first), else a new one while there are fewer threads than
  // the limit. At the limit it goes into a socket of the loop's own, to wait there for a thread to free (hold); a
  // thread that goes idle or ends meanwhile has the accept made again into a thread, or the connection waiting
  // moved to it (retarget).
  void accept_next() {
    target = take_worker();
    accept_into_target();
  }

  void accept_into_target() {
    {
      const std::lock_guard lock(threads_lock);
      at_limit = target == nullptr;
      retarget_asked = false;
    }
    tcp::socket& socket = target != nullptr ? target->socket() : refused;
    tcp::endpoint& peer = target != nullptr ? target->peer : refused_peer;
    acceptor.async_accept(socket, peer, [this](const error_code& error) { accepted(error); });
  }

  void accepted(const error_code& error) {
    const bool retargeted = std::exchange(retargeting, false);
    if (error == asio::error::operation_aborted) {
      // Cancelled to be made again into a thread now free; else the listener was closed: the loop is ending.
      if (retargeted) accept_next();
      return;
    }
    if (error) {
      // Out of descriptors or memory: pause briefly (a stop still ends the pause) rather than spin on a
      // listener that stays readable. Any other failure concerned only the connection being accepted.
      if (error == boost::system::errc::too_many_files_open ||
          error == boost::system::errc::too_many_files_open_in_system ||
          error == boost::system::errc::no_buffer_space || error == boost::system::errc::not_enough_memory) {
        pause.expires_after(ACCEPT_PAUSE);
        pause.async_wait([this](const error_code& waited) {
          if (waited) return;
          if (target == nullptr) {
            accept_next();  // a thread may have become free meanwhile
          } else {
            accept_into_target();
          }
        });
        return;
      }
      accept_into_target();
      return;
    }
    if (Worker* worker = std::exchange(target, nullptr)) {
      full_said = false;
      hand_over(*worker);
    } else if (retargeted) {
      place_held();  // a thread freed as the connection came in
      return;
    } else {
      hold();
      return;
    }
    accept_next();
  }

  // Every thread is serving: the connection just accepted waits up to BUSY_WAIT_S for one to free, while the
  // connections after it wait to be accepted. A speaker that leaves in the middle of a file (a seek, a stop and a
  // replay) asks again before the thread that served it has seen it go, and is served by that thread once it has.
  void hold() {
    busy.expires_after(halvane::time::seconds_span(BUSY_WAIT_S));
    busy.async_wait([this](const error_code& waited) {
      if (std::exchange(retargeting, false)) {
        place_held();
        return;
      }
      if (waited) return;  // the loop is ending
      // No thread freed for the whole wait: this connection and those that came meanwhile are turned away.
      refuse();
      refuse_waiting();
      accept_next();
    });
  }

  // Hands the connection held to a thread now free, then accepts the next.
  void place_held() {
    target = take_worker();
    if (target != nullptr && move_held(*target)) {
      full_said = false;
      hand_over(*std::exchange(target, nullptr));
      accept_next();
      return;
    }
    refuse();
    accept_into_target();
  }

  // Moves the connection held to the worker's socket, to be driven by the worker's own context from now on. False,
  // with the connection closed, where the system cannot move a socket between contexts.
  bool move_held(Worker& worker) {
    if (!move_connection(refused, refused_peer, worker.socket())) return false;
    worker.peer = refused_peer;
    return true;
  }

  // Accepts every connection waiting now and closes each unanswered, until a thread is free: the loop may run
  // late, and a connection that came once a thread had freed is that thread's to serve.
  void refuse_waiting() {
    error_code error;
    acceptor.non_blocking(true, error);
    while (!error && !thread_free()) {
      acceptor.accept(refused, refused_peer, error);
      if (!error) refuse();
    }
    acceptor.non_blocking(false, error);
  }

  bool thread_free() {
    const std::lock_guard lock(threads_lock);
    return !idle.empty() || threads < limits.max_connections;
  }

  // A thread kept idle (taken from the idle ones), a new worker while there are fewer threads than the limit, or
  // null at the limit.
  Worker* take_worker() {
    {
      const std::lock_guard lock(threads_lock);
      if (!idle.empty()) {
        Worker* worker = idle.back();
        idle.pop_back();
        return worker;
      }
      if (threads >= limits.max_connections) return nullptr;
    }
    // Its thread starts with its first connection.
    workers.push_back(std::make_unique<Worker>());
    return workers.back().get();
  }

  // A thread went idle or ended while every thread was serving: the connection awaited or held goes to a thread.
  void retarget() {
    if (target != nullptr) return;  // made again already
    retargeting = true;
    error_code ignored;
    acceptor.cancel(ignored);
    busy.cancel();
  }

  // Hands the connection just accepted into the worker's socket over to its thread, or starts one: a new worker
  // has none yet, and one kept idle may have reached its idle limit while the connection was awaited.
  void hand_over(Worker& worker) {
    bool waiting = false;
    {
      const std::lock_guard lock(threads_lock);
      worker.serving = true;
      waiting = worker.thread.joinable() && !worker.ended;
      if (!waiting) ++threads;
    }
    if (waiting) {
      worker.handed.notify_one();
      return;
    }
    if (worker.thread.joinable()) worker.thread.join();  // it has ended
    worker.ended = false;
    try {
      worker.thread = platform::SizedThread(CONNECTION_STACK_BYTES, [this, &worker] { run_worker(worker); });
    } catch (const std::system_error& error) {
      {
        const std::lock_guard lock(threads_lock);
        worker.serving = false;
        --threads;
      }
      close_connection(worker.socket());
      report_failure(worker.peer.address().to_string(), error);
      join_ended();
    }
  }

  void refuse() {
    if (!full_said) {
      full_said = true;
      log().warning("agent.media_busy",
                    {{"client", refused_peer.address().to_string()},
                     {"limit", limits.max_connections},
                     {"next", BUSY_NEXT}});
    }
    close_connection(refused);
  }

  // Joins the threads that have ended and forgets them, their event contexts with them; the worker the next
  // connection is accepted into stays, to have a thread started with that connection.
  void join_ended() {
    for (auto at = workers.begin(); at != workers.end();) {
      Worker& worker = **at;
      if (worker.ended && worker.thread.joinable()) worker.thread.join();
      if (!worker.thread.joinable() && &worker != target) {
        at = workers.erase(at);
      } else {
        ++at;
      }
    }
  }

  // Under the lock, on a thread going idle or ending: whether the accept loop is to make the pending accept again
  // into a thread, or move the connection held to it (it is asked once per accept).
  bool retarget_needed() {
    if (!at_limit || retarget_asked || stopping) return false;
    retarget_asked = true;
    return true;
  }

  // ---- on a connection thread ----

  void run_worker(Worker& worker) {
    // This thread sends files and nothing else: the signal a send to a peer that has gone raises is never its.
    platform::FileSender::hold_back_pipe_signal();
    std::unique_lock lock(threads_lock);
    while (next_connection(worker, lock)) {
      tcp::socket& socket = worker.socket();
      if (!stopping) {
        lock.unlock();
        serve(worker, socket);
        lock.lock();
      }
      worker.serving = false;
      bool retarget_now = false;
      if (!stopping) {
        // Free before its connection is closed, so that once the peer sees its answer end, the accept loop sees
        // this thread free (or, when every thread was serving, has been asked to give this one the connection
        // awaited or held): a speaker that asks again the moment its answer has ended finds it free. One that asks
        // again before (it left in the middle of the file) is held until this thread is free (hold). The next
        // connection goes into the other socket.
        worker.turn = 1 - worker.turn;
        worker.idle_since = Clock::now();
        idle.push_back(&worker);
        retarget_now = retarget_needed();
      }
      lock.unlock();
      if (retarget_now) asio::post(io, [this] { retarget(); });
      close_connection(socket);
      lock.lock();
    }
    --threads;
    worker.ended = true;
    const bool joined_by_shutdown = stopping;
    const bool retarget_now = retarget_needed();
    lock.unlock();
    if (!joined_by_shutdown) {
      asio::post(io, [this, retarget_now] {
        join_ended();
        if (retarget_now) retarget();
      });
    }
  }

  // Waits, holding `lock`, until the thread is handed a connection (true) or is to end (false): the server is
  // stopping, or it has been idle for the limit. It ends even when the accept loop took it for the connection
  // awaited next: the loop then starts another thread for that connection.
  bool next_connection(Worker& worker, std::unique_lock<std::mutex>& lock) {
    while (!worker.serving) {
      if (stopping) return false;
      if (worker.handed.wait_until(lock, worker.idle_since + thread_idle) == std::cv_status::timeout &&
          !worker.serving && !stopping) {
        std::erase(idle, &worker);
        return false;
      }
    }
    return true;
  }

  void serve(Worker& worker, tcp::socket& socket) {
    std::string client = "?";
    try {
      Connection connection(worker.io, socket, worker.peer, lookup, limits);
      client = connection.client();
      connection.serve();
    } catch (const std::exception& error) {
      report_failure(client, error);
    }
  }

  // ---- on shutdown's thread, once the accept loop has returned for good ----

  // Closes every connection still being served, ends every thread and joins it.
  void stop_workers() {
    {
      const std::lock_guard lock(threads_lock);
      stopping = true;
      for (const auto& worker : workers) {
        if (worker->serving) worker->wake();
      }
    }
    for (const auto& worker : workers) worker->handed.notify_one();
    for (const auto& worker : workers) {
      if (worker->thread.joinable()) worker->thread.join();
    }
    target = nullptr;
    workers.clear();
    idle.clear();
  }

  // Declared first so that it goes last: pending handlers refer to the members below.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket refused{io};  // a connection accepted at the limit: held for a thread to free, else closed unanswered
  tcp::endpoint refused_peer;
  asio::steady_timer pause{io};
  asio::steady_timer busy{io};  // the held connection's wait
  const Lookup lookup;
  const ServingLimits limits;
  const Clock::duration thread_idle;
  std::uint16_t bound_port = 0;
  bool full_said = false;  // touched by the accept loop only
  // Every worker whose thread has not been joined, and the one the next connection is accepted into (null: at
  // the limit, `refused`); the accept loop's while it runs, then shutdown's. A thread touches only its own worker
  // and what the lock guards.
  std::list<std::unique_ptr<Worker>> workers;
  Worker* target = nullptr;
  bool retargeting = false;  // a thread freed: the pending accept is made again, or the held connection moved

  std::mutex threads_lock;       // guards the five below and each worker's own guarded part
  std::vector<Worker*> idle;     // waiting for a connection, the one that went idle last at the end
  int threads = 0;               // started and not ended
  bool at_limit = false;  // the pending accept, or the connection held, is in `refused`
  bool retarget_asked = false;   // and a thread has asked since for it to be made again
  bool stopping = false;

  std::mutex mutex;  // guards the three below, and serialises shutdown
  std::condition_variable loop_ended;
  bool running = false;
  bool stop_requested = false;
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, Lookup lookup, ServingLimits limits)
    : impl_(std::make_shared<Impl>(host, port, std::move(lookup), limits)) {}

HttpServer::~HttpServer() { shutdown(); }

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::serve_forever() {
  std::shared_ptr<Impl> impl = impl_;  // the loop keeps its state even if the object goes first
  {
    std::lock_guard lock(impl->mutex);
    if (impl->running || impl->stop_requested) return;
    impl->running = true;
  }
  struct EndOfLoop {
    Impl& impl;
    ~EndOfLoop() {
      {
        std::lock_guard lock(impl.mutex);
        impl.running = false;
      }
      impl.loop_ended.notify_all();
    }
  } end_of_loop{*impl};
  impl->accept_next();
  impl->io.run();
}

void HttpServer::shutdown() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->stop_requested) {
    impl_->stop_requested = true;
    impl_->io.stop();
  }
  impl_->loop_ended.wait(lock, [&] { return !impl_->running; });
  // The loop has returned for good, so its listener and its connections are this thread's now.
  error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->refused.close(ignored);  // a connection held for a thread
  impl_->stop_workers();
}

}  // namespace halvane_agent::media_server
