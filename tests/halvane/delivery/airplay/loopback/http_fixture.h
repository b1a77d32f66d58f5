// A one-exchange HTTP server on 127.0.0.1 and small helpers for the loopback sender's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "halvane/delivery/airplay/loopback.h"

namespace halvane::delivery::airplay_loopback::testing {


// One HTTP exchange on 127.0.0.1: takes one connection, keeps the request head, writes `answer`, then either
// closes or holds the connection open until the server is destroyed.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view rest = "/sound.mp3") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }
  std::string request() {
    while (!head_seen_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return request_;
  }

 private:
  void serve() {
    int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
    }
    head_seen_ = true;
    std::string_view rest = answer_;
    while (!rest.empty()) {
      ssize_t sent = ::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    while (hold_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(peer);
  }

  std::string answer_;
  bool hold_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false}, head_seen_{false};
  std::string request_;
};

inline std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string read_all(MediaReader& reader) {
  std::string out;
  for (std::string piece; !(piece = reader.read(65536)).empty();) out += piece;
  return out;
}

inline std::string message_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const MediaError& error) {
    return error.what();
  }
  return "(no failure)";
}

}  // namespace halvane::delivery::airplay_loopback::testing
