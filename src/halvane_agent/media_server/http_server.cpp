// The media server's HTTP side on blocking POSIX sockets: the listening socket and its accept loop, the permits
// that bound the connections served at once, and one detached thread per connection that reads one request and
// answers it the way a plain HTTP/1.0 server does, streaming a checked file or sending a short error page.
#include "halvane_agent/media_server/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/logging.h"

namespace halvane_agent::media_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_LINE = 65536;         // longest request or header line, its line break included
constexpr std::size_t MAX_HEADER_FIELDS = 100;  // header fields one request may carry
constexpr std::size_t BLOCK_BYTES = 65536;      // the body is read and written in blocks of this size
constexpr std::size_t RECEIVE_BYTES = 8192;     // one receive while a request is read
constexpr int LISTEN_BACKLOG = 5;
// A connection thread needs little: the body block lives on the heap, and the deepest call is a log line.
constexpr std::size_t CONNECTION_STACK_BYTES = 512 * 1024;
constexpr std::string_view SERVER_TOKEN = "halvane-agent";
constexpr std::string_view REQUEST_PREFIX = "/m/";
constexpr std::string_view REQUEST_SUFFIX = ".mp3";
constexpr std::size_t NAME_LENGTH = 64;
constexpr const char* BUSY_NEXT = "connections beyond the limit are closed unanswered; a speaker asks again";
constexpr const char* TIMED_OUT = "Request timed out: TimeoutError('timed out')";

const halvane::logging::Logger& log() {
  static const auto logger = halvane::logging::get_logger("halvane_agent.media_server");
  return logger;
}

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) throw_errno(errno, "fcntl");
}

void set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "fcntl");
}

// Ends a connection the way every answer ends: no more bytes from us, then the descriptor goes.
void close_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The peer's address as numeric text (an IPv6 scope included).
std::string address_text(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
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
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The current time as an HTTP date (IMF-fixdate), spelled without the locale.
std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday], utc.tm_mday,
                MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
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

// ---- State shared with connection threads ---------------------------------------------------------------------

// What a connection thread uses. It is held through shared_ptr by the server and by every connection thread,
// because a connection may run on after the server and the media server it belongs to are gone.
struct Shared {
  Shared(Lookup lookup_in, ServingLimits limits_in)
      : lookup(std::move(lookup_in)), limits(limits_in), free_permits(limits_in.max_connections) {}
  const Lookup lookup;
  const ServingLimits limits;
  std::atomic<int> free_permits;

  // Takes a permit if one is free; never waits.
  bool try_take() {
    int free = free_permits.load();
    while (free > 0) {
      if (free_permits.compare_exchange_weak(free, free - 1)) return true;
    }
    return false;
  }
};

