// The hub's own process on Windows: its standard streams, its environment, its own program's path and a line typed
// at the console with echo off. Holding and releasing the stop events is the console's business and lives with the
// platform's other seams (windows_native.cpp). Windows has no file-creation mask, no open-files limit that sockets
// count against and no allocator to shape: those steps do nothing here.
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <string>

#include "halvane/json/json.h"
#include "halvane/process/process.h"
#include "halvane/process/windows_text.h"
#include "halvane_agent/platform/this_process.h"

namespace halvane_agent::platform {
namespace {

// The console's input whose echo is off while a line is read; a stop meanwhile turns it back on before the
// process ends as it would have.
HANDLE g_unechoed_input = nullptr;
DWORD g_echoed_mode = 0;

BOOL WINAPI restore_echo(DWORD) {
  if (g_unechoed_input != nullptr) ::SetConsoleMode(g_unechoed_input, g_echoed_mode);
  return FALSE;
}

}  // namespace

void prepare_standard_streams() {
  constexpr DWORD STANDARD[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) < 0) {
      const int device = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
      if (device >= 0 && device != fd) {
        ::_dup2(device, fd);
        ::_close(device);
      }
      const intptr_t handle = ::_get_osfhandle(fd);
      if (handle >= 0) ::SetStdHandle(STANDARD[fd], reinterpret_cast<HANDLE>(handle));
    }
    // Bytes as they are: a line feed written stays one byte, as the log's readers expect.
    ::_setmode(fd, _O_BINARY);
  }
}

void make_new_files_owner_only() {
  // Nothing: a file made here takes the state folder's access list, which prepare_state_dir keeps private.
}

void raise_open_files_limit() {
  // Nothing: sockets are not C runtime descriptors here, and the system sets them no per-process limit.
}

void tune_allocator() {}

bool return_freed_memory() {
  // Only what the JSON readers keep between reads can be given up here; the system's heap keeps its own pages.
  halvane::json::release_spare_memory();
  return false;
}

std::vector<std::string> command_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Only when memory runs out: the runtime's reading then, rather than no command at all.
  if (words == nullptr) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(halvane::process::narrow(words[i]));
  ::LocalFree(words);
  return arguments;
}

std::map<std::string, std::string> environment_variables() {
  std::map<std::string, std::string> variables;
  for (const std::string& entry : halvane::process::environment_entries()) {
    // A name may begin with "=" (the current folder of each drive); such entries are the system's own.
    const std::size_t equals = entry.find('=', 1);
    if (entry.empty() || entry.front() == '=' || equals == std::string::npos) continue;
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

std::filesystem::path executable_path(std::error_code& error) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      error.assign(static_cast<int>(::GetLastError()), std::system_category());
      return {};
    }
    if (length < path.size()) {
      path.resize(length);
      error.clear();
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::optional<std::string> read_unechoed_line(std::string_view prompt) {
  const HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return std::nullopt;
  const HANDLE output = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  const auto write = [output](std::wstring_view text) {
    DWORD written = 0;
    if (output != INVALID_HANDLE_VALUE)
      ::WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  };
  write(halvane::process::wide(prompt));
  DWORD mode = 0;
  const bool unechoed = ::GetConsoleMode(input, &mode) != 0;
  if (unechoed) {
    g_unechoed_input = input;
    g_echoed_mode = mode;
    ::SetConsoleCtrlHandler(restore_echo, TRUE);
    ::SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  }
  std::wstring line;
  wchar_t buffer[256];
  DWORD got = 0;
  while (line.find(L'\n') == std::wstring::npos && ::ReadConsoleW(input, buffer, 256, &got, nullptr) && got > 0) {
    line.append(buffer, got);
  }
  if (unechoed) {
    ::SetConsoleMode(input, mode);
    ::SetConsoleCtrlHandler(restore_echo, FALSE);
    g_unechoed_input = nullptr;
    write(L"\r\n");
  }
  if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  ::CloseHandle(input);
  line = line.substr(0, line.find_first_of(L"\r\n"));
  return halvane::process::narrow(line);
}

}  // namespace halvane_agent::platform
