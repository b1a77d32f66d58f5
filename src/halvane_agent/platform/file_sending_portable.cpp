#include "halvane_agent/platform/file_sending.h"

namespace halvane_agent::platform {

// No call sends a file down a socket here: the caller copies it.
std::unique_ptr<FileSender> FileSender::of(const halvane::fs::FileReader&) { return nullptr; }

}  // namespace halvane_agent::platform
