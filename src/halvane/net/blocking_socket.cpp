#include "halvane/net/blocking_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "halvane/net/sockets.h"

namespace halvane::net {

void BlockingSocket::fail(int error) { throw SocketError(std::strerror(error)); }

void BlockingSocket::connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) throw SocketError(gai_strerror(status));
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  const int fd = open_socket(found->ai_family, found->ai_socktype, found->ai_protocol, true);
  if (fd < 0) fail(errno);
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) fail(errno);
    wait(POLLOUT);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) fail(errno);
    if (error != 0) fail(error);
  }
}

void BlockingSocket::wait(short events) const {
  pollfd entry{fd_, events, 0};
  const int millis = static_cast<int>(step_timeout_s_ * 1000.0);
  for (;;) {
    const int ready = ::poll(&entry, 1, millis);
    if (ready > 0) return;
    if (ready == 0) throw SocketError("it timed out");
    if (errno != EINTR) fail(errno);
  }
}

void BlockingSocket::send_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send_quietly(fd_, data.data(), data.size());
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLOUT);
    } else if (errno != EINTR) {
      fail(errno);
    }
  }
}

std::size_t BlockingSocket::receive_some(char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd_, into, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN);
    } else if (errno != EINTR) {
      fail(errno);
    }
  }
}

void BlockingSocket::shutdown() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void BlockingSocket::close() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int BlockingSocket::native_handle() const noexcept {
  std::lock_guard lock(mutex_);
  return fd_;
}

}  // namespace halvane::net
