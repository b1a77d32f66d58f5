#include "halvane_agent/platform/file_sending.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <system_error>

namespace halvane_agent::platform {
namespace {

class KernelSender final : public FileSender {
 public:
  explicit KernelSender(const halvane::fs::FileReader& file) : file_(file.descriptor().get()) {}

  void hold_back_head(boost::asio::ip::tcp::socket& socket) noexcept override {
    // Corked, the socket sends only full segments until it is shut down, which ends every answer.
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }

  std::optional<std::size_t> send_some(boost::asio::ip::tcp::socket& socket, std::size_t count) override {
    if (!socket.native_non_blocking()) socket.native_non_blocking(true);
    // sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE at this thread. It is held back for the
    // call and taken back when raised, so that it never reaches the process, whatever its handling there.
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    sigset_t held;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &held);
    ssize_t sent = -1;
    int error = 0;
    do {
      sent = ::sendfile(socket.native_handle(), file_, &offset_, count);
      error = sent < 0 ? errno : 0;
    } while (error == EINTR);
    if (error == EPIPE && ::sigismember(&held, SIGPIPE) == 0) {
      const timespec now{};
      ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &held, nullptr);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::system_category(), "sendfile");
  }

 private:
  int file_;  // held open by its reader
  off_t offset_ = 0;
};

}  // namespace

std::unique_ptr<FileSender> FileSender::of(const halvane::fs::FileReader& file) {
  return std::make_unique<KernelSender>(file);
}

}  // namespace halvane_agent::platform
