#include "halvane/net/blocking_socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>

#include "halvane/net/lookup.h"
#include "halvane/net/native.h"
#include "halvane/time/span.h"

namespace halvane::net {
namespace {

// Windows' poll is not woken by a shutdown from another thread: a wait there looks at the flag between slices.
#if defined(_WIN32)
constexpr int WAIT_SLICE_MS = 100;
#else
constexpr int WAIT_SLICE_MS = std::numeric_limits<int>::max();
#endif

}  // namespace

void BlockingSocket::fail(int error) { throw SocketError(socket_error_text(error)); }

void BlockingSocket::connect(const std::string& host, int port) {
  std::vector<Resolved> found;
  // The lookup is a step like the others: a resolver that never answers holds this thread no longer than one.
  try {
    found = resolve_tcp_within(host, static_cast<std::uint16_t>(port), step_timeout_s_);
  } catch (const ResolveError& error) {
    throw SocketError(error.what());
  } catch (const TimeoutError&) {
    throw SocketError("it timed out");
  }
  if (found.empty()) throw SocketError("no address");
  connect(found.front());
}

void BlockingSocket::connect(const Resolved& peer) {
  // The address is numeric already: this asks the resolver for no name, only for the system's form of it.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(peer.address.c_str(), std::to_string(peer.port).c_str(), &hints, &found);
  if (status != 0) throw SocketError(::gai_strerror(status));
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  Socket opened = open_socket(found->ai_family, found->ai_socktype, found->ai_protocol, true);
  if (!opened.valid()) fail(last_socket_error());
  const NativeSocket socket = opened.get();
  {
    std::lock_guard lock(mutex_);
    socket_ = std::move(opened);
    shut_down_ = false;
  }
  if (::connect(socket, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
    const int error = last_socket_error();
    if (!connection_pending(error)) fail(error);
    wait(POLLOUT);
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome), &length) != 0) {
      fail(last_socket_error());
    }
    if (outcome != 0) fail(outcome);
  }
}

std::string BlockingSocket::local_address() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) fail(last_socket_error());
  std::array<char, NI_MAXHOST> text{};
  const int status = ::getnameinfo(reinterpret_cast<const sockaddr*>(&local), length, text.data(), text.size(), nullptr,
                                   0, NI_NUMERICHOST);
  if (status != 0) throw SocketError(::gai_strerror(status));
  return text.data();
}

BlockingSocket::Deadline BlockingSocket::step_deadline() const {
  return std::chrono::steady_clock::now() + time::seconds_span(step_timeout_s_);
}

void BlockingSocket::check(Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) throw SocketError("it timed out");
}

void BlockingSocket::wait(short events, Deadline deadline) const {
  using std::chrono::steady_clock;
  for (;;) {
    // A connection shut down meanwhile is met by the step that follows: it ends or fails there.
    if (shut_down_) return;
    // Looked at whether or not the last poll found the socket ready: a peer that keeps it ready with bytes that
    // bring the step no nearer its end (TLS records that carry no data) is cut off at the deadline too.
    check(deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    pollfd entry{};
    entry.fd = socket_.get();
    entry.events = events;
    const int ready = native::poll_sockets(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, WAIT_SLICE_MS)));
    if (ready > 0) return;
    if (ready < 0) {
      const int error = last_socket_error();
      if (!interrupted(error)) fail(error);
    }
  }
}

void BlockingSocket::send_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send_quietly(socket_.get(), data.data(), data.size());
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = last_socket_error();
    if (would_block(error)) {
      wait(POLLOUT);
    } else if (!interrupted(error)) {
      fail(error);
    }
  }
}

std::size_t BlockingSocket::receive_some(char* into, std::size_t size, Deadline deadline) {
  for (;;) {
    const auto got = ::recv(socket_.get(), into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error = last_socket_error();
    if (would_block(error)) {
      wait(POLLIN, deadline);
    } else if (!interrupted(error)) {
      fail(error);
    }
  }
}

void BlockingSocket::shutdown() noexcept {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
#if defined(_WIN32)
  if (socket_.valid()) ::shutdown(socket_.get(), SD_BOTH);
#else
  if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
#endif
}

void BlockingSocket::close() noexcept {
  std::lock_guard lock(mutex_);
  socket_.reset();
}

NativeSocket BlockingSocket::native_handle() const noexcept {
  std::lock_guard lock(mutex_);
  return socket_.get();
}

}  // namespace halvane::net
