// The steps the hub takes on its own process: holding stop signals back while it starts, its standard streams
// and file-creation mask, and a line typed at the terminal with echo off. Each system's layer supplies them,
// so no other part of the hub touches signals, the terminal or process-wide settings.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvane_agent::platform {

// Holds the stop signals back from the very start of the process, so that one arriving before the event loop
// listens is kept and delivered once on_stop is in place, as a clean stop, instead of ending the process. Call
// first thing in main, before any thread starts: threads started while they are held keep them held, so a stop
// reaches the thread that listens.
void hold_stop_signals();

// Lets held stop signals through again in this thread, for a command that keeps the system's default handling
// (a held one then acts at once).
void release_stop_signals();

// Puts the null device where standard input, output or error is missing, so that no file opened later takes
// their numbers, and makes writing to a pipe with no reader fail instead of ending the process.
void prepare_standard_streams();

// Nothing this process creates from now on is open to group or others.
void make_new_files_owner_only();

// Raises this process's soft limit on open files as far as its hard limit allows: a sweep for speakers holds up
// to 128 sockets and a moment with several silent speakers runs several sweeps at once, and running out must not
// turn into a failed sweep. A limit that cannot be raised stays as it was.
void raise_open_files_limit();

// Shapes the allocator for a small process that must stay small. Large blocks (a plan's text and its readings,
// the stored form, the canonical texts of its signature check) are made seldom and freed soon: each gets pages of
// its own that go back to the system when it is freed. Left to itself the allocator raises that threshold after
// the first such block is freed, and its pages then stay with the worker thread that freed them for as long as
// the hub runs. And the hub's threads share two heaps rather than one each: its threads seldom allocate at the
// same time, and every heap keeps pages of its own. Call before any thread starts.
// An allocator with a heap per thread that gives memory back on its own (mimalloc, jemalloc), linked in place of
// the system's, kept the hub about 9 MB larger with a busy home's plan held, and still 0.6 to 2.4 MB larger when
// set to give freed pages back at once and to keep one or two heaps; taking a plan of 7 MB it peaked 1 to 33 MB
// higher. With a dozen threads in a process this small, each thread's own pages cost more than the shared heaps'
// locks, which the event loop seldom meets now that it hands the large frees and the hand-back to workers.
void tune_allocator();

// Hands the pages of freed memory back to the system, with the buffers the JSON readers keep between reads
// (json::release_spare_memory). The allocator gives back only what lies at the top of each thread's heap; a held
// plan read again (every minute) leaves megabytes freed in the middle, resident until the next reading reuses
// them. Takes a few milliseconds on a hub's heap: call from a worker, not the event loop. Answers whether any
// pages went back.
bool return_freed_memory();

// The command's arguments after the program's name, in UTF-8. On Windows they are read from the system's own wide
// command line: the C runtime's `argv` holds them in the ANSI code page, which cannot spell every name.
std::vector<std::string> command_arguments(int argc, char** argv);

// This process's environment variables by name (an entry without "=" is left out).
std::map<std::string, std::string> environment_variables();

// The path of this program's own file, links resolved; empty with `error` set when the system cannot tell.
std::filesystem::path executable_path(std::error_code& error);

// Shows `prompt` on the controlling terminal and reads one line typed there with echo off; a stop signal
// meanwhile turns echo back on before it ends the process as it would have. When the terminal's settings cannot
// be read, the line is read with echo as it is. Null when the process has no terminal.
std::optional<std::string> read_unechoed_line(std::string_view prompt);

}  // namespace halvane_agent::platform
