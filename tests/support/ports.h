// Ports for the servers a test starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace halvane::test {

// A TCP port free on `address` now, other than `taken`: the suite's shards share the namespace, so a port a hub
// listens on is picked afresh by each test.
inline int unused_port(const std::string& address, int taken = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  const int port = ntohs(bound.sin_port);
  // Held while another is looked for, so the second look cannot answer the same one.
  const int answer = port == taken ? unused_port(address, taken) : port;
  ::close(fd);
  return answer;
}

}  // namespace halvane::test
