#include "halvane/net/sockets.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>

namespace halvane::net {

std::vector<Resolved> resolve_tcp(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) throw ResolveError(::gai_strerror(status), status == EAI_SYSTEM);
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  std::vector<Resolved> answers;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char address[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, address, sizeof address, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    answers.push_back(Resolved{address, static_cast<std::uint16_t>(std::stoul(port))});
  }
  return answers;
}

bool readable_now(int fd) {
  pollfd probe{fd, POLLIN, 0};
  return ::poll(&probe, 1, 0) != 0;
}

}  // namespace halvane::net
