// The POSIX forms of the pipe writer's system steps: the child's input pipe, a fifo opened without waiting for
// its reader, and a write that must be taken whole.
#include "halvane/process/pipe_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "halvane/fs/files.h"

namespace halvane::process {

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

bool write_whole(int fd, std::string_view bytes) noexcept {
  for (;;) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    return written == static_cast<ssize_t>(bytes.size());
  }
}

}  // namespace halvane::process
