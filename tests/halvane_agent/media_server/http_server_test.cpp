// The media server's HTTP side seen from a raw socket: the answers byte for byte, files that changed or went
// away, the connection limit and its warning, slow and stalled clients, the log lines, the listener itself, and
// the connection threads kept between connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <fstream>
#include <iomanip>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "halvane/logging.h"
#include "halvane/redact.h"
#include "halvane_agent/media_server/connection.h"
#include "halvane_agent/media_server/http_server.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/shared_processor.h"

namespace {

namespace ms = halvane_agent::media_server;
using namespace std::chrono_literals;

const std::string NAME = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string OTHER_NAME = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string UNISSUED = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The issued names and their records, as the media server's table would hold them.
class Catalogue {
 public:
  void publish(const std::string& name, const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    std::lock_guard lock(mutex_);
    table_[name] =
        ms::Published{path, status.st_size,
                      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
  }
  std::optional<ms::Published> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = table_.find(name);
    if (found == table_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ms::Published> table_;
};

// An HttpServer running its accept loop on its own thread for the life of the object.
class RunningServer {
 public:
  RunningServer(const std::string& host, ms::Lookup lookup, ms::ServingLimits limits = {})
      : server_(host, 0, std::move(lookup), limits), thread_([this] { server_.serve_forever(); }) {}
  ~RunningServer() {
    server_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  ms::HttpServer server_;
  std::thread thread_;
};

int connect_to(const std::string& host, std::uint16_t port, int receive_buffer = 0) {
  bool six = host.find(':') != std::string::npos;
  int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int connected;
  if (six) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  EXPECT_EQ(connected, 0) << std::strerror(errno);
  return fd;
}

void send_text(int fd, const std::string& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

struct Received {
  std::string bytes;
  bool ended = false;  // the server closed (an end of stream or a reset); false: the wait ran out
};

// Reads until the server closes the connection or `limit` bytes came, waiting at most `timeout` for each receive.
Received receive(int fd, std::chrono::milliseconds timeout = 5000ms, std::size_t limit = SIZE_MAX) {
  timeval wait{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Received received;
  char chunk[65536];
  while (received.bytes.size() < limit) {
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, limit - received.bytes.size()), 0);
    if (got > 0) {
      received.bytes.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno == ECONNRESET) {
      received.ended = true;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return received;
}

struct Answer {
  std::vector<std::string> head;  // the status line and the header lines
  std::string body;
  bool closed = false;
};

Answer split_answer(const Received& received) {
  Answer answer;
  answer.closed = received.ended;
  std::size_t end = received.bytes.find("\r\n\r\n");
  std::string head = received.bytes.substr(0, end);
  if (end != std::string::npos) answer.body = received.bytes.substr(end + 4);
  for (std::size_t at = 0; at <= head.size();) {
    std::size_t next = head.find("\r\n", at);
    if (next == std::string::npos) next = head.size();
    answer.head.push_back(head.substr(at, next - at));
    at = next + 2;
  }
  return answer;
}

Answer ask(std::uint16_t port, const std::string& request, const std::string& host = "127.0.0.1") {
  int fd = connect_to(host, port);
  send_text(fd, request);
  Answer answer = split_answer(receive(fd));
  ::close(fd);
  return answer;
}

std::string get(const std::string& target, const std::string& version = "HTTP/1.0", const std::string& fields = "") {
  return "GET " + target + " " + version + "\r\n" + fields + "\r\n";
}

// Asks for the file issued under `name` until it is served (a permit is free again) or `limit` has passed.
bool served_within(std::uint16_t port, const std::string& name, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    Answer answer = ask(port, get("/m/" + name + ".mp3"));
    if (!answer.head.empty() && answer.head[0] == "HTTP/1.0 200 OK") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// "Date: " and an IMF-fixdate within a minute of now.
bool is_current_date_line(const std::string& line) {
  if (!line.starts_with("Date: ") || !line.ends_with(" GMT") || line.size() != 35) return false;
  std::tm parsed{};
  std::istringstream in(line.substr(6));
  in.imbue(std::locale::classic());
  in >> std::get_time(&parsed, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return false;
  return std::abs(::timegm(&parsed) - std::time(nullptr)) < 60;
}

std::string file_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at * 7 + at / 251) & 0xFF);
  return bytes;
}

class MediaHttpTest : public ::testing::Test {
 protected:
  MediaHttpTest() {
    file_ = dir_.path() / "sound.mp3";
    other_file_ = dir_.path() / "other.mp3";
    std::ofstream(file_, std::ios::binary) << content_;
    std::ofstream(other_file_, std::ios::binary) << "other";
    catalogue_->publish(NAME, file_);
    catalogue_->publish(OTHER_NAME, other_file_);
  }

  ms::Lookup lookup() const {
    auto catalogue = catalogue_;
    return [catalogue](const std::string& name) { return catalogue->find(name); };
  }

  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& record : logs_.events("agent.media_request")) lines.push_back(record["line"]);
    return lines;
  }

  void expect_file_answer(const Answer& answer) const {
    ASSERT_EQ(answer.head.size(), 6u);
    EXPECT_EQ(answer.head[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(answer.head[1], "Server: halvane-agent");
    EXPECT_TRUE(is_current_date_line(answer.head[2])) << answer.head[2];
    EXPECT_EQ(answer.head[3], "Content-Type: audio/mpeg");
    EXPECT_EQ(answer.head[4], "Content-Length: " + std::to_string(content_.size()));
    EXPECT_EQ(answer.head[5], "Cache-Control: no-store");
    EXPECT_TRUE(answer.body == content_) << "body of " << answer.body.size() << " bytes";
    EXPECT_TRUE(answer.closed);
  }

  halvane::test::LogCapture logs_{"debug"};
  halvane::test::TempDir dir_;
  std::filesystem::path file_;
  std::filesystem::path other_file_;
  // More than two blocks of 64 KiB, the last one short.
  std::string content_ = file_bytes(150'001);
  std::shared_ptr<Catalogue> catalogue_ = std::make_shared<Catalogue>();
};

TEST_F(MediaHttpTest, AnswersEachRequestAsAPlainHttp10Server) {
  RunningServer server("127.0.0.1", lookup());
  std::string upper = NAME;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string escaped = "/m/" + NAME + "%2Emp3";
  std::string many_fields;
  for (int i = 0; i < 100; ++i) many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";

  struct Case {
    std::string what;
    std::string request;
    std::string status;                  // "" for the file answer
    bool has_page = true;                // an error answer with its HTML page
    std::vector<std::string> log_lines;  // checked when not empty
  };
  const std::string target = "/m/" + NAME + ".mp3";
  const std::vector<Case> cases = {
      {"issued name", get(target), "", false, {"\"GET /m/[redacted].mp3 HTTP/1.0\" 200 -"}},
      {"range ignored", get(target, "HTTP/1.1", "Range: bytes=0-1\r\n"), "", false, {}},
      {"keep-alive not honoured", get(target, "HTTP/1.1", "Host: x\r\nConnection: keep-alive\r\n"), "", false, {}},
      {"100 header fields", get(target, "HTTP/1.0", many_fields), "", false, {}},
      {"query",
       get(target + "?x=1"),
       "HTTP/1.0 404 Not Found",
       true,
       {"code 404, message Not Found", "\"GET /m/[redacted].mp3?x=1 HTTP/1.0\" 404 -"}},
      {"upper-case name",
       get("/m/" + upper + ".mp3"),
       "HTTP/1.0 404 Not Found",
       true,
       {"code 404, message Not Found", "\"GET /m/[redacted].mp3 HTTP/1.0\" 404 -"}},
      {"unissued name", get("/m/" + UNISSUED + ".mp3"), "HTTP/1.0 404 Not Found", true, {}},
      {"percent-encoded",
       get(escaped),
       "HTTP/1.0 404 Not Found",
       true,
       {"code 404, message Not Found", "\"GET /m/[redacted]%2Emp3 HTTP/1.0\" 404 -"}},
      {"absolute form", get("http://127.0.0.1" + target), "HTTP/1.0 404 Not Found", true, {}},
      {"other path", get("/"), "HTTP/1.0 404 Not Found", true, {}},
      {"HEAD",
       "HEAD " + target + " HTTP/1.0\r\n\r\n",
       "HTTP/1.0 501 Unsupported method ('HEAD')",
       false,
       {"code 501, message Unsupported method ('HEAD')", "\"HEAD /m/[redacted].mp3 HTTP/1.0\" 501 -"}},
      {"POST",
       "POST " + target + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 501 Unsupported method ('POST')",
       true,
       {"code 501, message Unsupported method ('POST')", "\"POST /m/[redacted].mp3 HTTP/1.0\" 501 -"}},
      {"HTTP/2.0", get(target, "HTTP/2.0"), "HTTP/1.0 505 Invalid HTTP version (2.0)", true, {}},
      {"garbage",
       "garbage\r\n\r\n",
       "HTTP/1.0 400 Bad request syntax ('garbage')",
       true,
       {"code 400, message Bad request syntax ('garbage')", "\"garbage\" 400 -"}},
      {"bad version", get(target, "HTTP/1.x"), "HTTP/1.0 400 Bad request version ('HTTP/1.x')", true, {}},
      {"no version",
       "GET " + target + "\r\n\r\n",
       "HTTP/1.0 400 Bad request syntax ('GET /m/" + NAME + ".mp3')",
       true,
       {}},
      {"request line too long",
       get("/" + std::string(70'000, 'a')),
       "HTTP/1.0 414 URI Too Long",
       true,
       {"code 414, message URI Too Long", "\"\" 414 -"}},
      {"header line too long",
       get(target, "HTTP/1.0", "X: " + std::string(70'000, 'b') + "\r\n"),
       "HTTP/1.0 431 Line too long",
       true,
       {}},
      {"101 header fields",
       get(target, "HTTP/1.0", many_fields + "X-Last: v\r\n"),
       "HTTP/1.0 431 Too many headers",
       true,
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    Answer answer = ask(server.port(), c.request);
    if (c.status.empty()) {
      expect_file_answer(answer);
    } else {
      ASSERT_EQ(answer.head.size(), 6u);
      EXPECT_EQ(answer.head[0], c.status);
      EXPECT_EQ(answer.head[1], "Server: halvane-agent");
      EXPECT_TRUE(is_current_date_line(answer.head[2])) << answer.head[2];
      EXPECT_EQ(answer.head[3], "Connection: close");
      EXPECT_EQ(answer.head[4], "Content-Type: text/html;charset=utf-8");
      ASSERT_TRUE(answer.head[5].starts_with("Content-Length: "));
      std::size_t length = std::stoul(answer.head[5].substr(16));
      if (c.has_page) {
        EXPECT_EQ(answer.body.size(), length);
        EXPECT_NE(answer.body.find("<html"), std::string::npos);
        EXPECT_NE(answer.body.find(c.status.substr(9, 3)), std::string::npos);
      } else {
        EXPECT_EQ(answer.body, "");  // HEAD: the page's length, but neither the page nor the file
      }
      EXPECT_TRUE(answer.closed);
    }
    if (!c.log_lines.empty()) {
      EXPECT_EQ(request_lines(), c.log_lines);
    }
    for (const auto& line : logs_.lines()) {
      EXPECT_EQ(line.find(NAME), std::string::npos) << line;
      EXPECT_EQ(line.find(upper), std::string::npos) << line;
    }
    for (const auto& record : logs_.events("agent.media_request")) {
      EXPECT_EQ(record["client"], "127.0.0.1");
      EXPECT_EQ(record["level"], "debug");
    }
    EXPECT_EQ(logs_.events("agent.media_changed").size(), 0u);
  }
}

// An error answer is short whatever the request held: its message shows a bounded part of the request's own words,
// so that the answer goes out whole at once even to a client that reads nothing until the server is done with it.
// The log line keeps the whole message. The server keeps its own limits: a shorter one would bound the reads of the
// long request too, and a client late by that much on a busy processor would find its request given up.
TEST_F(MediaHttpTest, AnErrorAnswerShowsABoundedPartOfTheRequestAndComesWholeToAClientSlowToRead) {
  RunningServer server("127.0.0.1", lookup());
  const std::string word(60'000, 'a');  // within the line's cap
  struct Case {
    std::string request;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET /" + word + "\r\n", 400, "Bad request syntax ('GET /" + word + "')"},
      {word + " / HTTP/1.0\r\n\r\n", 501, "Unsupported method ('" + word + "')"},
      {"GET / HTTP/1." + word + "\r\n", 400, "Bad request version ('HTTP/1." + word + "')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 24));
    logs_.clear();
    // A small window and small segments: little of an answer goes before the client reads.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receive_bytes = 4096;
    const int segment = 536;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    send_text(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    // Nothing is read until the server is done: its end came behind the answer, or it gave the answer up.
    const auto given_up = [&] {
      const auto lines = request_lines();
      return std::find(lines.begin(), lines.end(), "Request timed out: TimeoutError('timed out')") != lines.end();
    };
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      pollfd end{fd, POLLRDHUP, 0};
      if (::poll(&end, 1, 20) == 1 || given_up()) break;
    }
    const Answer answer = split_answer(receive(fd));
    ::close(fd);
    const std::string shown = c.message.substr(0, 253) + "...";
    ASSERT_EQ(answer.head.size(), 6u);
    EXPECT_EQ(answer.head[0], "HTTP/1.0 " + std::to_string(c.code) + " " + shown);
    EXPECT_EQ(answer.head[5], "Content-Length: " + std::to_string(answer.body.size()));
    EXPECT_NE(answer.body.find("<p>" + shown + ".</p>"), std::string::npos) << answer.body;
    EXPECT_FALSE(given_up());
    const auto lines = request_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "code " + std::to_string(c.code) + ", message " + c.message);
  }
}

TEST_F(MediaHttpTest, ChangedFileIsRefusedWithAWarningAndAMissingOneSilently) {
  RunningServer server("127.0.0.1", lookup());
  // Same bytes, a new modification time: no longer the file that was checked.
  timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ask(server.port(), get("/m/" + NAME + ".mp3")).head[0], "HTTP/1.0 404 Not Found");
  }
  auto changed = logs_.events("agent.media_changed");
  ASSERT_EQ(changed.size(), 2u);
  for (const auto& record : changed) {
    EXPECT_EQ(record["path"], file_.string());
    EXPECT_EQ(record["level"], "warning");
  }

  std::filesystem::remove(other_file_);
  EXPECT_EQ(ask(server.port(), get("/m/" + OTHER_NAME + ".mp3")).head[0], "HTTP/1.0 404 Not Found");
  EXPECT_EQ(logs_.events("agent.media_changed").size(), 2u);
}

TEST_F(MediaHttpTest, ConnectionsBeyondTheLimitAreClosedUnansweredWithOneWarningPerFullStretch) {
  RunningServer server("127.0.0.1", lookup(), {.request_timeout_s = 3.0});
  auto fill = [&] {
    std::vector<int> silent;
    for (int i = 0; i < ms::MAX_CONNECTIONS; ++i) {
      silent.push_back(connect_to("127.0.0.1", server.port()));
      std::this_thread::sleep_for(10ms);  // each taken before the next arrives
    }
    std::this_thread::sleep_for(200ms);
    return silent;
  };
  auto expect_refused = [&] {
    int fd = connect_to("127.0.0.1", server.port());
    send_text(fd, get("/m/" + NAME + ".mp3"));
    Received received = receive(fd, 1500ms);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, "");
    ::close(fd);
  };

  std::vector<int> silent = fill();
  expect_refused();
  expect_refused();
  auto busy = logs_.events("agent.media_busy");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0]["level"], "warning");
  EXPECT_EQ(busy[0]["client"], "127.0.0.1");
  EXPECT_EQ(busy[0]["limit"], 32);
  EXPECT_EQ(busy[0]["next"], "connections beyond the limit are closed unanswered; a speaker asks again");
  std::vector<std::string> keys;
  for (const auto& item : busy[0].items()) keys.push_back(item.key());
  auto at = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  EXPECT_LT(at("client"), at("limit"));
  EXPECT_LT(at("limit"), at("next"));

  // The silent ones are closed at their request timeout without an answer, each with a debug line.
  for (int fd : silent) {
    Received received = receive(fd, 5000ms);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, "");
    ::close(fd);
  }
  auto lines = request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Request timed out: TimeoutError('timed out')"), 32);

  expect_file_answer(ask(server.port(), get("/m/" + NAME + ".mp3")));
  silent = fill();
  expect_refused();
  EXPECT_EQ(logs_.events("agent.media_busy").size(), 2u);
  for (int fd : silent) ::close(fd);
}

TEST_F(MediaHttpTest, ARequestArrivingSlowlyIsAnsweredWhileEachPauseIsShorterThanTheLimit) {
  RunningServer server("127.0.0.1", lookup(), {.request_timeout_s = 0.5});
  std::string request = get("/m/" + NAME + ".mp3", "HTTP/1.1", "Host: 127.0.0.1\r\n");
  int fd = connect_to("127.0.0.1", server.port());
  for (std::size_t at = 0; at < request.size(); at += 12) {
    send_text(fd, request.substr(at, 12));
    std::this_thread::sleep_for(150ms);  // the whole request takes well over the limit
  }
  expect_file_answer(split_answer(receive(fd)));
  ::close(fd);
}

TEST_F(MediaHttpTest, ARequestHeadTricklingPastItsWholeDeadlineIsClosedUnansweredAndItsPermitReturns) {
  RunningServer server("127.0.0.1", lookup(), {.request_timeout_s = 0.5, .request_head_s = 1.5, .max_connections = 1});
  // Each byte comes well within the wait limit, but the head would take far longer than its deadline.
  std::string request = get("/m/" + NAME + ".mp3", "HTTP/1.0", "X-Padding: " + std::string(100, 'p') + "\r\n");
  int fd = connect_to("127.0.0.1", server.port());
  std::string received;
  bool ended = false;
  for (std::size_t at = 0; at < request.size() && !ended; ++at) {
    ::send(fd, &request[at], 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
    char chunk[256];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      received.append(chunk, static_cast<std::size_t>(got));
    ended = got == 0 || (got < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the whole request was read";
  EXPECT_EQ(received, "");
  EXPECT_EQ(request_lines(), std::vector<std::string>{"Request timed out: TimeoutError('timed out')"});

  EXPECT_TRUE(served_within(server.port(), NAME, 5s)) << "the only permit was not given back";
}

TEST_F(MediaHttpTest, AFullSetOfConnectionsArrivingAtOnceIsQueuedWhileNothingAcceptsAndAllAreAnswered) {
  ms::HttpServer server("127.0.0.1", 0, lookup());
  // Nothing accepts yet, so every connection must wait in the listen queue: one the queue cannot hold has its
  // handshake dropped, and it stays unconnected for as long as nothing accepts.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::vector<pollfd> clients;
  for (int i = 0; i < ms::MAX_CONNECTIONS; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    clients.push_back({fd, POLLOUT, 0});
  }
  int connected = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s;
       connected < ms::MAX_CONNECTIONS && std::chrono::steady_clock::now() < until;) {
    ::poll(clients.data(), clients.size(), 50);
    connected = 0;
    for (auto& client : clients) {
      int error = -1;
      socklen_t length = sizeof error;
      ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if ((client.revents & POLLOUT) != 0 && error == 0) ++connected;
    }
  }
  EXPECT_EQ(connected, ms::MAX_CONNECTIONS);

  std::thread loop([&] { server.serve_forever(); });
  for (auto& client : clients) {
    ::fcntl(client.fd, F_SETFL, 0);
    send_text(client.fd, get("/m/" + OTHER_NAME + ".mp3"));
  }
  for (auto& client : clients) {
    Answer answer = split_answer(receive(client.fd));
    ASSERT_FALSE(answer.head.empty());
    EXPECT_EQ(answer.head[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(answer.body, "other");
    ::close(client.fd);
  }
  EXPECT_EQ(logs_.events("agent.media_busy").size(), 0u);
  server.shutdown();
  loop.join();
}

TEST_F(MediaHttpTest, ShutdownClosesTheConnectionsStillServedAndJoinsThem) {
  content_ = file_bytes(16 << 20);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << content_;
  catalogue_->publish(NAME, file_);
  // The hub's own limits: without a wake, shutdown would wait 10 s for the silent client and 60 s for the reader.
  auto server = std::make_unique<RunningServer>("127.0.0.1", lookup());

  int silent = connect_to("127.0.0.1", server->port());
  int stalled = connect_to("127.0.0.1", server->port(), 4096);
  send_text(stalled, get("/m/" + NAME + ".mp3"));
  ASSERT_EQ(receive(stalled, 5000ms, 100'000).bytes.size(), 100'000u);

  std::thread stopping([&] { server.reset(); });
  Received from_silent = receive(silent, 5000ms);
  Received from_stalled = receive(stalled, 5000ms);
  stopping.join();
  EXPECT_TRUE(from_silent.ended);
  EXPECT_EQ(from_silent.bytes, "");
  EXPECT_TRUE(from_stalled.ended);
  EXPECT_LT(from_stalled.bytes.size(), content_.size());
  ::close(silent);
  ::close(stalled);
}

TEST_F(MediaHttpTest, AStalledReaderIsLetGoAndItsPermitReturns) {
  content_ = file_bytes(16 << 20);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << content_;
  catalogue_->publish(NAME, file_);
  RunningServer server("127.0.0.1", lookup(), {.stream_stall_s = 0.3, .max_connections = 1});

  int stalled = connect_to("127.0.0.1", server.port(), 4096);
  send_text(stalled, get("/m/" + NAME + ".mp3"));
  Received first = receive(stalled, 5000ms, 200'000);
  ASSERT_EQ(first.bytes.size(), 200'000u);
  ASSERT_TRUE(first.bytes.starts_with("HTTP/1.0 200 OK\r\n"));

  // While the stalled client holds the only permit, others are refused; once it is let go, one is served.
  EXPECT_TRUE(served_within(server.port(), OTHER_NAME, 10s));

  Received rest = receive(stalled, 5000ms);
  EXPECT_TRUE(rest.ended);
  EXPECT_LT(first.bytes.size() + rest.bytes.size(), content_.size());
  ::close(stalled);
  for (const auto& record : logs_.records()) {
    if (record["event"] != "agent.media_busy") {
      EXPECT_EQ(record["level"], "debug") << record.dump();
    }
  }
}

TEST_F(MediaHttpTest, AFailureThatEndsAConnectionIsLoggedRedactedAndTheServerServesOn) {
  const std::string secret = "token=" + std::string(40, 'k');
  const std::runtime_error failure("the table broke: https://example.invalid/x?" + secret);
  auto lookup = [&, inner = this->lookup()](const std::string& name) -> std::optional<ms::Published> {
    if (name == UNISSUED) throw failure;
    return inner(name);
  };
  RunningServer server("127.0.0.1", lookup, {.max_connections = 1});

  Answer broken = ask(server.port(), get("/m/" + UNISSUED + ".mp3"));
  EXPECT_TRUE(broken.closed);
  EXPECT_EQ(broken.head, std::vector<std::string>{""});
  auto failed = logs_.events("agent.media_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["client"], "127.0.0.1");
  EXPECT_EQ(failed[0]["error"], halvane::logging::failure_text(failure));
  EXPECT_EQ(failed[0].dump().find(secret), std::string::npos);
  expect_file_answer(ask(server.port(), get("/m/" + NAME + ".mp3")));
}

// A step of the connection that the system refuses is logged as the standard library words it here.
TEST_F(MediaHttpTest, AFailedReceiveIsLoggedInTheSystemsWords) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket never_connected(io);
  never_connected.open(boost::asio::ip::tcp::v4());
  ms::serve_connection(io, never_connected, {boost::asio::ip::address_v4::loopback(), 1}, lookup(), {});
  auto failed = logs_.events("agent.media_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "std::system_error: receive: " + std::string(std::strerror(ENOTCONN)));
}

TEST_F(MediaHttpTest, ServesOnIpv6) {
  RunningServer server("::1", lookup());
  expect_file_answer(ask(server.port(), get("/m/" + NAME + ".mp3"), "::1"));
  auto requests = logs_.events("agent.media_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["client"], "::1");
}

TEST_F(MediaHttpTest, ATakenPortFailsWithTheSystemsErrorAndShutdownNeedsNoLoop) {
  ms::HttpServer first("127.0.0.1", 0, lookup());
  try {
    ms::HttpServer second("127.0.0.1", first.port(), lookup());
    ADD_FAILURE() << "bound a port that is taken";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::address_in_use);
  }
  first.shutdown();       // returns at once: the loop never ran
  first.serve_forever();  // and a stopped server does not start serving
}

// The hub started again binds its port at once, connections of its last run lingering there.
TEST_F(MediaHttpTest, ListensAgainOnAPortWhereAConnectionOfTheLastRunLingers) {
  const int port = halvane::test::port_with_a_lingering_connection("127.0.0.1");
  ms::HttpServer server("127.0.0.1", static_cast<std::uint16_t>(port), lookup());
  EXPECT_EQ(server.port(), port);
  server.shutdown();
}

// The threads that look names up: each connection that asks for a file does so on the thread that serves it. A
// closed gate holds every lookup until it opens, so that connections stay in the middle of being served.
class ServingThreads {
 public:
  ms::Lookup around(ms::Lookup inner) {
    return [this, inner = std::move(inner)](const std::string& name) {
      std::unique_lock lock(mutex_);
      seen_.push_back(::gettid());
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --waiting_;
      lock.unlock();
      return inner(name);
    };
  }
  std::vector<pid_t> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` lookups are held at the gate.
  bool held(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ == count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> seen_;
  int waiting_ = 0;
  bool open_ = true;
};

bool thread_exists(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// A request sent on a connection of its own, answered on another thread of the test.
std::future<Answer> ask_later(std::uint16_t port, const std::string& request) {
  return std::async(std::launch::async, [port, request] { return ask(port, request); });
}

// Asks four times, one after another: the connections are served by the threads the first ones started (the
// next connection is awaited on a thread of its own while one serves). The threads that served them.
std::vector<pid_t> expect_served_by_kept_threads(std::uint16_t port, const ServingThreads& threads) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(port, get("/m/" + OTHER_NAME + ".mp3")).body, "other");
  const std::vector<pid_t> seen = threads.seen();
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_LE(std::set<pid_t>(seen.begin(), seen.end()).size(), 2u) << "not kept for the next connections";
  return seen;
}

TEST_F(MediaHttpTest, KeptThreadsServeTheNextConnectionsAndABurstBeyondTheLimitIsStillRefused) {
  auto threads = std::make_shared<ServingThreads>();
  RunningServer server("127.0.0.1", threads->around(lookup()), {.max_connections = 2});
  const std::string request = get("/m/" + OTHER_NAME + ".mp3");
  expect_served_by_kept_threads(server.port(), *threads);

  // Two held in the middle of being served take both threads; a third is closed unanswered.
  const auto burst = [&] {
    threads->close_gate();
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 2; ++i) answers.push_back(ask_later(server.port(), request));
    EXPECT_TRUE(threads->held(2));
    int refused = connect_to("127.0.0.1", server.port());
    send_text(refused, request);
    Received nothing = receive(refused, 1500ms);
    EXPECT_TRUE(nothing.ended);
    EXPECT_EQ(nothing.bytes, "");
    ::close(refused);
    threads->open_gate();
    for (auto& answer : answers) EXPECT_EQ(answer.get().body, "other");
  };
  burst();
  burst();
  // The bursts found both threads kept: no thread beyond the limit was ever made.
  const std::vector<pid_t> seen = threads->seen();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(std::set<pid_t>(seen.begin(), seen.end()).size(), 2u);
  EXPECT_EQ(std::set<pid_t>(seen.begin() + 6, seen.end()), std::set<pid_t>(seen.begin() + 4, seen.begin() + 6));
  EXPECT_EQ(logs_.events("agent.media_busy").size(), 2u);
}

// Holds the accept loop inside its busy warning until let go, as a loop that lost its processor at that moment
// would be held: the refusal under way is then finished only after whatever the test does meanwhile.
class HeldAtTheBusyWarning : public halvane::logging::Handler {
 public:
  void handle(const halvane::logging::LogRecord& record) override {
    if (record.event == nullptr || halvane::logging::format_line(record).find("\"agent.media_busy\"") ==
                                       std::string::npos) {
      return;
    }
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

TEST_F(MediaHttpTest, AConnectionArrivingOnceTheThreadHasFreedIsServedThoughARefusalWasUnderWay) {
  auto threads = std::make_shared<ServingThreads>();
  RunningServer server("127.0.0.1", threads->around(lookup()), {.max_connections = 1});
  const std::string request = get("/m/" + OTHER_NAME + ".mp3");
  auto held = std::make_shared<HeldAtTheBusyWarning>();
  halvane::logging::root_logger().add_handler(held);

  threads->close_gate();
  std::future<Answer> first = ask_later(server.port(), request);
  ASSERT_TRUE(threads->held(1));
  int refused = connect_to("127.0.0.1", server.port());
  send_text(refused, request);
  ASSERT_TRUE(held->reached());
  // The only thread frees and the next client arrives while the refusal of the one before is still under way.
  threads->open_gate();
  EXPECT_EQ(first.get().body, "other");
  std::future<Answer> next = ask_later(server.port(), request);
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);  // queued behind the loop
  held->release();

  EXPECT_EQ(next.get().body, "other");
  Received nothing = receive(refused);
  EXPECT_TRUE(nothing.ended);
  EXPECT_EQ(nothing.bytes, "");
  ::close(refused);
}

TEST_F(MediaHttpTest, ThreadsKeptIdleForTheirLimitEndAndTheNextConnectionStartsAnother) {
  auto threads = std::make_shared<ServingThreads>();
  RunningServer server("127.0.0.1", threads->around(lookup()), {.thread_idle_s = 1.0});
  const std::vector<pid_t> kept = expect_served_by_kept_threads(server.port(), *threads);
  for (pid_t tid : kept) {
    EXPECT_TRUE(halvane::test::eventually([&] { return !thread_exists(tid); }, 5s)) << "thread " << tid;
  }

  EXPECT_EQ(ask(server.port(), get("/m/" + OTHER_NAME + ".mp3")).body, "other");
  ASSERT_EQ(threads->seen().size(), 5u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), threads->seen()[4]), 0);
}

TEST_F(MediaHttpTest, ShutdownEndsKeptThreadsWhetherIdleOrServing) {
  content_ = file_bytes(16 << 20);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << content_;
  catalogue_->publish(NAME, file_);
  auto threads = std::make_shared<ServingThreads>();
  // The hub's own limits: a kept thread would idle for a minute and the stalled reader hold its thread as long.
  auto server = std::make_unique<RunningServer>("127.0.0.1", threads->around(lookup()));

  // Two threads: the first served one connection and idles, the second sends to a reader that stopped.
  int stalled = connect_to("127.0.0.1", server->port(), 4096);
  EXPECT_EQ(ask(server->port(), get("/m/" + OTHER_NAME + ".mp3")).body, "other");
  send_text(stalled, get("/m/" + NAME + ".mp3"));
  ASSERT_EQ(receive(stalled, 5000ms, 100'000).bytes.size(), 100'000u);
  const std::vector<pid_t> seen = threads->seen();
  ASSERT_EQ(seen.size(), 2u);

  auto stopping = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready) << "shutdown waits for a kept thread";
  stopping.get();
  Received rest = receive(stalled, 5000ms);
  EXPECT_TRUE(rest.ended);
  ::close(stalled);
  for (pid_t tid : seen) EXPECT_FALSE(thread_exists(tid)) << "thread " << tid;
}

TEST_F(MediaHttpTest, AClientAskingAgainTheMomentItsAnswerEndedIsNeverRefused) {
  // On one processor, the next connection often arrives before the thread that ended the last has run on.
  halvane::test::OnOneProcessor pinned;
  RunningServer server("127.0.0.1", lookup(), {.max_connections = 1});
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    if (ask(server.port(), get("/m/" + OTHER_NAME + ".mp3")).body != "other") ++refused;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(logs_.events("agent.media_busy").size(), 0u);
}

// A speaker that leaves in the middle of a file (a seek, a stop and a replay) asks again before the thread that
// served it has seen it go: with the only thread still serving, the new connection waits for it and is served.
TEST_F(MediaHttpTest, ASpeakerLeavingInTheMiddleOfAFileAndAskingAgainAtOnceIsServed) {
  content_ = file_bytes(16 << 20);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << content_;
  catalogue_->publish(NAME, file_);
  RunningServer server("127.0.0.1", lookup(), {.max_connections = 1});
  // Each asks again while the thread is still sending to the one before, so it is held until that thread has
  // seen its peer go: it moves the moment the thread frees, never waiting out the whole busy wait.
  const auto busy_wait = std::chrono::duration<double>(ms::BUSY_WAIT_S);
  int refused = 0;
  std::chrono::duration<double> slowest{0};
  for (int i = 0; i < 40; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    int fd = connect_to("127.0.0.1", server.port(), 4096);
    send_text(fd, get("/m/" + NAME + ".mp3"));
    if (!receive(fd, 5000ms, 50'000).bytes.starts_with("HTTP/1.0 200 OK\r\n")) ++refused;
    slowest = std::max<std::chrono::duration<double>>(slowest, std::chrono::steady_clock::now() - asked);
    ::close(fd);  // unread bytes wait: the close resets the connection
  }
  EXPECT_EQ(refused, 0);
  EXPECT_LT(slowest, busy_wait) << "a held connection waited for the busy wait to end";
  EXPECT_EQ(logs_.events("agent.media_busy").size(), 0u);
}

// The thread's own pending signals (SigPnd) and the process's (ShdPnd), as /proc shows them.
std::string pending_signals(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  std::string pending;
  while (std::getline(status, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) pending += line + "\n";
  }
  return pending;
}

TEST_F(MediaHttpTest, APeerGoneInTheMiddleOfAFileLeavesNoSignalPendingAndItsThreadServesOn) {
  content_ = file_bytes(16 << 20);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << content_;
  catalogue_->publish(NAME, file_);
  auto threads = std::make_shared<ServingThreads>();
  RunningServer server("127.0.0.1", threads->around(lookup()), {.max_connections = 1});

  // The peer ends its side first, so that the reset its close then sends makes the server's next send fail as a
  // broken pipe, which raises the pipe signal.
  int gone = connect_to("127.0.0.1", server.port(), 4096);
  send_text(gone, get("/m/" + NAME + ".mp3"));
  ASSERT_EQ(::shutdown(gone, SHUT_WR), 0);
  ASSERT_EQ(receive(gone, 5000ms, 100'000).bytes.size(), 100'000u);
  ::close(gone);  // unread bytes wait: the close resets the connection

  EXPECT_TRUE(served_within(server.port(), OTHER_NAME, 5s));
  const std::vector<pid_t> seen = threads->seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), seen.front()) << "not served on by the same thread";
  EXPECT_EQ(pending_signals(seen.front()), "SigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n");
}

}  // namespace
