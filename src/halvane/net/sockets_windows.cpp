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

ssize_t send_quietly(NativeSocket socket, const void* data, std::size_t size) {
  const int most = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  return ::send(socket, static_cast<const char*>(data), most, 0);
}

int last_socket_error() noexcept { return ::WSAGetLastError(); }

bool would_block(int error) noexcept { return error == WSAEWOULDBLOCK; }

bool interrupted(int error) noexcept { return error == WSAEINTR; }

bool connection_pending(int error) noexcept { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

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

int poll_sockets(pollfd* entries, unsigned long count, int timeout_ms) { return ::WSAPoll(entries, count, timeout_ms); }

}  // namespace native
}  // namespace halvane::net

#endif
