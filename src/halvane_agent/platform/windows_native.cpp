// The real seams of the Windows platform: kernel32, the registry, the C runtime's byte lock, the commands it runs
// (started by the process layer), the console's stop events (held from the start of the process, as
// this_process.h has it) and the state folder's access list. Built for Windows only.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <io.h>
#include <sys/locking.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/windows/object_handle.hpp>

#include "halvane/error_types.h"
#include "halvane/fs/descriptor.h"
#include "halvane/fs/system_error.h"
#include "halvane/process/process.h"
#include "halvane/process/windows_text.h"
#include "halvane/text/text.h"
#include "halvane/time/span.h"
#include "halvane_agent/platform/this_process.h"
#include "halvane_agent/platform/windows.h"

namespace halvane_agent::platform {
namespace {

// Read right after the kernel32 call that set it, on the same thread, before that thread makes another.
thread_local std::uint32_t t_last_error = 0;

template <class Result>
Result saving_last_error(Result result) {
  t_last_error = ::GetLastError();
  return result;
}

using halvane::process::narrow;
using halvane::process::wide;

[[noreturn]] void raise_windows_error(const std::string& what, DWORD error) {
  throw halvane::OSError(what + " (Windows error " + std::to_string(error) + ")");
}

using halvane::fs::Handle;

std::shared_ptr<const Kernel32> real_kernel32() {
  static const auto table = std::make_shared<const Kernel32>(Kernel32{
      [](std::uint32_t flags) {
        return saving_last_error(static_cast<std::uint32_t>(::SetThreadExecutionState(flags)));
      },
      [] { return static_cast<std::uint64_t>(::GetTickCount64()); },
      [](MemoryStatusEx& status) {
        return saving_last_error(::GlobalMemoryStatusEx(reinterpret_cast<MEMORYSTATUSEX*>(&status))) != 0;
      },
  });
  return table;
}
static_assert(sizeof(MEMORYSTATUSEX) == sizeof(MemoryStatusEx));

RegistryValue real_read_registry(std::string_view key, std::string_view value) {
  HKEY opened = nullptr;
  LONG status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, KEY_READ, &opened);
  if (status != ERROR_SUCCESS) raise_windows_error("cannot open HKEY_LOCAL_MACHINE\\" + std::string(key), status);
  DWORD type = 0;
  BYTE data[8] = {};
  DWORD size = sizeof data;
  status = ::RegQueryValueExW(opened, wide(value).c_str(), nullptr, &type, data, &size);
  ::RegCloseKey(opened);
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
    raise_windows_error("cannot read " + std::string(value), status);
  }
  RegistryValue answer{type, std::nullopt};
  if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, data, sizeof number);
    answer.number = number;
  }
  return answer;
}

void real_lock_first_byte(int descriptor) {
  if (::_lseek(descriptor, 0, SEEK_SET) == -1) throw halvane::OSError(std::strerror(errno));
  if (::_locking(descriptor, _LK_NBLCK, 1) != 0) throw halvane::OSError(std::strerror(errno));
}

std::optional<WindowsCommandRun> real_run_fixed(const std::vector<std::string>& argv,
                                                halvane::time::Span limit) {
  std::optional<halvane::process::RunOutput> run;
  try {
    // The program is named by its full path, so nothing is searched for.
    run = halvane::process::run_reading_output(
        {.program = std::filesystem::path(wide(argv.at(0))), .arguments = {argv.begin() + 1, argv.end()}}, limit);
  } catch (const halvane::fs::SystemError&) {  // not started: no answer, as for one that did not end in time
    return std::nullopt;
  }
  if (!run || !run->ending.exit_status) return std::nullopt;
  return WindowsCommandRun{static_cast<std::uint32_t>(*run->ending.exit_status),
                           halvane::text::decode_replace(run->output)};
}

std::string real_system_directory() {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return "C:\\Windows\\system32";
  return narrow(std::wstring_view(folder, length));
}

std::optional<std::string> real_environment(const std::string& name) {
  const std::wstring key = wide(name);
  const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
  value.resize(length);
  return narrow(value);
}

// ---- Stop signals ---------------------------------------------------------------------------------------------
// Held from the very start of the process (hold_stop_signals): Ctrl+C and Ctrl+Break reach the hub as the C
// runtime's SIGINT and SIGBREAK, and a console handler of ours takes the console's closing and the system's
// shutting down, for which the C runtime has no signal. Each counts as one stop. Until the loop's handler is in
// place a stop is kept, and delivered once it is; after release_stop_signals a command that takes no stops ends as
// the system would have ended it. Both handlers run on threads the system starts for them.
std::mutex g_stop_mutex;
std::function<void()> g_on_signal;
int g_held_stops = 0;
bool g_stops_released = false;
bool g_console_handler_added = false;

