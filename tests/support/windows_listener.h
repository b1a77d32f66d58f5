// What a listener of this process has set on its socket, on Windows, for checks of listeners that keep their
// socket to themselves: the socket is found among the process's handles by the port it is bound to.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <optional>

namespace halvane::test {

// The TCP socket of this process bound to `port` on IPv4, or none. Windows numbers sockets as it numbers handles,
// in steps of four.
inline std::optional<SOCKET> socket_on(std::uint16_t port) {
  for (SOCKET candidate = 4; candidate < (1u << 16); candidate += 4) {
    sockaddr_in bound{};
    int length = sizeof bound;
    if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sin_family == AF_INET &&
        ntohs(bound.sin_port) == port) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Whether the boolean option `option` of the socket level is set on `socket`.
inline bool option_set(SOCKET socket, int option) {
  BOOL set = FALSE;
  int length = sizeof set;
  return ::getsockopt(socket, SOL_SOCKET, option, reinterpret_cast<char*>(&set), &length) == 0 && set;
}

}  // namespace halvane::test
