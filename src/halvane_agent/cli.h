// The halvane-hub command: prepares the process (descriptors, output, file-creation mask), parses the command
// line, reads the settings, configures logging and hands the work to one sub-command, whose answer is the
// exit status. It also owns what the sub-commands share: the sentences more than one of them prints, the two
// line layouts, and the writers of standard output and standard error.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace halvane_agent::cli {

// How recent the last contact with the server must be for `status` to call the hub online.
inline constexpr std::chrono::seconds ONLINE_WITHIN{300};

// Process-wide preparation, before anything else runs: a standard descriptor (0, 1, 2) that the process was
// started without is opened on /dev/null, so that no file opened later takes its number and receives output
// meant for it; SIGPIPE is ignored, so that a closed reader ends a write, not the process. Every child the hub
// starts must get SIGPIPE back at its default.
void prepare_process();

// The command, given the arguments without the program's name. Answers the exit status: 0 when the work was
// done, 1 when it was refused or failed, 2 for a usage error. Failures that no sub-command handles go out as
// exceptions (see failure_report).
int main(const std::vector<std::string>& args);

// The line that reports a failure no sub-command handled, with its line feed.
std::string failure_report(const std::exception& error);
std::string failure_report_unknown();

// Writers of standard output and standard error. Text is written as UTF-8 whatever it holds: bytes that are
// not UTF-8 come out as "\udcXX" and an encoded surrogate as "\udXXX", so no text can make a write fail; a
// write to a closed or broken stream is dropped. Each call is one or more whole write(2) calls, unbuffered.
void write_out(std::string_view text);
void write_err(std::string_view text);
// The form the writers put text in.
std::string printable(std::string_view text);

// The sentences of the sub-commands (without their line feeds).
namespace messages {
inline constexpr std::string_view NOT_ENROLLED =
    "This hub is not enrolled. Make a code on This home's hub in the app, then run `halvane-hub enrol`.";
inline constexpr std::string_view CLAIMING =
    "This hub is not enrolled: asking the server for a claim code. To type a code instead, run "
    "`halvane-hub enrol`.";
inline constexpr std::string_view NO_CODE = "No code was given. Make one on This home's hub in the app.";
inline constexpr std::string_view CODE_PROMPT = "Code: ";
inline constexpr std::string_view FORGOTTEN_ID =
    "Forgotten: this machine's hub id is gone; claimed again, it is a new hub.";
inline constexpr std::string_view FORGOTTEN =
    "Forgotten: this machine no longer holds the hub's token. Remove the hub on This home's hub in the app as "
    "well, and stop the service if it is running.";
inline constexpr std::string_view NOTHING_TO_FORGET = "This hub holds no credential; nothing to forget.";

std::string enrolled(std::string_view home_name, std::string_view prefix);
std::string already_enrolled(std::string_view home_name, std::string_view prefix);
std::string not_enrolled(std::string_view error);
std::string rotated(std::string_view prefix);
std::string not_rotated_unreachable(std::string_view error);
std::string not_rotated(std::string_view error);
}  // namespace messages

// "Label:" padded with spaces to 17 characters (a longer one is not cut), then the value.
std::string status_line(std::string_view label, std::string_view value);
// "Label: value".
std::string capability_line(std::string_view label, std::string_view value);

}  // namespace halvane_agent::cli
