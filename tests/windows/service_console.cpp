// Runs a program as the Windows service wrapper runs the hub: in a console of this program's own that the program
// shares, with this program's standard handles, and stopped the way the wrapper stops it, with Ctrl+C sent to
// that console through GenerateConsoleCtrlEvent. Under wine, an interrupt (SIGINT) of this process is what asks
// for the stop. Exits with the program's exit status.
//
//   service_console.exe <program> [argument...]
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "halvane/process/windows_text.h"

namespace {

volatile LONG g_stop_sent = 0;

// The console's Ctrl+C reaches this program too: only the first event is passed on, and none ends this program.
BOOL WINAPI on_console_event(DWORD) {
  if (::InterlockedExchange(&g_stop_sent, 1) == 0 && !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    std::fprintf(stderr, "service_console: GenerateConsoleCtrlEvent failed (Windows error %lu)\n", ::GetLastError());
  }
  return TRUE;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr || count < 2) {
    std::fprintf(stderr, "usage: service_console.exe <program> [argument...]\n");
    return 2;
  }
  const std::vector<std::wstring> argv(words + 1, words + count);
  ::LocalFree(words);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  // A console of its own, as the wrapper's: the Ctrl+C sent to it reaches the program and nothing else.
  ::FreeConsole();
  if (!::AllocConsole()) {
    std::fprintf(stderr, "service_console: no console (Windows error %lu)\n", ::GetLastError());
    return 2;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);

  std::wstring line = halvane::process::windows_command_line(argv);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    std::fprintf(stderr, "service_console: cannot start the program (Windows error %lu)\n", ::GetLastError());
    return 2;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