// One permit taken; it goes back when this is destroyed, whatever way the connection ended.
class Permit {
 public:
  explicit Permit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Permit() { shared_->free_permits.fetch_add(1); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
};

// ---- One connection ------------------------------------------------------------------------------------------

struct TimedOut {};  // a wait for the peer ran past its limit
struct PeerGone {};  // the peer closed or reset the connection while we wrote

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left + 1, 1'000'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throw_errno(errno, "poll");
  }
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class Connection {
 public:
  Connection(int fd, std::string client, std::shared_ptr<Shared> shared)
      : fd_(fd), client_(std::move(client)), shared_(std::move(shared)) {}

  // Reads one request and answers it. A request that stops arriving, or an answer head that cannot be written
  // in time, is given up with a debug line; a peer that goes away gets nothing more.
  void serve() {
    try {
      handle_request();
    } catch (const TimedOut&) {
      log_message(TIMED_OUT);
    } catch (const PeerGone&) {
    }
  }

 private:
  // ---- reading, each wait bounded by the request timeout ----

  // More bytes into the buffer; false at the end of the peer's stream (a reset counts as its end).
  bool fill() {
    while (true) {
      char chunk[RECEIVE_BYTES];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return false;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "recv");
      if (!wait_ready(fd_, POLLIN, deadline_after(shared_->limits.request_timeout_s))) throw TimedOut{};
    }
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
    auto deadline = deadline_after(seconds);
    while (!data.empty()) {
      ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) throw PeerGone{};
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "send");
      if (!wait_ready(fd_, POLLOUT, deadline)) throw TimedOut{};
    }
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
    head += "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
    send_all(head, shared_->limits.request_timeout_s);
    if (command_ != "HEAD") send_all(body, shared_->limits.request_timeout_s);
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
        send_error(BAD_REQUEST,
                   "Bad request version (" + halvane::logging::repr_text(latin1_to_utf8(version)) + ")");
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
    std::optional<Published> record = shared_->lookup(*name);
    if (!record) {
      send_error(NOT_FOUND);
      return;
    }
    halvane::fs::Descriptor file(::open(record->path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      send_error(NOT_FOUND);
      return;
    }
    // The size and the nanosecond modification time stand for the bytes that were hashed when the name was
    // issued; either one differing means the file is no longer the one that was checked.
    std::int64_t size = status.st_size;
    std::int64_t mtime_ns =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    if (size != record->size || mtime_ns != record->mtime_ns) {
      log().warning("agent.media_changed", {{"path", record->path.string()}});
      send_error(NOT_FOUND);
      return;
    }
    std::string head = status_head(200, "OK");
    head += "Content-Type: audio/mpeg\r\nContent-Length: " + std::to_string(size) +
            "\r\nCache-Control: no-store\r\n\r\n";
    send_all(head, shared_->limits.request_timeout_s);
    send_file(file.get(), size);
  }

  // Streams the file block by block; a peer that leaves, resets or stops taking a block is let go silently.
  // Never more than the checked size goes out, so the answer matches its Content-Length.
  void send_file(int file, std::int64_t size) {
    std::vector<char> block(BLOCK_BYTES);
    std::int64_t left = size;
    try {
      while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, BLOCK_BYTES));
        ssize_t got = ::read(file, block.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno(errno, "reading the file");
        if (got == 0) return;
        send_all(std::string_view(block.data(), static_cast<std::size_t>(got)), shared_->limits.stream_stall_s);
        left -= got;
      }
    } catch (const TimedOut&) {
    } catch (const PeerGone&) {
    }
  }

  int fd_;
  std::string client_;
  std::shared_ptr<Shared> shared_;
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
  std::fprintf(stderr, "media server: a connection from %s ended by a failure: %s: %s\n", client.c_str(),
               kind.c_str(), error.what());
}

// Everything one connection thread owns; destroyed as the thread's last step, so the permit is given back after
// the connection is closed.
struct ConnectionJob {
  ConnectionJob(int fd_in, std::string client_in, std::shared_ptr<Shared> shared_in)
      : permit(shared_in), fd(fd_in), client(std::move(client_in)), shared(std::move(shared_in)) {}
  ~ConnectionJob() {
    if (fd >= 0) close_connection(fd);
  }
  ConnectionJob(const ConnectionJob&) = delete;
  ConnectionJob& operator=(const ConnectionJob&) = delete;

  Permit permit;  // first member: destroyed last
  int fd;
  std::string client;
  std::shared_ptr<Shared> shared;
};

void* run_connection(void* argument) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(argument));
  try {
    Connection connection(job->fd, job->client, job->shared);
    connection.serve();
  } catch (const std::exception& error) {
    report_failure(job->client, error);
  }
  return nullptr;
}

// Starts a detached thread with a small stack for the job; the error number when it cannot.
int start_connection_thread(ConnectionJob* job) {
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error != 0) return error;
  error = ::pthread_attr_setstacksize(&attributes, CONNECTION_STACK_BYTES);
  if (error == 0) error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (error == 0) error = ::pthread_create(&thread, &attributes, &run_connection, job);
  ::pthread_attr_destroy(&attributes);
  return error;
}

}  // namespace

// ---- The server ------------------------------------------------------------------------------------------------

struct HttpServer::Impl {
  Impl(const std::string& host, std::uint16_t port, Lookup lookup, ServingLimits limits)
      : shared(std::make_shared<Shared>(std::move(lookup), limits)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
      throw_errno(EINVAL, "not an IP address literal");
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, &::freeaddrinfo);

