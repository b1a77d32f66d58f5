// The POSIX forms of the socket steps. The build picks this file except on Windows; the guard keeps it empty
// there all the same.
#if !defined(_WIN32)

#include "halvane/net/sockets.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvane/fs/system_error.h"
#include "halvane/net/native.h"

namespace halvane::net {

void SocketTraits::close_quietly(NativeSocket socket) noexcept { ::close(socket); }

Socket open_socket(int family, int type, int protocol, bool non_blocking) {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  return Socket(::socket(family, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), protocol));
#else
  Socket socket(::socket(family, type, protocol));
  if (!socket.valid()) return socket;
  bool made = ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) == 0;
  if (made && non_blocking) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    made = flags >= 0 && ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) == 0;
  }
#if defined(SO_NOSIGPIPE)
  // Where the socket itself can be told, its sends never raise SIGPIPE and send_quietly needs no more.
  const int on = 1;
  made = made && ::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
  if (made) return socket;
  const int failure = errno;
  socket.reset();
  errno = failure;
  return socket;
#endif
}

bool bind_exclusively(NativeSocket socket, Rebind rebind) {
  if (rebind == Rebind::no) return true;
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

ssize_t send_quietly(NativeSocket socket, const void* data, std::size_t size) {
#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
  return ::send(socket, data, size, MSG_NOSIGNAL);
#elif defined(SO_NOSIGPIPE)
  return ::send(socket, data, size, 0);
#else
  // Neither flag nor socket option: the signal is held back around the send.
  PipeSignalHold hold;
  const ssize_t sent = ::send(socket, data, size, 0);
  if (sent < 0 && errno == EPIPE) hold.write_broke_pipe();
  return sent;
#endif
}

namespace {

sigset_t pipe_signal_set() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  return pipe_signal;
}

bool pipe_signal_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

PipeSignalHold::PipeSignalHold() noexcept {
  const sigset_t pipe_signal = pipe_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before_);
  pending_before_ = pipe_signal_pending();
}

PipeSignalHold::~PipeSignalHold() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void PipeSignalHold::write_broke_pipe() noexcept {
  if (!pending_before_) take_back_pipe_signal();
}

void take_back_pipe_signal() noexcept {
  const int failure = errno;
  // Asked first, not waited for: a system that drops an ignored signal even while it is held leaves none to take
  // (and not every system can wait with a time limit).
  if (pipe_signal_pending()) {
    const sigset_t pipe_signal = pipe_signal_set();
    int taken = 0;
    sigwait(&pipe_signal, &taken);
  }
  errno = failure;
}

int last_socket_error() noexcept { return errno; }

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

bool interrupted(int error) noexcept { return error == EINTR; }

bool connection_pending(int error) noexcept { return error == EINPROGRESS; }

bool peer_gone(int error) noexcept { return error == EPIPE || error == ECONNRESET; }

std::string socket_error_text(int error) { return std::strerror(error); }

namespace native {

void start_sockets() {}

void raise_socket_error(int error) { fs::raise_system_error(error); }

int poll_sockets(pollfd* entries, unsigned long count, int timeout_ms) {
  return ::poll(entries, static_cast<nfds_t>(count), timeout_ms);
}

}  // namespace native
}  // namespace halvane::net

#endif
