#include "halvane/net/sockets.h"

#include <array>
#include <memory>

#include "halvane/net/native.h"
#include "halvane/text/number.h"

namespace halvane::net {
namespace {

// The one call of the system's resolver: every entry for `host` (and `service`, when one is given) of the address
// family, kind of socket and protocol asked (AF_UNSPEC, 0 for any), each as its numeric address and port.
std::vector<Resolved> lookup(const std::string& host, const char* service, int family, int socket_type, int protocol) {
  native::start_sockets();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socket_type;
  hints.ai_protocol = protocol;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), service, &hints, &found);
  if (status != 0) {
#if defined(EAI_SYSTEM)
    throw ResolveError(::gai_strerror(status), status == EAI_SYSTEM);
#else
    throw ResolveError(::gai_strerror(status), false);
#endif
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  std::vector<Resolved> answers;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::array<char, NI_MAXHOST> address{};
    std::array<char, NI_MAXSERV> port{};
    if (::getnameinfo(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), address.data(), address.size(),
                      port.data(), port.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    answers.push_back(
        Resolved{address.data(), static_cast<std::uint16_t>(*text::parse_integer<unsigned long>(port.data()))});
  }
  return answers;
}

}  // namespace

std::vector<Resolved> resolve_tcp(const std::string& host, const std::string& service) {
  return lookup(host, service.c_str(), AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP);
}

std::vector<Resolved> resolve_tcp(const std::string& host, const std::string& service, Family family) {
  return lookup(host, service.c_str(), family == Family::v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

std::vector<Resolved> resolve_addresses(const std::string& host) { return lookup(host, nullptr, AF_UNSPEC, 0, 0); }

std::string host_name() {
  native::start_sockets();
  std::array<char, 256> name{};
  if (::gethostname(name.data(), static_cast<int>(name.size() - 1)) != 0) {
    native::raise_socket_error(last_socket_error());
  }
  return name.data();
}

bool readable_now(NativeSocket socket) {
  pollfd probe{};
  probe.fd = socket;
  probe.events = POLLIN;
  return native::poll_sockets(&probe, 1, 0) != 0;
}

}  // namespace halvane::net