// The exit status Windows gives a console program that Ctrl+C ended.
constexpr UINT CTRL_C_EXIT_STATUS = 0xC000013A;
// How long the system lets a closing console's programs run on: the stop is given this long to finish.
constexpr DWORD CLOSE_GRACE_MS = 4500;

// One stop: handed on, or kept until there is a handler; false once stops are released.
bool deliver_stop() {
  std::function<void()> call;
  {
    std::lock_guard guard(g_stop_mutex);
    if (g_stops_released) return false;
    if (!g_on_signal) {
      ++g_held_stops;
      return true;
    }
    call = g_on_signal;
  }
  call();
  return true;
}

// The C runtime resets a signal's handler to the default before calling it, so the handler first puts itself back:
// a second Ctrl+C must reach the hub too, not end it.
extern "C" void on_console_signal(int number) {
  std::signal(number, on_console_signal);
  deliver_stop();
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT) return TRUE;  // a user signing off is not the service's end
  if (event != CTRL_CLOSE_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;  // the C runtime's signals
  if (!deliver_stop()) return FALSE;
  // Returning from a close or a shutdown ends the process at once; waiting here gives the stop its time, and the
  // process ends sooner when the stop is done.
  ::Sleep(CLOSE_GRACE_MS);
  return TRUE;
}

void handle_stop_events() {
  for (int number : {SIGINT, SIGBREAK}) {
    if (std::signal(number, on_console_signal) == SIG_ERR) {
      throw halvane::OSError("cannot handle signal " + std::to_string(number) + ": " + std::strerror(errno));
    }
  }
  std::lock_guard guard(g_stop_mutex);
  // Added after the C runtime's own console handler, so called before it: Ctrl+C and Ctrl+Break pass on to it.
  if (!g_console_handler_added && !::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    raise_windows_error("cannot handle the console's stop events", ::GetLastError());
  }
  g_console_handler_added = true;
}

void real_install_stop_signals(std::function<void()> on_signal) {
  int held = 0;
  {
    std::lock_guard guard(g_stop_mutex);
    g_on_signal = on_signal;
    g_stops_released = false;
    held = std::exchange(g_held_stops, 0);
  }
  handle_stop_events();
  for (; held > 0; --held) on_signal();
}

// ---- The state folder's access list ----------------------------------------------------------------------------
struct LocalMemory {
  void* memory = nullptr;
  ~LocalMemory() {
    if (memory != nullptr) ::LocalFree(memory);
  }
};

// This process's account, as a security identifier's text and bytes.
std::vector<BYTE> process_account() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    raise_windows_error("cannot read this process's account", ::GetLastError());
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    raise_windows_error("cannot read this process's account", ::GetLastError());
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> copy(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

StateFolder real_make_state_folder(const std::filesystem::path& folder) {
  auto account = process_account();
  LocalMemory account_text;
  if (!::ConvertSidToStringSidW(account.data(), reinterpret_cast<LPWSTR*>(&account_text.memory))) {
    raise_windows_error("cannot write this process's account", ::GetLastError());
  }
  // Protected (not inheriting ProgramData's list, which lets every user read): SYSTEM, Administrators and this
  // service's account, each with full control over the folder and everything made in it.
  const std::wstring list = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" +
                            std::wstring(static_cast<const wchar_t*>(account_text.memory)) + L")";
  LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1, &descriptor.memory,
                                                              nullptr)) {
    raise_windows_error("cannot build the state folder's access list", ::GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.memory, FALSE};
  if (::CreateDirectoryW(folder.c_str(), &attributes)) return StateFolder::created;
  DWORD error = ::GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    // A configured folder whose parents are missing: they are made as any folder is, the state folder as above.
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::CreateDirectoryW(folder.c_str(), &attributes)) return StateFolder::created;
    error = ::GetLastError();
  }
  if (error != ERROR_ALREADY_EXISTS) raise_windows_error("cannot make " + narrow(folder.native()), error);

  PACL dacl = nullptr;
  LocalMemory existing;
  const DWORD read = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &dacl, nullptr, &existing.memory);
  if (read != ERROR_SUCCESS) raise_windows_error("cannot read the access list of " + narrow(folder.native()), read);
  if (dacl == nullptr) return StateFolder::open_wider;  // no list at all: open to everyone
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(dacl, index, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        ::IsWellKnownSid(sid, WinCreatorOwnerSid) || ::EqualSid(sid, account.data())) {
      continue;
    }
    return StateFolder::open_wider;
  }
  return StateFolder::private_;
}

