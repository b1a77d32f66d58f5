// The Windows forms of the pipe writer's system steps. The child's input pipe is a named pipe whose end we write
// is opened for overlapped I/O, as the loop needs; Windows has no fifos, so there is none to open.
#include "halvane/process/pipe_writer.h"

#include "halvane/process/handles_windows.h"

namespace halvane::process {

FifoOpening open_fifo_for_writing(const std::string&) {
  FifoOpening none;
  return none;
}

InputPipe make_input_pipe() {
  detail::NativePipe pipe = detail::make_native_pipe(false);
  InputPipe input;
  input.child_end = detail::descriptor_of(std::move(pipe.theirs), true);
  input.our_end = detail::descriptor_of(std::move(pipe.ours), false);
  return input;
}

bool write_whole(int fd, std::string_view bytes) noexcept {
  const HANDLE handle = detail::handle_of(fd);
  DWORD written = 0;
  return handle != nullptr && ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

}  // namespace halvane::process
