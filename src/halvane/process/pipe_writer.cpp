/*
 * Sends bytes down a pipe through an asio stream that takes over the descriptor; a failed write
 * closes it, and later writes return false at once.
 */
#include "halvane/process/pipe_writer.h"

#include <boost/asio/write.hpp>

#include "halvane/async/async.h"
#include "halvane/process/stream.h"

namespace halvane::process {

namespace asio = boost::asio;

struct PipeWriter::State {
  explicit State(detail::Stream opened) : stream(std::move(opened)) {}
  detail::Stream stream;
};

PipeWriter::PipeWriter(async::Executor executor, fs::Descriptor our_end) {
  boost::system::error_code error;
  detail::Stream stream = detail::own_stream(executor, std::move(our_end), error);
  if (error) fs::raise_system_error(error.default_error_condition().value());
  state_ = std::make_unique<State>(std::move(stream));
}

PipeWriter::~PipeWriter() { close(); }

async::Awaitable<bool> PipeWriter::write_all(std::string_view bytes) {
  async::throw_if_cancelled();
  if (!state_->stream.is_open()) co_return false;
  // The buffer only points at the caller's bytes, so they must stay alive and unchanged until this
  // resumes.
  auto [error, written] =
      co_await asio::async_write(state_->stream, asio::buffer(bytes.data(), bytes.size()), async::as_tuple_awaitable);
  if (!error) co_return true;
  // If this throws, close() is skipped: the stream stays open, perhaps with part of the bytes
  // already sent.
  async::throw_if_cancelled(error);
  close();
  co_return false;
}

void PipeWriter::close() noexcept {
  boost::system::error_code ignored;
  state_->stream.close(ignored);
}

bool PipeWriter::is_open() const { return state_->stream.is_open(); }

}  // namespace halvane::process