SystemFacts real_system_facts() {
  SystemFacts facts;
  facts.system = "Windows";
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto get_version = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version != nullptr && get_version(&version) == 0) {
      if (version.dwMajorVersion == 10) {
        facts.release = version.dwBuildNumber >= 22000 ? "11" : "10";
      } else if (version.dwMajorVersion == 6) {
        static constexpr const char* NAMES[] = {"Vista", "7", "8", "8.1"};
        if (version.dwMinorVersion < 4) facts.release = NAMES[version.dwMinorVersion];
      }
    }
  }
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      facts.machine = "AMD64";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      facts.machine = "ARM64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      facts.machine = "x86";
      break;
    default:
      break;
  }
  return facts;
}

}  // namespace

void hold_stop_signals() {
  try {
    handle_stop_events();
  } catch (const halvane::OSError&) {
    // Without them a stop ends the process at once, as it would have anyway.
  }
}

void release_stop_signals() {
  bool held = false;
  {
    std::lock_guard guard(g_stop_mutex);
    g_stops_released = true;
    held = g_held_stops > 0;
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGBREAK, SIG_DFL);
  if (held) ::ExitProcess(CTRL_C_EXIT_STATUS);
}

namespace {

// Waits on a manual-reset waitable timer, armed at each wait's end with an absolute due time, which follows the
// system's time as it is set; watched on the loop through a handle of its own for that wait only, so that the
// timer is bound to no loop between waits.
class SystemTimeWatch final : public StepWatch {
 public:
  explicit SystemTimeWatch(Handle timer) : timer_(std::move(timer)) {}

  halvane::async::Awaitable<void> wait(double seconds, halvane::async::Sleep sleep) override {
    const halvane::async::Executor executor = co_await boost::asio::this_coro::executor;
    HANDLE watched_handle = nullptr;
    if (!arm(seconds) || ::DuplicateHandle(::GetCurrentProcess(), timer_.get(), ::GetCurrentProcess(), &watched_handle,
                                           0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
      // The monotonic timer alone, as on a system with no such timer.
      co_await sleep(seconds);
      co_return;
    }
    boost::asio::windows::object_handle watched(executor, watched_handle);
    // The signal outlives this wait in the handler, which a cancelled wait still has called.
    auto due = std::make_shared<halvane::async::Event>();
    watched.async_wait([due](const boost::system::error_code& error) {
      if (!error) due->set();
    });
    struct Unwatch {
      boost::asio::windows::object_handle& watched;
      ~Unwatch() {
        boost::system::error_code ignored;
        watched.close(ignored);
      }
    } const unwatch{watched};
    co_await due->wait_for(seconds, std::move(sleep));
  }

 private:
  // Due `seconds` from now on the system's time, in its 100 ns units since 1601 (a positive due time is absolute);
  // arming it again also takes back a signal left from the wait before.
  bool arm(double seconds) const {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER from{};
    from.LowPart = now.dwLowDateTime;
    from.HighPart = now.dwHighDateTime;
    LARGE_INTEGER due{};
    due.QuadPart = static_cast<LONGLONG>(from.QuadPart) + static_cast<LONGLONG>(std::ceil(seconds * 1e7));
    return ::SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE) != 0;
  }

  Handle timer_;
};

std::unique_ptr<StepWatch> real_step_watch() {
  Handle timer(::CreateWaitableTimerW(nullptr, TRUE, nullptr));
  if (!timer.valid()) raise_windows_error("cannot make a waitable timer", ::GetLastError());
  return std::make_unique<SystemTimeWatch>(std::move(timer));
}

}  // namespace

WindowsSystem WindowsSystem::native() {
  WindowsSystem system;
  system.kernel32 = real_kernel32;
  system.last_error = [] { return t_last_error; };
  system.read_registry = real_read_registry;
  system.lock_first_byte = real_lock_first_byte;
  system.run = real_run_fixed;
  system.system_directory = real_system_directory;
  system.environment = real_environment;
  system.wall_clock_s = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The tick count goes on while the machine sleeps, as the same-boot rule needs.
  system.monotonic_s = [] { return static_cast<double>(::GetTickCount64()) / 1000.0; };
  system.install_stop_signals = real_install_stop_signals;
  system.make_state_folder = real_make_state_folder;
  system.system_facts = real_system_facts;
  system.step_watch = real_step_watch;
  return system;
}

}  // namespace halvane_agent::platform
