// A thread's name as the system's tools show it (top, a debugger, the Windows task list): the workers, the lookups'
// thread and the servers' threads name themselves, so that a busy or stuck thread says whose it is.
#pragma once

namespace halvane::threads {

// Names the calling thread as the system's tools show it (cut to what the system holds); a refusal is ignored.
void name_this_thread(const char* name) noexcept;

}  // namespace halvane::threads
