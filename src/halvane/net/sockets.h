// The system's name resolver, a socket probe, and plain sockets made, owned and written as every system allows,
// for the parts that keep their own connections (the HTTP pool on Boost.Asio, the speaker address vetting, the
// blocking connections of worker threads, the support report's probes): one place that asks the system, in the
// system's words. All of it runs on the calling thread; only the resolver blocks.
#pragma once

#include <sys/types.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/fs/descriptor.h"
#include "halvane/net/address.h"

namespace halvane::net {

// A socket as the system numbers it: a file descriptor, or a SOCKET on Windows, where it is no C runtime file
// number.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket NO_SOCKET = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket NO_SOCKET = -1;
#endif

struct SocketTraits {
  using Native = NativeSocket;
  static constexpr NativeSocket NONE = NO_SOCKET;
  static void close_quietly(NativeSocket socket) noexcept;
};

// An open socket, closed at destruction.
using Socket = fs::Owned<SocketTraits>;

// The resolver's answer was an error, an OSError as every failure the system reports is. what() is the resolver's
// own words for it.
class ResolveError : public OSError {
 public:
  ResolveError(const std::string& reason, bool system_error,
               std::source_location where = std::source_location::current())
      : OSError(reason, where), system_(system_error) {}
  // Whether the failure was a system error, whose words then say no more than that.
  bool system_error() const { return system_; }

 private:
  bool system_;
};

// One address a name has: its numeric text (an IPv6 zone included) and the port asked for (0 when none was).
struct Resolved {
  std::string address;
  std::uint16_t port = 0;
};

// The addresses `host` has for TCP at `service` (a port number or name), in the resolver's order. Blocking:
// call from a worker. Throws ResolveError.
std::vector<Resolved> resolve_tcp(const std::string& host, const std::string& service);

// The addresses of one family alone that `host` has for TCP at `service`: the resolver asks for that family's
// records only, so that a family whose question goes unanswered holds no other. Blocking. Throws ResolveError.
std::vector<Resolved> resolve_tcp(const std::string& host, const std::string& service, Family family);

// A source of a host's TCP addresses in resolve_tcp's form and with its failures, every family together: a test's
// stand-in for the system's resolver (lookup.h), asked once for each family, whose answers of that family are kept.
using TcpResolver = std::function<std::vector<Resolved>(const std::string& host, const std::string& service)>;

// A source of a host's TCP addresses of one family: what the lookups (lookup.h) ask, the system's resolver unless a
// test's stand-in is put in its place.
using FamilyResolver =
    std::function<std::vector<Resolved>(const std::string& host, const std::string& service, Family family)>;

// Every address the resolver gives `host`, for any kind of socket, in its order: an address comes once for each
// kind of socket the system offers it for. Blocking. Throws ResolveError.
std::vector<Resolved> resolve_addresses(const std::string& host);

// This machine's host name. Raises fs::SystemError.
std::string host_name();

// A new socket of `family`, `type` and `protocol` that closes on exec (is not inherited) and, when asked, does
// not block. None held when the system refuses; last_socket_error() then says why.
Socket open_socket(int family, int type, int protocol, bool non_blocking);

// Whether a listener on a fixed port binds it again at once while connections that a listener before it accepted
// there (the hub's previous run's) linger, as a server whose port is configured needs.
enum class Rebind : bool { no, while_lingering };

// Forbids every other socket to bind the address and port that `socket` is bound to next, where the system has an
// option for that (Windows' SO_EXCLUSIVEADDRUSE, without which a socket asking to reuse the address may bind there
// beside it); elsewhere a socket given no address-reuse option is alone on its port already. With
// Rebind::while_lingering, POSIX's SO_REUSEADDR lets it bind past lingering connections (beside a listener it still
// binds nowhere); Windows binds past them unasked, and its SO_REUSEADDR would let another socket bind beside. False
// when the system refuses an option; last_socket_error() then says why.
bool bind_exclusively(NativeSocket socket, Rebind rebind = Rebind::no);

// send() on a socket from open_socket, never raising SIGPIPE: a peer that is gone fails with EPIPE instead,
// whether or not the process ignores the signal (Windows has no such signal). What send() answers, the error
// in last_socket_error().
ssize_t send_quietly(NativeSocket socket, const void* data, std::size_t size);

#if !defined(_WIN32)
// Holds the pipe signal back in the calling thread for the object's life, for a write that raises it when its peer
// has gone and has no way to be told not to: the one such a write raised is taken back (write_broke_pipe) before
// the signal is let through again, so that it never reaches the process, whatever its handling there.
class PipeSignalHold {
 public:
  PipeSignalHold() noexcept;
  ~PipeSignalHold();
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

  // The write failed with EPIPE: the signal it raised is taken back, unless one was pending before the hold (the
  // caller's own, held back already, and its to take). Leaves errno as it was.
  void write_broke_pipe() noexcept;

 private:
  sigset_t before_;
  bool pending_before_;
};

// Takes back a pipe signal pending in the calling thread, one a write to a peer that has gone raised while the
// thread held the signal back; none pending, nothing changes. Leaves errno as it was.
void take_back_pipe_signal() noexcept;
#endif

// Whether `socket` has something to read, or its peer has closed it, at this moment (never waits).
bool readable_now(NativeSocket socket);

// The calling thread's last socket error as the system numbers it (errno; WSAGetLastError() on Windows), and
// whether it means: try again once the socket is ready, the step was interrupted by a signal, or a connection
// is under way.
int last_socket_error() noexcept;
bool would_block(int error) noexcept;
bool interrupted(int error) noexcept;
bool connection_pending(int error) noexcept;
// Whether a socket error means the peer has gone: it closed or reset the connection. Windows says so in more ways
// (its own stack aborted the connection the peer reset, or the connection was shut down under the step).
bool peer_gone(int error) noexcept;
// The system's words for a socket error number.
std::string socket_error_text(int error);

}  // namespace halvane::net
