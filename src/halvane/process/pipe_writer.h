// Writing into a child's standard input, or into a fifo a program reads, from the event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"

namespace halvane::process {

// A pipe for a child's standard input: `child_end` goes to the child (Redirect::from) and is closed by us once
// it has started; `our_end` is written by a PipeWriter. Both close on exec. Raises fs::SystemError.
struct InputPipe {
  fs::Descriptor child_end;
  fs::Descriptor our_end;
};
InputPipe make_input_pipe();

// Opens the fifo at `path` for writing without blocking. Not valid when it could not be opened; `no_reader_yet`
// then says whether that was only because no program has opened it for reading yet (worth trying again).
struct FifoOpening {
  fs::Descriptor fd;
  bool no_reader_yet = false;
};
FifoOpening open_fifo_for_writing(const std::string& path);

// Our end of a pipe, written on the event loop. A write waits while the pipe is full, so the writer never runs
// ahead of the reader by more than the pipe holds.
class PipeWriter {
 public:
  PipeWriter(async::Executor executor, fs::Descriptor our_end);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of `bytes`: true once the pipe has taken them, false when the reader has gone or the write
  // failed otherwise (the writer is then closed). Cancelled only by the task's cancellation.
  async::Awaitable<bool> write_all(std::string_view bytes);
  // Closes our end, so that the reader sees the end of its input; any number of times.
  void close() noexcept;
  bool is_open() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Writes the whole of `bytes` in one write into a descriptor that must take them at once (a command's few
// bytes into a fifo): true when all were taken. Never waits.
bool write_whole(int fd, std::string_view bytes) noexcept;

}  // namespace halvane::process
