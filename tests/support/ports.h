// Ports for the servers a test starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvane::test {

// A TCP port free on `address` now, other than `taken`: the suite's shards share the namespace, so a port a hub
// listens on is picked afresh by each test. Throws std::runtime_error (that test fails, the others go on) when no
// port can be had there: most often an address of the test namespace, with the suite run outside it.
inline int unused_port(const std::string& address, int taken = 0) {
  sockaddr_in wanted{};
  wanted.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &wanted.sin_addr) != 1) {
    throw std::runtime_error("unused_port: not an IPv4 address: " + address);
  }
  // The first port is held while a second is asked for, so the second cannot be the first again.
  int held[2] = {-1, -1};
  int answer = 0;
  int error = 0;
  for (int& fd : held) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound = wanted;
    socklen_t size = sizeof bound;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      error = errno;
      break;
    }
    if (ntohs(bound.sin_port) != taken) {
      answer = ntohs(bound.sin_port);
      break;
    }
  }
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  if (answer == 0) {
    throw std::runtime_error("unused_port: no TCP port to be had on " + address + ": " + std::strerror(error) +
                             " (is the suite running inside its network namespace?)");
  }
  return answer;
}

// A TCP port on `address` where a connection that a listener accepted lingers after the listener has closed (its
// side closed first, so its end waits out TIME_WAIT), as connections of a server's previous run do on the port it
// binds again. That listener asked to reuse the address, as a server's own listener of the last run did; a socket
// that does not ask cannot bind the port while the connection lingers. Throws std::runtime_error when a step fails.
inline int port_with_a_lingering_connection(const std::string& address) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  socklen_t size = sizeof at;
  const int reuse = 1;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int accepted = -1;
  const bool made = ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) == 1 &&
                    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
                    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 1) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) == 0 &&
                    ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                    (accepted = ::accept(listener, nullptr, nullptr)) >= 0;
  const int error = errno;
  for (int fd : {accepted, listener, client}) {
    if (fd >= 0) ::close(fd);
  }
  if (!made) throw std::runtime_error("port_with_a_lingering_connection: " + std::string(std::strerror(error)));
  return ntohs(at.sin_port);
}

}  // namespace halvane::test
