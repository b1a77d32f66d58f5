// A TCP connection for blocking code on a worker thread: a socket in non-blocking mode whose every step waits
// with the system's poll (native.h) for at most the step limit. shutdown() may come from any thread and wakes a
// step blocked on the connection (on Windows within a tenth of a second); only the owning thread closes the
// socket, so a number is never closed under a blocked step nor reused while another thread may still shut it
// down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/net/lookup.h"
#include "halvane/net/race.h"
#include "halvane/net/sockets.h"

namespace halvane::net {

// A failed step, an OSError in words fit for a reason: the system's words for its error, "it timed out", or the
// resolver's words. Never the address asked for.
class SocketError : public OSError {
 public:
  using OSError::OSError;
};

class BlockingSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit BlockingSocket(double step_timeout_s) : step_timeout_s_(step_timeout_s) {}
  ~BlockingSocket() { close(); }
  BlockingSocket(const BlockingSocket&) = delete;
  BlockingSocket& operator=(const BlockingSocket&) = delete;

  // Connects to host (a numeric address, or a name the resolver knows) at port: to the first of the resolver's
  // addresses that answers, as connect(peers) races them, the lookup and the race within one step limit together.
  // Throws SocketError.
  void connect(const std::string& host, int port);
  // Connects to the first of `peers` (addresses the resolver gave) that answers, tried in the order race.h gives
  // them (the families interleaved), all within one step limit: each attempt starts when the last one started has
  // not connected within ATTEMPT_DELAY_S (race.h), or at once when an attempt fails; the attempts under way are
  // polled together, the first to connect is kept and every other closed. Throws SocketError: "it timed out" at the
  // limit, else the last attempt's failure ("no address" for an empty list).
  void connect(const std::vector<Resolved>& peers);
  // Connects to one address the resolver gave. Throws SocketError.
  void connect(const Resolved& peer);
  // The numeric address this end of the connection has. Throws SocketError.
  std::string local_address() const;
  // When a step begun now reaches its limit.
  Deadline step_deadline() const;
  // Throws SocketError ("it timed out") once `deadline` has passed.
  static void check(Deadline deadline);
  // Waits until the socket is readable (POLLIN) or writable (POLLOUT). Throws SocketError at the limit, or at
  // `deadline` for a step that shares its limit with the steps before it, even when the socket is ready then.
  void wait(short events) const { wait(events, step_deadline()); }
  void wait(short events, Deadline deadline) const;
  // Sends all of `data`, waiting while the system takes no more. Throws SocketError.
  void send_all(std::string_view data);
  // Up to `size` bytes into `into`: their count, 0 once the peer has ended its side, waiting for the first
  // byte (at most to `deadline`, where one is given). Throws SocketError.
  std::size_t receive_some(char* into, std::size_t size) { return receive_some(into, size, step_deadline()); }
  std::size_t receive_some(char* into, std::size_t size, Deadline deadline);

  // From any thread, any number of times; never throws.
  void shutdown() noexcept;
  // The owning thread only; any number of times.
  void close() noexcept;
  // The socket's number for a library that drives it (TLS), NO_SOCKET when none is open.
  NativeSocket native_handle() const noexcept;

 private:
  [[noreturn]] static void fail(int error);
  // connect(peers) by `deadline`, the addresses of `late` joining the race when they come.
  void race(std::vector<Resolved> peers, Deadline deadline, LateAddresses late);
  // Waits for the attempts under way until `until`, at most slice_ms: true once one has connected (kept as the
  // socket); each one that failed is closed and told to `schedule`, its failure kept in `failure`.
  bool poll_attempts(Deadline until, int slice_ms, RaceSchedule& schedule, std::optional<std::string>& failure);
  // Opens a socket for `peer` and starts connecting it, kept among attempts_: false, with `failure` saying why, when
  // the attempt failed at once.
  bool start_attempt(const Resolved& peer, std::string& failure);
  void drop_attempts() noexcept;

  double step_timeout_s_;
  mutable std::mutex mutex_;  // between shutdown() on another thread and close() on the owner
  Socket socket_;
  std::vector<Socket> attempts_;  // connections under way while connect() races them
  std::atomic<bool> shut_down_{false};  // for a wait that the system does not wake (Windows)
};

}  // namespace halvane::net
