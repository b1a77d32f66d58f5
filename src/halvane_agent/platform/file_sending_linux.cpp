#include "halvane_agent/platform/file_sending.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <system_error>

#include "halvane/net/sockets.h"

namespace halvane_agent::platform {
namespace {

// Whether this thread holds the pipe signal back for good (FileSender::hold_back_pipe_signal).
thread_local bool pipe_signal_held = false;

class KernelSender final : public FileSender {
 public:
  explicit KernelSender(const halvane::fs::FileReader& file) : file_(file.descriptor().get()) {}

  void hold_back_head(boost::asio::ip::tcp::socket& socket) noexcept override {
    // Corked, the socket sends only full segments until it is shut down, which ends every answer.
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }

  std::optional<std::size_t> send_some(boost::asio::ip::tcp::socket& socket, std::size_t count) override {
    if (!socket.non_blocking() && !socket.native_non_blocking()) socket.native_non_blocking(true);
    // sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE at this thread. It is held back (for the
    // call, unless the thread holds it back for good) and taken back when raised, so that it never reaches the
    // process, whatever its handling there.
    if (pipe_signal_held) {
      const Sent sent = send_file(socket, count);
      if (sent.error == EPIPE) halvane::net::take_back_pipe_signal();
      return outcome(sent);
    }
    halvane::net::PipeSignalHold hold;
    const Sent sent = send_file(socket, count);
    if (sent.error == EPIPE) hold.write_broke_pipe();
    return outcome(sent);
  }

 private:
  struct Sent {
    std::size_t bytes = 0;
    int error = 0;  // the system's, or 0
  };

  // One sendfile, made again when a signal broke it off.
  Sent send_file(boost::asio::ip::tcp::socket& socket, std::size_t count) {
    while (true) {
      const ssize_t sent = ::sendfile(socket.native_handle(), file_, &offset_, count);
      if (sent >= 0) return Sent{static_cast<std::size_t>(sent), 0};
      if (errno != EINTR) return Sent{0, errno};
    }
  }

  static std::optional<std::size_t> outcome(const Sent& sent) {
    if (sent.error == 0) return sent.bytes;
    if (sent.error == EAGAIN || sent.error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(sent.error, std::system_category(), "sendfile");
  }

  int file_;  // held open by its reader
  off_t offset_ = 0;
};

}  // namespace

void FileSender::hold_back_pipe_signal() noexcept {
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  pipe_signal_held = true;
}

std::unique_ptr<FileSender> FileSender::of(const halvane::fs::FileReader& file) {
  return std::make_unique<KernelSender>(file);
}

}  // namespace halvane_agent::platform
