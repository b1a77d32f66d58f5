#include "halvane/net/sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

int open_socket(int family, int type, int protocol, bool non_blocking) {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  return ::socket(family, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), protocol);
#else
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  bool made = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  if (made && non_blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    made = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
#if defined(SO_NOSIGPIPE)
  // Where the socket itself can be told, its sends never raise SIGPIPE and send_quietly needs no more.
  const int on = 1;
  made = made && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
  if (made) return fd;
  const int failure = errno;
  ::close(fd);
  errno = failure;
  return -1;
#endif
}

ssize_t send_quietly(int fd, const void* data, std::size_t size) {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#elif defined(SO_NOSIGPIPE)
  return ::send(fd, data, size, 0);
#else
  // Neither flag nor socket option: SIGPIPE is held back in this thread around the send, and one that the send
  // raised is taken before it is let through again, so it never reaches the process.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t sent = ::send(fd, data, size, 0);
  const int failure = errno;
  if (sent < 0 && failure == EPIPE && !pending_before) {
    // A system that drops an ignored signal even while it is held leaves none to take.
    sigpending(&pending);
    int taken = 0;
    if (sigismember(&pending, SIGPIPE) == 1) sigwait(&broken_pipe, &taken);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = failure;
  return sent;
#endif
}

bool readable_now(int fd) {
  pollfd probe{fd, POLLIN, 0};
  return ::poll(&probe, 1, 0) != 0;
}

}  // namespace halvane::net