    listener = ::socket(address->ai_family, SOCK_STREAM, 0);
    if (listener < 0) throw_errno(errno, "socket");
    try {
      set_close_on_exec(listener);
      // A connection the peer drops between poll and accept must not leave accept blocking the loop.
      set_non_blocking(listener);
      int on = 1;
      // Reuse lets the hub bind again while connections of its previous run linger on the port.
      if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw_errno(errno, "setsockopt");
      if (address->ai_family == AF_INET6 &&
          ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        throw_errno(errno, "setsockopt");
      }
      if (::bind(listener, address->ai_addr, address->ai_addrlen) != 0) throw_errno(errno, "bind");
      if (::listen(listener, LISTEN_BACKLOG) != 0) throw_errno(errno, "listen");
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw_errno(errno, "getsockname");
      }
      bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      int ends[2];
      if (::pipe(ends) != 0) throw_errno(errno, "pipe");
      wake_read = ends[0];
      wake_write = ends[1];
      set_close_on_exec(wake_read);
      set_close_on_exec(wake_write);
      set_non_blocking(wake_write);
    } catch (...) {
      close_all();
      throw;
    }
  }
  ~Impl() { close_all(); }

  void close_all() {
    for (int* fd : {&listener, &wake_read, &wake_write}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void serve() {
    while (!stop_requested.load()) {
      pollfd entries[2] = {{listener, POLLIN, 0}, {wake_read, POLLIN, 0}};
      int ready = ::poll(entries, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "poll");
      }
      if (entries[1].revents != 0) return;
      if (entries[0].revents != 0) accept_one();
    }
  }

  void accept_one() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) {
      // Out of descriptors or memory: pause briefly (still woken by shutdown) rather than spin on a listener
      // that stays readable. Any other failure concerned only the connection being accepted.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wake_read, POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      return;
    }
    std::string client = address_text(peer, length);
    try {
      set_close_on_exec(fd);
      set_non_blocking(fd);
    } catch (const std::system_error& error) {
      report_failure(client, error);
      close_connection(fd);
      return;
    }
    process(fd, std::move(client));
  }

  void process(int fd, std::string client) {
    if (!shared->try_take()) {
      if (!full_said) {
        full_said = true;
        log().warning("agent.media_busy",
                      {{"client", client}, {"limit", shared->limits.max_connections}, {"next", BUSY_NEXT}});
      }
      close_connection(fd);
      return;
    }
    full_said = false;
    // The job holds the permit from here: destroying it without a thread gives the permit back and closes.
    auto job = std::make_unique<ConnectionJob>(fd, client, shared);
    int error = start_connection_thread(job.get());
    if (error == 0) {
      job.release();
      return;
    }
    job.reset();
    report_failure(client, std::system_error(error, std::generic_category(), "starting its thread"));
  }

  std::shared_ptr<Shared> shared;
  int listener = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::uint16_t bound_port = 0;
  bool full_said = false;  // touched by the accept loop only

  std::atomic<bool> stop_requested{false};
  std::mutex mutex;
  std::condition_variable loop_ended;
  bool running = false;
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, Lookup lookup, ServingLimits limits)
    : impl_(std::make_shared<Impl>(host, port, std::move(lookup), limits)) {}

HttpServer::~HttpServer() { shutdown(); }

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::serve_forever() {
  std::shared_ptr<Impl> impl = impl_;  // the loop keeps its state even if the object goes first
  {
    std::lock_guard lock(impl->mutex);
    if (impl->running || impl->stop_requested.load()) return;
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
  impl->serve();
}

void HttpServer::shutdown() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->stop_requested.exchange(true)) {
    char wake = 1;
    // The pipe is empty before the first byte, so this never blocks; a stop asked for again adds nothing.
    [[maybe_unused]] auto written = ::write(impl_->wake_write, &wake, 1);
  }
  impl_->loop_ended.wait(lock, [&] { return !impl_->running; });
}

}  // namespace halvane_agent::media_server
