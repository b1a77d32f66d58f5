// The system's name resolver and a socket probe, for the parts that keep their own connections (the HTTP pool
// on Boost.Asio, the speaker address vetting): one place that asks the system, in the system's words.
#pragma once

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

// Whether the socket `fd` has something to read, or its peer has closed it, at this moment (never waits).
bool readable_now(int fd);

}  // namespace halvane::net
