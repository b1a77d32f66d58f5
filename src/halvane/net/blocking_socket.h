// A TCP connection for blocking code on a worker thread: a socket in non-blocking mode whose every step waits
// with poll() for at most the step limit. shutdown() may come from any thread and wakes a step blocked on the
// connection; only the owning thread closes the socket, so a number is never closed under a blocked step nor
// reused while another thread may still shut it down.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvane::net {

// A failed step, in words fit for a reason: the system's words for its error, "it timed out", or the
// resolver's words. Never the address asked for.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BlockingSocket {
 public:
  explicit BlockingSocket(double step_timeout_s) : step_timeout_s_(step_timeout_s) {}
  ~BlockingSocket() { close(); }
  BlockingSocket(const BlockingSocket&) = delete;
  BlockingSocket& operator=(const BlockingSocket&) = delete;

  // Connects to host (a numeric address, or a name the resolver knows) at port. Throws SocketError.
  void connect(const std::string& host, int port);
  // Waits until the socket is readable (POLLIN) or writable (POLLOUT). Throws SocketError at the limit.
  void wait(short events) const;
  // Sends all of `data`, waiting while the system takes no more. Throws SocketError.
  void send_all(std::string_view data);
  // Up to `size` bytes into `into`: their count, 0 once the peer has ended its side, waiting for the first
  // byte. Throws SocketError.
  std::size_t receive_some(char* into, std::size_t size);

  // From any thread, any number of times; never throws.
  void shutdown() noexcept;
  // The owning thread only; any number of times.
  void close() noexcept;
  // The socket's number for a library that drives it (TLS), -1 when none is open.
  int native_handle() const noexcept;

 private:
  [[noreturn]] static void fail(int error);

  double step_timeout_s_;
  mutable std::mutex mutex_;  // between shutdown() on another thread and close() on the owner
  int fd_ = -1;
};

}  // namespace halvane::net
