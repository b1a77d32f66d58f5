// The system's name resolver, a socket probe, and plain sockets made and written as every system allows, for
// the parts that keep their own connections (the HTTP pool on Boost.Asio, the speaker address vetting, the
// blocking connections of worker threads, the support report's probes): one place that asks the system, in the
// system's words. All of it runs on the calling thread; only the resolver blocks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane::net {

// The resolver's answer was an error. what() is the resolver's own words for it.
class ResolveError : public std::runtime_error {
 public:
  ResolveError(const std::string& reason, bool system_error) : std::runtime_error(reason), system_(system_error) {}
  // Whether the failure was a system error, whose words then say no more than that.
  bool system_error() const { return system_; }

 private:
  bool system_;
};

// One address a name has for TCP: its numeric text (an IPv6 zone included) and the port asked for.
struct Resolved {
  std::string address;
  std::uint16_t port = 0;
};

// The addresses `host` has for TCP at `service` (a port number or name), in the resolver's order. Blocking:
// call from a worker. Throws ResolveError.
std::vector<Resolved> resolve_tcp(const std::string& host, const std::string& service);

// A new socket of `family`, `type` and `protocol` that closes on exec and, when asked, does not block. -1 with
// errno set when the system refuses.
int open_socket(int family, int type, int protocol, bool non_blocking);

// send() on a socket from open_socket, never raising SIGPIPE: a peer that is gone fails with EPIPE instead,
// whether or not the process ignores the signal. What send() answers, errno included.
ssize_t send_quietly(int fd, const void* data, std::size_t size);

// Whether the socket `fd` has something to read, or its peer has closed it, at this moment (never waits).
bool readable_now(int fd);

}  // namespace halvane::net
