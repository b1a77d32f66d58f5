#include "halvane_agent/platform/file_sending.h"

namespace halvane_agent::platform {

// No call sends a file down a socket here: the caller copies it.
std::unique_ptr<FileSender> FileSender::of(const halvane::fs::FileReader&) { return nullptr; }

// Windows raises no signal at a send to a peer that has gone.
void FileSender::hold_back_pipe_signal() noexcept {}

}  // namespace halvane_agent::platform
