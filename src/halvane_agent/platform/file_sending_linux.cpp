#include "halvane_agent/platform/file_sending.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "halvane/fs/files.h"
#include "halvane/fs/system_error.h"

namespace halvane_agent::platform {
namespace {

class KernelSender final : public FileSender {
 public:
  explicit KernelSender(const std::filesystem::path& path) : file_(halvane::fs::open_for_reading(path)) {
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) {
      const int error = errno;
      throw halvane::fs::SystemError(error, "cannot describe " + path.string() + ": " +
                                                std::system_category().message(error));
    }
    regular_ = S_ISREG(status.st_mode);
    size_ = status.st_size;
    mtime_ns_ = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  }

  bool is_regular() const noexcept override { return regular_; }
  std::int64_t size() const noexcept override { return size_; }
  std::int64_t mtime_ns() const noexcept override { return mtime_ns_; }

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
      sent = ::sendfile(socket.native_handle(), file_.get(), &offset_, count);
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
  halvane::fs::Descriptor file_;
  bool regular_ = false;
  std::int64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
  off_t offset_ = 0;
};

}  // namespace

std::unique_ptr<FileSender> FileSender::open(const std::filesystem::path& path) {
  return std::make_unique<KernelSender>(path);
}

}  // namespace halvane_agent::platform
