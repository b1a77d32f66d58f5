// Serving one connection: reading its request with every wait bounded, and answering it.
#include "halvane_agent/media_server/connection.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "halvane/fs/reader.h"
#include "halvane/fs/system_error.h"
#include "halvane/logging.h"
#include "halvane/net/sockets.h"
#include "halvane/redact.h"
#include "halvane/text/ascii.h"
#include "halvane/text/latin1.h"
#include "halvane/text/number.h"
#include "halvane/time/span.h"
#include "halvane_agent/media_server/texts.h"
#include "halvane_agent/platform/file_sending.h"

namespace halvane_agent::media_server {

namespace {

namespace asio = boost::asio;
namespace platform = halvane_agent::platform;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using log = halvane::logging::ModuleLogger<"halvane_agent.media_server">;
using texts::BAD_REQUEST;
using texts::ErrorStatus;
using texts::FIELDS_TOO_LARGE;
using texts::NOT_FOUND;
using texts::NOT_IMPLEMENTED;
using texts::URI_TOO_LONG;
using texts::VERSION_NOT_SUPPORTED;
namespace latin1 = halvane::text::latin1;

constexpr std::size_t MAX_LINE = 65536;         // longest request or header line, its line break included
constexpr std::size_t MAX_HEADER_FIELDS = 100;  // header fields one request may carry
constexpr std::size_t BLOCK_BYTES = 65536;      // a copied body is read and written in blocks of this size
constexpr std::size_t RECEIVE_BYTES = 8192;     // one receive while a request is read
constexpr const char* TIMED_OUT = "Request timed out: TimeoutError('timed out')";

Clock::time_point deadline_after(double seconds) { return Clock::now() + halvane::time::seconds_span(seconds); }

// Whether a failure means our own socket was closed under the operation: by a stop, never by the peer.
bool closed_here(const error_code& error) {
  return error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

bool would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Whether a failure means the peer went away: it closed or reset the connection.
bool peer_gone(const error_code& error) {
  return error.category() == boost::system::system_category() && halvane::net::peer_gone(error.value());
}

// The connection's socket: each receive bounded by the request timeout and all of them by the head's deadline.
class SocketWire final : public Wire {
 public:
  SocketWire(asio::io_context& io, tcp::socket& socket, const ServingLimits& limits)
      : io_(io), socket_(socket), limits_(limits), head_deadline_(deadline_after(limits.request_head_s)) {
    // Non-blocking, a step tried at once says when it would have to wait.
    error_code error;
    socket_.non_blocking(true, error);
    if (error) halvane::fs::raise_step_error(error, "ioctl");
  }

  std::size_t receive(std::span<char> room) override {
    error_code error;
    std::size_t got = socket_.read_some(asio::buffer(room.data(), room.size()), error);
    if (would_block(error)) {
      const auto deadline = std::min(deadline_after(limits_.request_timeout_s), head_deadline_);
      std::tie(error, got) = complete_by(
          [&](auto handler) { socket_.async_read_some(asio::buffer(room.data(), room.size()), std::move(handler)); },
          deadline);
    }
    if (!error) return got;
    if (error == asio::error::eof || peer_gone(error)) return 0;
    if (closed_here(error)) throw PeerGone{};
    halvane::fs::raise_step_error(error, "receive");
  }

  void send(std::string_view data, double seconds) override {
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
    if (peer_gone(error) || closed_here(error)) throw PeerGone{};
    halvane::fs::raise_step_error(error, "send");
  }

  std::unique_ptr<platform::FileSender> file_sender(const halvane::fs::FileReader& file) override {
    std::unique_ptr<platform::FileSender> sender = platform::FileSender::of(file);
    if (sender) sender->hold_back_head(socket_);
    return sender;
  }

  // Sent by the system from the page cache, as much at a time as the socket takes.
  void send_by_system(platform::FileSender& sender, std::int64_t size, double stall_s) override {
    std::int64_t left = size;
    std::int64_t since_deadline = 0;
    Clock::time_point deadline = deadline_after(stall_s);
    while (left > 0) {
      std::optional<std::size_t> sent;
      try {
        sent = sender.send_some(socket_, static_cast<std::size_t>(left));
      } catch (const std::system_error& error) {
        if (error.code().category() == std::system_category() && halvane::net::peer_gone(error.code().value())) {
          throw PeerGone{};
        }
        throw;
      }
      if (!sent) {
        await_writable(deadline);
        continue;
      }
      if (*sent == 0) return;
      left -= static_cast<std::int64_t>(*sent);
      since_deadline += static_cast<std::int64_t>(*sent);
      // Each block's worth of bytes has the stall limit to go, as a block copied has.
      if (since_deadline >= static_cast<std::int64_t>(BLOCK_BYTES)) {
        since_deadline %= static_cast<std::int64_t>(BLOCK_BYTES);
        deadline = deadline_after(stall_s);
      }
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

  void await_writable(Clock::time_point deadline) {
    const auto [error, ignored] = complete_by(
        [&](auto handler) {
          socket_.async_wait(tcp::socket::wait_write,
                             [handler = std::move(handler)](const error_code& waited) mutable { handler(waited, 0); });
        },
        deadline);
    if (!error) return;
    if (closed_here(error)) throw PeerGone{};
    halvane::fs::raise_step_error(error, "poll");
  }

  asio::io_context& io_;
  tcp::socket& socket_;
  const ServingLimits& limits_;
  const Clock::time_point head_deadline_;
};

class Connection {
 public:
  Connection(Wire& wire, const std::string& client, const Lookup& lookup, const ServingLimits& limits)
      : wire_(wire), client_(client), lookup_(lookup), limits_(limits) {}

  // Reads one request and answers it. A request that stops arriving or takes too long in all, or an answer head
  // that cannot be written in time, is given up with a debug line; a peer that goes away gets nothing more.
  void serve() {
    try {
      handle_request();
    } catch (const TimedOut&) {
      log_message(TIMED_OUT);
    } catch (const PeerGone&) {
    }
  }

 private:
  // ---- reading ----

  // More bytes into the buffer; false at the end of the peer's stream (a reset counts as its end).
  bool fill() {
    char chunk[RECEIVE_BYTES];
    const std::size_t got = wire_.receive(chunk);
    if (got == 0) return false;
    buffer_.append(chunk, got);
    return true;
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

  void log_message(const std::string& line) {
    log().debug("agent.media_request", {{"client", client_}, {"line", texts::redact_names(line)}});
  }

  void log_request(int code) { log_message("\"" + request_line_ + "\" " + std::to_string(code) + " -"); }

  std::string status_head(int code, std::string_view reason) {
    log_request(code);
    std::string head = "HTTP/1.0 " + std::to_string(code) + " ";
    head += reason;
    head += "\r\nServer: ";
    head += texts::SERVER_TOKEN;
    head += "\r\nDate: " + texts::http_date() + "\r\n";
    return head;
  }

  // The standard error answer: the head, then (but for HEAD) a short page naming the code and its reason. The log
  // line keeps the whole message; the answer shows it cut to a bounded length.
  void send_error(const ErrorStatus& status, std::optional<std::string> message = std::nullopt) {
    const std::string reason = message ? *message : status.reason;
    log_message("code " + std::to_string(status.code) + ", message " + reason);
    const std::string shown = texts::shown_message(reason);
    std::string body = texts::error_page(status.code, shown, status.explanation);
    std::string head = status_head(status.code, halvane::text::latin1::encode(shown));
    head +=
        "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    wire_.send(head, limits_.request_timeout_s);
    if (command_ != "HEAD") wire_.send(body, limits_.request_timeout_s);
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
    request_line_ = latin1::decode(line);
    std::vector<std::string> words = texts::split_words(line);
    if (words.empty()) return false;  // a blank line asks nothing and gets nothing
    if (words.size() >= 3) {
      const std::string& version = words.back();
      auto numbers = parse_version(version);
      if (!numbers) {
        send_error(BAD_REQUEST, "Bad request version (" + halvane::logging::repr_text(latin1::decode(version)) + ")");
        return false;
      }
      if (numbers->first >= 2) {
        send_error(VERSION_NOT_SUPPORTED, "Invalid HTTP version (" + latin1::decode(version.substr(5)) + ")");
        return false;
      }
    }
    // A request line without a version (the pre-1.0 form, whose answers have no head) is not served.
    if (words.size() != 3) {
      send_error(BAD_REQUEST, "Bad request syntax (" + halvane::logging::repr_text(request_line_) + ")");
      return false;
    }
    command_ = latin1::decode(words[0]);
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
    auto digits = [](std::string_view part) { return part.size() <= 10 && halvane::text::ascii::all_digits(part); };
    if (!digits(major) || !digits(minor)) return std::nullopt;
    return std::pair{*halvane::text::parse_integer<long long>(major), *halvane::text::parse_integer<long long>(minor)};
  }

  void answer_get() {
    auto name = texts::requested_name(target_);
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
    const std::unique_ptr<platform::FileSender> sender = wire_.file_sender(*file);
    std::string head = status_head(200, "OK");
    head +=
        "Content-Type: audio/mpeg\r\nContent-Length: " + std::to_string(size) + "\r\nCache-Control: no-store\r\n\r\n";
    wire_.send(head, limits_.request_timeout_s);
    try {
      if (sender) {
        wire_.send_by_system(*sender, size, limits_.stream_stall_s);
      } else {
        copy_file(*file, size);
      }
    } catch (const TimedOut&) {
    } catch (const PeerGone&) {
    }
  }

  // The file's body, never more than the checked size, so the answer matches its Content-Length (the wire's
  // send_by_system keeps to it too). A peer that leaves, resets or takes no block of BLOCK_BYTES within the stall
  // limit is let go silently (TimedOut, PeerGone); a file cut short ends the answer where it ends.

  // Read and written here block by block, where the system cannot send files itself.
  void copy_file(halvane::fs::FileReader& file, std::int64_t size) {
    std::vector<char> block(BLOCK_BYTES);
    std::int64_t left = size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, BLOCK_BYTES));
      const std::size_t got = file.read(block.data(), want);
      if (got == 0) return;
      wire_.send(std::string_view(block.data(), got), limits_.stream_stall_s);
      left -= static_cast<std::int64_t>(got);
    }
  }

  Wire& wire_;
  const std::string& client_;
  const Lookup& lookup_;
  const ServingLimits& limits_;
  std::string buffer_;
  std::size_t taken_ = 0;
  bool ended_ = false;
  std::string request_line_;
  std::string command_;
  std::string target_;
};

}  // namespace

void serve_request(Wire& wire, const std::string& client, const Lookup& lookup, const ServingLimits& limits) {
  try {
    Connection(wire, client, lookup, limits).serve();
  } catch (const std::exception& error) {
    log_connection_failure(client, error);
  }
}

void serve_connection(asio::io_context& io, tcp::socket& socket, const tcp::endpoint& peer, const Lookup& lookup,
                      const ServingLimits& limits) {
  std::string client = "?";
  try {
    client = peer.address().to_string();
    SocketWire wire(io, socket, limits);
    serve_request(wire, client, lookup, limits);
  } catch (const std::exception& error) {
    log_connection_failure(client, error);
  }
}

void close_connection(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

void log_connection_failure(const std::string& client, const std::exception& error) {
  log().error("agent.media_failed", {{"client", client}, {"error", halvane::logging::failure_text(error)}});
}

[[noreturn]] void raise_system_error(const error_code& error, const char* what) {
  throw std::system_error(std::error_code(error.value(), std::system_category()), what);
}

}  // namespace halvane_agent::media_server
