#include "halvane/process/pipe_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "halvane/fs/files.h"

namespace halvane::process {

namespace asio = boost::asio;

FifoOpening open_fifo_for_writing(const std::string& path) {
  FifoOpening opening;
  opening.fd = fs::Descriptor(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  opening.no_reader_yet = !opening.fd.valid() && errno == ENXIO;
  return opening;
}

InputPipe make_input_pipe() {
  fs::PipeEnds pipe = fs::make_pipe();
  return InputPipe{std::move(pipe.read), std::move(pipe.write)};
}

struct PipeWriter::State {
  explicit State(async::Executor executor) : stream(std::move(executor)) {}
  asio::posix::stream_descriptor stream;
};

PipeWriter::PipeWriter(async::Executor executor, fs::Descriptor our_end)
    : state_(std::make_unique<State>(std::move(executor))) {
  // The stream takes a number of its own, so that the two owners never close one number twice.
  const int own = ::fcntl(our_end.get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) fs::raise_system_error(errno);
  our_end = fs::Descriptor();
  state_->stream.assign(own);
}

PipeWriter::~PipeWriter() { close(); }

async::Awaitable<bool> PipeWriter::write_all(std::string_view bytes) {
  async::throw_if_cancelled();
  if (!state_->stream.is_open()) co_return false;
  auto [error, written] = co_await asio::async_write(state_->stream, asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (!error) co_return true;
  if (error == asio::error::operation_aborted) async::throw_if_cancelled();
  close();
  co_return false;
}

void PipeWriter::close() noexcept {
  boost::system::error_code ignored;
  state_->stream.close(ignored);
}

bool PipeWriter::is_open() const { return state_->stream.is_open(); }

bool write_whole(int fd, std::string_view bytes) noexcept {
  for (;;) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    return written == static_cast<ssize_t>(bytes.size());
  }
}

}  // namespace halvane::process
