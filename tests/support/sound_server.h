// A small HTTP server on 127.0.0.1 for the tests and benchmarks that fetch a sound: it takes one connection after
// another on a thread of its own, reads each request head and writes the answer the test gives for it (bytes as
// they are, so a malformed answer is as easy as a good one), then closes the connection, or, when asked to hold,
// keeps it open without another word until the server is destroyed (and takes no further connection). Blocking
// only in the destructor, which waits for the thread; a server that cannot listen throws std::runtime_error.
// Header-only, so that a benchmark uses it without the tests' support library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace halvane::test {

// A whole answer: 200 with the body and its length.
inline std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SoundServer {
 public:
  // The answer to each request, given its head.
  using Answer = std::function<std::string(const std::string& head)>;

  explicit SoundServer(Answer answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(listener_);
      throw std::runtime_error("cannot listen on 127.0.0.1: errno " + std::to_string(error));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The same answer to every request.
  explicit SoundServer(std::string answer, bool hold = false)
      : SoundServer([answer = std::move(answer)](const std::string&) { return answer; }, hold) {}
  ~SoundServer() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  std::string url(std::string_view path = "/sound.mp3") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The head of the first request, waiting for it.
  std::string request() const {
    while (!head_seen_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    for (;;) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      if (!head_seen_) {
        std::lock_guard lock(mutex_);
        request_ = head;
        head_seen_ = true;
      }
      const std::string answer = answer_(head);
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t put = ::send(peer, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      while (hold_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(peer);
    }
  }

  Answer answer_;
  bool hold_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> head_seen_{false};
  mutable std::mutex mutex_;
  std::string request_;
};

}  // namespace halvane::test
