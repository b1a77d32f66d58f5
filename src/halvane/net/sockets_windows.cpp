// The Windows forms of the socket steps, over Winsock, started once on first use. Windows raises no signal for a
// peer that is gone, and a socket made here is never inherited by a child. The build picks this file for
// Windows; the guard keeps it empty elsewhere.
#if defined(_WIN32)

#include "halvane/net/sockets.h"

#include <algorithm>
#include <climits>

#include "halvane/fs/system_error.h"
#include "halvane/net/native.h"

namespace halvane::net {

void SocketTraits::close_quietly(NativeSocket socket) noexcept { ::closesocket(socket); }

Socket open_socket(int family, int type, int protocol, bool non_blocking) {
  native::start_sockets();
  Socket socket(::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid() || !non_blocking) return socket;
  u_long on = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &on) != 0) {
    const int failure = ::WSAGetLastError();
    socket.reset();
    ::WSASetLastError(failure);
  }
  return socket;
}

bool bind_exclusively(NativeSocket socket, Rebind) {
  const BOOL on = TRUE;
  return ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

ssize_t send_quietly(NativeSocket socket, const void* data, std::size_t size) {
  const int most = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  return ::send(socket, static_cast<const char*>(data), most, 0);
}

int last_socket_error() noexcept { return ::WSAGetLastError(); }

bool would_block(int error) noexcept { return error == WSAEWOULDBLOCK; }

bool interrupted(int error) noexcept { return error == WSAEINTR; }

bool connection_pending(int error) noexcept { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

bool peer_gone(int error) noexcept {
  // A step that had to wait completes with the Windows error the aborted connection's status maps to, not with
  // Winsock's own.
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN ||
         error == ERROR_CONNECTION_ABORTED;
}

std::string socket_error_text(int error) { return fs::windows_error_words(static_cast<unsigned long>(error)); }

namespace native {

void start_sockets() {
  // Started once and never cleaned up: sockets are used until the process ends.
  static const int failure = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (failure != 0) fs::raise_windows_error(static_cast<unsigned long>(failure));
}

void raise_socket_error(int error) { fs::raise_windows_error(static_cast<unsigned long>(error)); }

namespace {

// Whether a wait on `entry` may be one for a connection under way: it asks whether the socket is writable, and the
// socket has no peer yet.
bool may_be_connecting(const pollfd& entry) {
  if ((entry.events & POLLOUT) == 0) return false;
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(entry.fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0;
}

// The wait through select(), whose set of exceptions holds a connection that failed on every Windows: readable
// answers POLLIN, writable POLLOUT, and a failed connection POLLERR. At most FD_SETSIZE entries.
int select_sockets(pollfd* entries, unsigned long count, int timeout_ms) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (unsigned long i = 0; i < count; ++i) {
    if ((entries[i].events & POLLIN) != 0) FD_SET(entries[i].fd, &readable);
    if ((entries[i].events & POLLOUT) != 0) FD_SET(entries[i].fd, &writable);
    // Only a connection under way: the set also holds a connected socket's urgent data, which nothing here reads.
    if (may_be_connecting(entries[i])) FD_SET(entries[i].fd, &failed);
  }
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int ready = ::select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
  if (ready <= 0) return ready;
  int answered = 0;
  for (unsigned long i = 0; i < count; ++i) {
    const SOCKET socket = entries[i].fd;
    entries[i].revents = static_cast<short>((FD_ISSET(socket, &readable) ? POLLIN : 0) |
                                            (FD_ISSET(socket, &writable) ? POLLOUT : 0) |
                                            (FD_ISSET(socket, &failed) ? POLLERR : 0));
    if (entries[i].revents != 0) ++answered;
  }
  return answered;
}

}  // namespace

int poll_sockets(pollfd* entries, unsigned long count, int timeout_ms) {
  // WSAPoll before Windows 10 version 2004 never reports a connection that failed, and a wait for one runs to its
  // limit: a wait that may be for a connection under way is select's instead, as many sockets as its sets hold.
  const bool connecting = std::any_of(entries, entries + count, may_be_connecting);
  if (!connecting || count > FD_SETSIZE) return ::WSAPoll(entries, count, timeout_ms);
  return select_sockets(entries, count, timeout_ms);
}

}  // namespace native
}  // namespace halvane::net

#endif
