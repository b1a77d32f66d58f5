// The one reading of an answer: AnswerReader fed as its callers feed it; a peer that never ends an element of a
// chunked body's framing met on each path that reads with it (the pool, a Cast device's information, the loopback
// sender's fetch); the one wait's limit that the reads of an element share, and a wait ended by the clock alone;
// and the check of a server's name.
#include "halvane/http/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/delivery/airplay/loopback.h"
#include "halvane/delivery/cast/device_info.h"
#include "halvane/http/http.h"
#include "support/sound_server.h"
#include "support/test_addresses.h"
#include "support/test_tls.h"
#include "support/tls_flood.h"

namespace halvane::http::wire {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t ROOM = 16 * 1024;
constexpr std::size_t WHOLE = std::string::npos;

// A body as the outcome shows it: short ones whole, long ones by their length and ends.
std::string shown(const std::string& body) {
  if (body.size() <= 32) return body;
  return std::to_string(body.size()) + " bytes " + body.substr(0, 8) + "..." + body.substr(body.size() - 8);
}

// What a reader made of `raw`, fed as a caller that holds what it has read feeds it: `piece` bytes at a time
// (WHOLE: all at once), what the reader leaves held again with the next piece, the end of `raw` being the close
// of the connection. "<status> <body>", or the failure as "<kind>: <text>".
std::string read_fed(const std::string& raw, const Request& request, std::size_t limit, std::size_t piece) {
  const auto room = std::make_unique<char[]>(ROOM);
  AnswerReader reader(request, limit, {room.get(), ROOM});
  std::string held;
  std::size_t at = 0;
  bool need_more = true;
  try {
    while (!reader.done()) {
      if (need_more) {
        if (at == raw.size()) {
          if (!reader.parser().got_some()) return "disconnected";
          error_code ec;
          reader.feed_end(ec);
          if (ec) return "RemoteProtocolError: " + ec.message();
          continue;
        }
        const std::size_t more = std::min(piece, raw.size() - at);
        held.append(raw, at, more);
        at += more;
        need_more = false;
      }
      error_code ec;
      held.erase(0, reader.feed(held, ec));
      if (ec && ec != bhttp::error::need_more) return "RemoteProtocolError: " + ec.message();
      need_more = ec == bhttp::error::need_more || held.empty();
    }
    const Response answer = reader.finish();
    return std::to_string(answer.status) + " " + shown(answer.body);
  } catch (const TransportError& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
}

std::string over_and_over(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A text of `size` bytes that shows where a piece of it came from.
std::string patterned(std::size_t size) {
  std::string out;
  while (out.size() < size) out += std::to_string(out.size()) + ";";
  out.resize(size);
  return out;
}

// A head of `size` bytes, padded by one long field, announcing `length` bytes of body.
std::string head_of(std::size_t size, std::size_t length) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

const std::string CHUNKED = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk line of `size` bytes with its line end: the size, then an extension to fill it.
std::string chunk_line(std::size_t data, std::size_t size) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%zx", data);
  const std::string line = std::string(digits) + ";x=";
  return line + std::string(size - line.size() - 2, 'e') + "\r\n";
}

// Trailers of `size` bytes with the blank line that ends them.
std::string trailers(std::size_t size) { return "X-Trailer: " + std::string(size - 15, 't') + "\r\n\r\n"; }

TEST(AnswerReader, ReadsAnAnswerAlikeWhetherFedWholeOrInPieces) {
  const std::string body = patterned(40'000);
  struct Case {
    std::string name;
    std::string raw;
    std::string expected;
    std::optional<int> body_only_for{};
    std::size_t limit = 1 << 20;
  };
  const std::vector<Case> cases = {
      // Heads past Beast's own 8 KiB are read to MAX_HEAD_BYTES; the body after a long head comes in more than one
      // room's worth at once.
      {"20k-head-40k-body", head_of(20'000, body.size()) + body, "200 " + shown(body)},
      {"60k-head", head_of(60'000, 5) + "chime", "200 chime"},
      {"70k-head", head_of(70'000, 5) + "chime", "RemoteProtocolError: header limit exceeded"},
      {"interim-answers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + head_of(100, 5) + "chime",
       "200 chime"},
      {"to-the-close", "HTTP/1.1 200 OK\r\n\r\n" + body, "200 " + shown(body)},
      {"past-the-limit", head_of(100, 11) + "chimechime!",
       "RemoteProtocolError: the answer's body is larger than 10 bytes", std::nullopt, 10},
      {"other-status-head-alone", "HTTP/1.1 500 Oops\r\nContent-Length: 100000\r\n\r\n<html>", "500 ", 200},
      {"cut-short", head_of(100, 50) + "chime", "RemoteProtocolError: partial message"},
      // A chunked body's framing: each element within its cap, wherever the reads cut it, then one byte past it.
      {"chunked", CHUNKED + "3;x=y\r\nchi\r\n2\r\nme\r\n0\r\nX-Seen: yes\r\n\r\n", "200 chime"},
      {"chunk-lines-at-cap",
       CHUNKED + chunk_line(3, MAX_CHUNK_LINE_BYTES) + "chi\r\n" + chunk_line(2, MAX_CHUNK_LINE_BYTES) + "me\r\n" +
           chunk_line(0, MAX_CHUNK_LINE_BYTES) + "\r\n",
       "200 chime"},
      {"chunk-line-past-cap", CHUNKED + chunk_line(5, MAX_CHUNK_LINE_BYTES + 1) + "chime\r\n0\r\n\r\n",
       "RemoteProtocolError: the answer's chunk-size line is longer than 4096 bytes"},
      {"last-chunk-line-past-cap", CHUNKED + "5\r\nchime\r\n" + chunk_line(0, MAX_CHUNK_LINE_BYTES + 1) + "\r\n",
       "RemoteProtocolError: the answer's chunk-size line is longer than 4096 bytes"},
      {"zeros-at-cap", CHUNKED + std::string(MAX_CHUNK_LINE_BYTES - 3, '0') + "5\r\nchime\r\n0\r\n\r\n", "200 chime"},
      {"zeros-past-cap", CHUNKED + std::string(MAX_CHUNK_LINE_BYTES - 2, '0') + "5\r\nchime\r\n0\r\n\r\n",
       "RemoteProtocolError: the answer's chunk-size line is longer than 4096 bytes"},
      {"unended-line-past-cap", CHUNKED + "5;x=" + std::string(MAX_CHUNK_LINE_BYTES, 'e'),
       "RemoteProtocolError: the answer's chunk-size line is longer than 4096 bytes"},
      {"unended-line-within-cap", CHUNKED + "5;x=" + std::string(100, 'e'), "RemoteProtocolError: partial message"},
      {"trailers-at-cap", CHUNKED + "5\r\nchime\r\n0\r\n" + trailers(MAX_TRAILER_BYTES), "200 chime"},
      {"trailers-past-cap", CHUNKED + "5\r\nchime\r\n0\r\n" + trailers(MAX_TRAILER_BYTES + 1),
       "RemoteProtocolError: the answer's trailers are longer than 16384 bytes"},
      {"many-short-trailers", CHUNKED + "0\r\n" + over_and_over("a: b\r\n", MAX_TRAILER_BYTES / 6 + 1) + "\r\n",
       "RemoteProtocolError: the answer's trailers are longer than 16384 bytes"},
      {"unended-trailers", CHUNKED + "0\r\n" + over_and_over("a: b\r\n", MAX_TRAILER_BYTES / 6 + 1),
       "RemoteProtocolError: the answer's trailers are longer than 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = "GET";
    request.body_only_for = c.body_only_for;
    for (const std::size_t piece : {WHOLE, std::size_t{1000}, std::size_t{1}}) {
      EXPECT_EQ(read_fed(c.raw, request, c.limit, piece), c.expected) << "in pieces of " << piece;
    }
  }
}

// A field longer than the parser's field store holds (trailers have no cap of the parser's own) fails the answer as
// a malformed one when it comes whole; read as the pool reads, RECEIVE_BYTES at a time, the trailers' cap ends it
// first.
TEST(AnswerReader, AFieldTooLongForTheParserFailsTheAnswer) {
  const std::string raw = CHUNKED + "5\r\nchime\r\n0\r\nX-Trailer: " + std::string(65'600, 't') + "\r\n\r\n";
  Request request;
  request.method = "GET";
  EXPECT_EQ(read_fed(raw, request, 1 << 20, WHOLE), "RemoteProtocolError: field value too large");
  try {
    read_answer(raw, request);
    ADD_FAILURE() << "read";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), "RemoteProtocolError");
    EXPECT_STREQ(error.what(), "the answer's trailers are longer than 16384 bytes");
  }
}

// What read_answer made of `raw` arriving in two parts, the first `cut` bytes and the rest, in the form read_fed
// gives.
std::string read_cut(const std::string& raw, std::size_t cut) {
  Request request;
  request.method = "GET";
  try {
    const Response answer = read_answer(raw, cut, request, MAX_BODY_BYTES);
    return std::to_string(answer.status) + " " + shown(answer.body);
  } catch (const TransportError& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
}

// Wherever the bytes are cut, the answer reads as it does whole: no read takes bytes of both arrivals, none more
// than a pool's read, and none stops short of what has arrived.
TEST(AnswerReader, ReadsAnAnswerAlikeWhereverItsBytesAreCut) {
  const std::string body = patterned(40'000);
  const std::vector<std::string> answers = {
      "HTTP/1.1 100 Continue\r\n\r\n" + CHUNKED + "3;x=y\r\nchi\r\n2\r\nme\r\n0\r\nX-Seen: yes\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\nto the close",
      head_of(100, 50) + "cut short",
      head_of(20'000, body.size()) + body,
      // A field the parser cannot hold: the trailers' cap ends it only while no read takes more than a pool's.
      CHUNKED + "5\r\nchime\r\n0\r\nX-Trailer: " + std::string(65'600, 't') + "\r\n\r\n",
  };
  for (const std::string& raw : answers) {
    SCOPED_TRACE(raw.substr(0, 40));
    const std::string whole = read_cut(raw, raw.size());
    ASSERT_EQ(read_cut(raw, 0), whole);
    std::vector<std::size_t> cuts;
    if (raw.size() < 200) {
      for (std::size_t cut = 1; cut < raw.size(); ++cut) cuts.push_back(cut);
    } else {
      cuts = {1, RECEIVE_BYTES - 1, RECEIVE_BYTES, RECEIVE_BYTES + 1, raw.size() / 2, raw.size() - 1};
    }
    for (const std::size_t cut : cuts) EXPECT_EQ(read_cut(raw, cut), whole) << "cut at " << cut;
  }
}

// ---- a peer that never ends an element ------------------------------------------------------------------------------
// The receive and send queues of one TCP connection as the system's table shows them, from its end at `local`.
struct Queues {
  bool open = false;  // established
  unsigned long unsent = 0;
  unsigned long unread = 0;
};

Queues queues_of(const sockaddr_in& local, const sockaddr_in& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
    unsigned long unsent = 0, unread = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &local_address, &local_port, &remote_address,
                    &remote_port, &state, &unsent, &unread) != 7) {
      continue;
    }
    if (local_address == local.sin_addr.s_addr && local_port == ntohs(local.sin_port) &&
        remote_address == remote.sin_addr.s_addr && remote_port == ntohs(remote.sin_port)) {
      return Queues{state == 1, unsent, unread};
    }
  }
  return Queues{};
}

// How a DrippingPeer hands its stream over: `piece` bytes a step, each once the hub has taken every byte before it
// (nothing unread at its end, nothing in flight) or, with `every`, after that long; at most `ceiling` bytes.
struct Pace {
  std::size_t piece = 1024;
  std::optional<std::chrono::milliseconds> every{};
  std::size_t ceiling = 1024 * 1024;
};

// Answers one connection with a chunked answer's head, then an endless stream (`start`, then `unit` over and over) at
// its pace. In steps that wait for the hub to take each piece, the stream it was sent when it lets go is what it
// took, give or take the last piece. Past the ceiling it closes, so that a hub that would never let go still ends.
class DrippingPeer {
 public:
  DrippingPeer(const char* address, std::uint16_t port, std::string start, std::string unit, Pace pace = {})
      : start_(std::move(start)), unit_(std::move(unit)), pace_(pace) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      ADD_FAILURE() << "cannot listen on " << address << ":" << port;
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DrippingPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes a wait for a connection that never came
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  DrippingPeer(const DrippingPeer&) = delete;
  DrippingPeer& operator=(const DrippingPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // How much of the stream was sent, once the hub has let go.
  std::size_t sent() {
    thread_.join();
    EXPECT_FALSE(waited_out_) << "the hub neither took what it was sent nor let go within a minute";
    return sent_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Whether the next step is due (rather than the hub let go): the hub has taken all it was sent, or the step's time
  // has come.
  bool due(int connection, const sockaddr_in& mine, const sockaddr_in& hub, Clock::time_point deadline) {
    const auto next = Clock::now() + pace_.every.value_or(std::chrono::milliseconds(0));
    for (;;) {
      // The hub sends nothing after its request: the connection turning readable is its end.
      pollfd closed{connection, POLLIN | POLLRDHUP, 0};
      if (Clock::now() > deadline) waited_out_ = true;
      if (stop_ || waited_out_ || ::poll(&closed, 1, 0) != 0) return false;
      const Queues at_hub = queues_of(hub, mine);
      if (!at_hub.open) return false;
      if (pace_.every ? Clock::now() >= next : at_hub.unread == 0 && queues_of(mine, hub).unsent == 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void serve() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 60'000) != 1) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    sockaddr_in mine{};
    sockaddr_in hub{};
    socklen_t length = sizeof mine;
    ::getsockname(connection, reinterpret_cast<sockaddr*>(&mine), &length);
    length = sizeof hub;
    ::getpeername(connection, reinterpret_cast<sockaddr*>(&hub), &length);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const auto sent_all = [&](std::string_view bytes) {
      return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    std::string stream = start_;
    if (sent_all(CHUNKED)) {
      while (sent_ < pace_.ceiling && due(connection, mine, hub, deadline)) {
        while (stream.size() < sent_ + pace_.piece) stream += unit_;
        if (!sent_all(std::string_view(stream).substr(sent_, pace_.piece))) break;
        sent_ += pace_.piece;
      }
    }
    ::close(connection);
  }

  std::string start_;
  std::string unit_;
  Pace pace_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::size_t sent_ = 0;
  bool waited_out_ = false;
  std::thread thread_;
};

// The Cast device's address of this test's own, where its plain port takes the request: from a block of the test
// addresses, since device_info_test's devices listen on 127.0.0.80 and up at the same port while other shards run.
const char* const CAST_DEVICE = test::CONNECTING_ADDRESSES.at(81);

enum class Path { pool, cast, loopback };

// What the path ended with, asking a peer on 127.0.0.1 at `port` (the Cast device at CAST_DEVICE).
std::string asked_through(Path path, std::uint16_t port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  switch (path) {
    case Path::pool: {
      async::Loop loop;
      Pool pool(PoolOptions{.base_url = url});
      Request request;
      request.method = "GET";
      request.target = "/plan";
      try {
        async::run_until_complete(loop, pool.send(std::move(request)));
        return "an answer";
      } catch (const TransportError& error) {
        return std::string(error.kind()) + ": " + error.what();
      }
    }
    case Path::cast: {
      async::Loop loop;
      return async::run_until_complete(loop, delivery::cast::device_info(CAST_DEVICE, 30.0)) ? "a device" : "no device";
    }
    case Path::loopback: {
      delivery::airplay::loopback::MediaReader reader(url + "/sound.mp3", 30.0);
      try {
        reader.open();
        while (!reader.read(65536).empty()) {
        }
        return "the whole sound";
      } catch (const delivery::airplay::loopback::MediaError& error) {
        return error.what();
      }
    }
  }
  return "";
}

// Each path reads with the one reader: a peer that never ends a chunk's line or its trailers is refused once the
// hub holds more of the element than its cap, long before the peer would stop.
TEST(AnswerReader, APeerThatNeverEndsAChunkLineOrTrailersIsRefusedAtTheCapOnEveryPath) {
  struct Row {
    std::string name;
    std::string start;  // the stream past the head: `start`, then `unit` without end
    std::string unit;
    std::size_t cap;  // what of the stream the hub may hold: the capped element and what comes before it
    std::string failure;
  };
  const std::string line_failure = "the answer's chunk-size line is longer than 4096 bytes";
  const std::string trailer_failure = "the answer's trailers are longer than 16384 bytes";
  const std::vector<Row> rows = {
      {"endless-extension", "1;x=", "e", MAX_CHUNK_LINE_BYTES, line_failure},
      {"endless-zeros", "", "0", MAX_CHUNK_LINE_BYTES, line_failure},
      {"endless-trailer", "0\r\nX-Trailer: ", "t", 3 + MAX_TRAILER_BYTES, trailer_failure},
      {"many-short-trailers", "0\r\n", "a: b\r\n", 3 + MAX_TRAILER_BYTES, trailer_failure},
  };
  for (const Row& row : rows) {
    for (const Path path : {Path::pool, Path::cast, Path::loopback}) {
      SCOPED_TRACE(row.name + (path == Path::pool   ? " through the pool"
                               : path == Path::cast ? " through Cast"
                                                    : " through the loopback fetch"));
      DrippingPeer peer(path == Path::cast ? CAST_DEVICE : "127.0.0.1",
                        path == Path::cast ? delivery::cast::DEVICE_INFO_PLAIN_PORT : 0, row.start, row.unit);
      const std::string outcome = asked_through(path, peer.port());
      const std::size_t sent = peer.sent();
      // A device's try ends as no device, whatever failed; the loopback sender names failures by kind alone.
      EXPECT_EQ(outcome, path == Path::pool   ? "RemoteProtocolError: " + row.failure
                         : path == Path::cast ? std::string("no device")
                                              : std::string("the sound could not be read: LineTooLong"));
      // The hub held one byte past the cap (and took the piece that brought it there), and no more was sent.
      EXPECT_GT(sent, row.cap);
      EXPECT_LE(sent, row.cap + 2 * Pace{}.piece);
    }
  }
}

// The reads that bring one element of an answer share one wait's limit: a chunk's line that comes a byte at a time
// is cut off when the wait it began in ends, however often its bytes come.
TEST(Exchange, TheReadsThatBringOneElementShareOneWaitsLimit) {
  DrippingPeer peer("127.0.0.1", 0, "5;x=", "e", Pace{.piece = 1, .every = std::chrono::milliseconds(50), .ceiling = 60});
  async::Loop loop;
  Pool pool(PoolOptions{.base_url = "http://127.0.0.1:" + std::to_string(peer.port())});
  Request request;
  request.method = "GET";
  request.target = "/plan";
  request.timeouts = Timeouts{.connect_s = 5.0, .phase_s = 0.5};
  std::string outcome = "an answer";
  try {
    async::run_until_complete(loop, pool.send(std::move(request)));
  } catch (const TransportError& error) {
    outcome = std::string(error.kind()) + ": " + error.what();
  }
  EXPECT_EQ(outcome, "ReadTimeout: timed out");
  EXPECT_LT(peer.sent(), 60U);
}

// What one exchange with a peer that keeps the connection full came to, and after how long, where the stream has no
// expiry at all, so that the stream's own timer (which cuts only a read still pending at it) can end nothing: the
// exchange's look at the clock and its closer alone end the wait at `limit_s`. Over TLS, the handshake first: to a
// peer that floods it, watched by a closer at the same limit; to one that completes it, then the exchange. The peer
// gives up after FLOOD_S, so a wait nothing ends shows as the peer's end.
constexpr double FLOOD_S = 15.0;

enum class Over { plain, flooded_handshake, tls };

async::Awaitable<std::string> flooded_exchange(unsigned short port, double limit_s, Over over) {
  const auto executor = co_await boost::asio::this_coro::executor;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s));
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  TlsStream secure(executor, context);
  auto& lowest = boost::beast::get_lowest_layer(secure);
  auto [connect_ec] = co_await lowest.async_connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), async::as_tuple_awaitable);
  if (connect_ec) co_return "connect: " + connect_ec.message();
  if (over != Over::plain) {
    Closer closer(executor, until);
    closer.watch(&lowest);
    auto [handshake_ec] =
        co_await secure.async_handshake(boost::asio::ssl::stream_base::client, async::as_tuple_awaitable);
    if (closer.fired()) co_return "closed at the limit";
    if (handshake_ec || over == Over::flooded_handshake) co_return "handshake ended: " + handshake_ec.message();
  }
  Request request;
  request.method = "GET";
  const auto room = std::make_unique<char[]>(ROOM);
  AnswerReader reader(request, 1 << 30, {room.get(), ROOM});
  boost::beast::flat_buffer buffer;
  const auto asked = message("GET", "/", "127.0.0.1", {});
  try {
    if (over == Over::tls) {
      co_await exchange(secure, buffer, asked, reader, [until] { return until; });
    } else {
      co_await exchange(lowest, buffer, asked, reader, [until] { return until; });
    }
  } catch (const TransportError& error) {
    co_return std::string(error.kind()) + ": " + error.what();
  }
  co_return "answered";
}

TEST(Exchange, AWaitEndsAtItsLimitByTheClockAloneAgainstAPeerThatKeepsTheConnectionFull) {
  struct Row {
    const char* name;
    std::optional<test::Stream> flood;  // else TLS records that carry no data, after the request
    test::TlsRecords records;
    Over over;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"chunks", test::flooding_chunks(FLOOD_S), {}, Over::plain, "ReadTimeout: timed out"},
      {"hello requests", test::flooding_hello_requests(FLOOD_S), {}, Over::flooded_handshake, "closed at the limit"},
      {"session tickets", std::nullopt, test::TlsRecords::session_tickets, Over::tls, "ReadTimeout: timed out"},
      {"key updates", std::nullopt, test::TlsRecords::key_updates, Over::tls, "ReadTimeout: timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<test::SoundServer> sound;
    std::unique_ptr<test::TlsFloodPeer> records;
    if (row.flood) {
      sound = std::make_unique<test::SoundServer>(*row.flood, test::Place{.reads_request = row.over == Over::plain});
    } else {
      records = std::make_unique<test::TlsFloodPeer>(test::TlsFloodOptions{.records = row.records, .for_s = FLOOD_S});
    }
    const std::string url = sound ? sound->url("") : records->url("");
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
    constexpr double LIMIT_S = 1.0;
    async::Loop loop;
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = async::run_until_complete(loop, flooded_exchange(port, LIMIT_S, row.over));
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(outcome, row.expected);
    EXPECT_GE(elapsed_s, LIMIT_S - 0.05);
    EXPECT_LT(elapsed_s, FLOOD_S - 5.0);
  }
}

// A server's name written with its final dot is checked, and sent as the server name, as the same name without it,
// which is how certificates and the server-name extension write it: the handshake with a server whose certificate
// names "localhost" goes through for "localhost." as for "localhost", and another name is refused with or without
// its dot. The server records the name each handshake brought.
TEST(ExpectHost, ANameWithItsFinalDotIsCheckedAndSentAsTheNameWithout) {
  test::TlsFloodPeer server;
  const test::TrustTestAuthority trust;
  struct Row {
    const char* host;
    bool verified;
    const char* sent;
  };
  for (const Row& row : {Row{"localhost", true, "localhost"}, Row{"localhost.", true, "localhost"},
                         Row{"other.test", false, "other.test"}, Row{"other.test.", false, "other.test"},
                         Row{"localhost..", false, "localhost."}}) {
    SCOPED_TRACE(row.host);
    boost::asio::io_context io;
    boost::asio::ssl::context context = verified_context();
    TlsStream stream(io, context);
    boost::beast::get_lowest_layer(stream).connect(boost::asio::ip::tcp::endpoint(
        boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
    ASSERT_TRUE(expect_host(stream.native_handle(), row.host));
    error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, row.verified) << ec.message();
    const auto names = server.server_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), row.sent);
  }
}

}  // namespace
}  // namespace halvane::http::wire
