// A thread's name on Windows: its description, which the system's tools show. The UTF-8 name is widened by the
// standard library's own conversion, so that this folder needs nothing of the process layer's.
#include "halvane/threads/naming.h"

#include <windows.h>

#include <filesystem>
#include <string_view>

namespace halvane::threads {

void name_this_thread(const char* name) noexcept {
  // Looked up rather than linked: a system without it still starts the hub.
  using SetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetThreadDescriptionCall>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  try {
    const std::u8string_view utf8(reinterpret_cast<const char8_t*>(name));
    set_description(::GetCurrentThread(), std::filesystem::path(utf8).wstring().c_str());
  } catch (...) {
  }
}

}  // namespace halvane::threads
