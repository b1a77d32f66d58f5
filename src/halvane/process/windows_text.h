// Text as Windows takes it from a program: the wide (UTF-16) text of its calls, and the one command line into which
// a child's arguments are put. A unit of its own, so that code which only converts names and arguments (the
// Windows platform layer) needs nothing else of the process layer. Pure: any thread, never blocks, never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane::process {

// How Windows takes a program's arguments: one command line that its C runtime splits back into exactly `argv`.
// Built on every system: it is plain text work.
std::wstring windows_command_line(const std::vector<std::wstring>& argv);

#if defined(_WIN32)
// UTF-8 to the system's wide text and back, for the system's calls; malformed input is replaced, never refused.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

}  // namespace halvane::process
