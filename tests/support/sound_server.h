// A small HTTP server on 127.0.0.1 for the tests and benchmarks that fetch a sound: it takes one connection after
// another on a thread of its own, reads each request head and writes the answer the test gives for it (bytes as
// they are, so a malformed answer is as easy as a good one), then closes the connection, or, when asked to hold,
// keeps it open without another word until the server is destroyed (and takes no further connection). An answer
// may also go on without end (a Stream), to try a client against a peer that floods or trickles. Blocking only in
// the destructor, which waits for the thread; a server that cannot listen throws std::runtime_error. Header-only,
// so that a benchmark uses it without the tests' support library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace halvane::test {

// A whole answer: 200 with the body and its length.
inline std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An answer that goes on: `first`, then `piece` over and over, `every_s` apart (0: without a pause, as fast as the
// client takes them), until the client leaves, `for_s` has passed or the server goes; then the connection is kept
// without another word for `then_silent_s` (or until the server goes), and closes.
struct Stream {
  std::string first;
  std::string piece;
  double every_s = 0;
  double for_s = 10;
  double then_silent_s = 0;
};

// Answers that never end, for a client's time limits, each lasting `for_s`: the head of a chunked 200 and then
// one-byte chunks each with an extension just under the 4 KiB cap of a chunk's line, as fast as the client takes
// them; a header line, a chunk's line, or the trailers after the last chunk, a byte every tenth of a second; the
// chunked head and then a one-byte chunk every `every_s`.
inline const std::string CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
inline Stream flooding_chunks(double for_s) {
  return {CHUNKED_HEAD, "1;x=" + std::string(4000, 'e') + "\r\nx\r\n", 0, for_s};
}
inline Stream trickled_header(double for_s) { return {"HTTP/1.1 200 OK\r\nX-Slow: ", "s", 0.1, for_s}; }
inline Stream trickled_chunk_line(double for_s) { return {CHUNKED_HEAD + "1;x=", "e", 0.1, for_s}; }
inline Stream trickled_trailers(double for_s) { return {CHUNKED_HEAD + "1\r\nx\r\n0\r\nX-Late: ", "t", 0.1, for_s}; }
inline Stream chunk_every(double every_s, double for_s) { return {CHUNKED_HEAD, "1\r\nx\r\n", every_s, for_s}; }
// A TLS server that answers a client's hello with the header of a full record, then its bytes one every tenth of a
// second: serve it without reading a request.
inline Stream trickled_tls_record(double for_s) { return {"\x16\x03\x03\x40\x00", std::string(1, '\0'), 0.1, for_s}; }
// A TLS server that answers a client's hello with HelloRequest messages (each four zero bytes, which a client
// skips), each in a record of its own, as fast as the client takes them: serve it without reading a request. A
// record costs the client far more than it costs the server to send, so the client never finds nothing to read
// and never leaves a read waiting, which the stream's expiry alone could end.
inline Stream flooding_hello_requests(double for_s) {
  const std::string messages(4, '\0');
  std::string record = {'\x16', '\x03', '\x03', static_cast<char>(messages.size() >> 8),
                        static_cast<char>(messages.size() & 0xff)};
  return {"", record + messages, 0, for_s};
}

// A TCP socket listening on `host` (an IPv4 loopback address) at `port` (0: a free one, then written into `bound`).
// Throws std::runtime_error when it cannot listen.
inline int listen_on(const std::string& host, int port, int& bound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(listener);
    throw std::runtime_error("cannot listen on " + host + ": errno " + std::to_string(error));
  }
  bound = ntohs(address.sin_port);
  return listener;
}

// Where a server listens (a loopback address, and a port of its own or a free one), and whether it reads a request
// head before it answers (not for a peer that speaks first, such as a TLS server).
struct Place {
  std::string host = "127.0.0.1";
  int port = 0;
  bool reads_request = true;
};

class SoundServer {
 public:
  // The answer to each request, given its head.
  using Answer = std::function<std::string(const std::string& head)>;

  explicit SoundServer(Answer answer, bool hold = false, Place place = {})
      : SoundServer(std::move(answer), hold, std::move(place), std::nullopt) {}
  // The same answer to every request.
  explicit SoundServer(std::string answer, bool hold = false, Place place = {})
      : SoundServer([answer = std::move(answer)](const std::string&) { return answer; }, hold, std::move(place)) {}
  // An answer without end to every request.
  explicit SoundServer(Stream stream, Place place = {})
      : SoundServer(Answer(), false, std::move(place), std::move(stream)) {}
  ~SoundServer() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  std::string url(std::string_view path = "/sound.mp3") const {
    return "http://" + place_.host + ":" + std::to_string(port_) + std::string(path);
  }
  // The head of the first request, waiting for it.
  std::string request() const {
    while (!head_seen_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  SoundServer(Answer answer, bool hold, Place place, std::optional<Stream> stream)
      : answer_(std::move(answer)), hold_(hold), place_(std::move(place)), stream_(std::move(stream)) {
    listener_ = listen_on(place_.host, place_.port, port_);
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    for (;;) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      std::string head;
      char buffer[4096];
      while (place_.reads_request && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      if (!head_seen_) {
        std::lock_guard lock(mutex_);
        request_ = head;
        head_seen_ = true;
      }
      if (put(peer, stream_ ? stream_->first : answer_(head)) && stream_) go_on(peer);
      while (hold_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(peer);
    }
  }

  // Writes all of `bytes`, waiting while the client takes no more; false once it has left or the server is going.
  bool put(int peer, std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (done_) return false;
      pollfd entry{peer, POLLOUT, 0};
      ::poll(&entry, 1, 50);
    }
    return !done_;
  }

  void go_on(int peer) const {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(stream_->for_s));
    // Without a pause, many pieces go in each write, and the system holds many writes for the client, so that a
    // client never finds nothing to read while this thread waits for its turn on a busy machine.
    const int held = 32 << 20;
    if (stream_->every_s <= 0 && ::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &held, sizeof held) != 0) {
      ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &held, sizeof held);
    }
    std::string batch = stream_->piece;
    while (stream_->every_s <= 0 && batch.size() < 64 * 1024) batch += stream_->piece;
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stream_->every_s));
    for (auto next = Clock::now(); Clock::now() < end; next += every) {
      while (Clock::now() < next && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!put(peer, batch)) return;
    }
    const auto quiet_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(stream_->then_silent_s));
    while (Clock::now() < quiet_until && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Answer answer_;
  bool hold_;
  Place place_;
  std::optional<Stream> stream_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> head_seen_{false};
  mutable std::mutex mutex_;
  std::string request_;
};

}  // namespace halvane::test
