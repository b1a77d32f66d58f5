#include "halvane/process/shared_library.h"

#include <windows.h>

#include <utility>

#include "halvane/process/handles_windows.h"

namespace halvane::process {

namespace {

// The system's own words for a Windows error, without the line end it puts after them.
std::string system_words(DWORD error) {
  wchar_t* words = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  std::wstring text(words != nullptr ? words : L"", length);
  if (words != nullptr) ::LocalFree(words);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(error);
  return detail::narrow(text);
}

}  // namespace

std::string shared_library_file(std::string_view base, int major) {
  return std::string(base) + "-" + std::to_string(major) + ".dll";
}

SharedLibrary::SharedLibrary(std::string name) : name_(std::move(name)) {
  // The program's own folder and the system's, never the working folder, where anyone might have put a library
  // of that name.
  handle_ = ::LoadLibraryExW(detail::wide(name_).c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle_ == nullptr) failure_ = name_ + ": " + system_words(::GetLastError());
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr && !kept_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* symbol) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

}  // namespace halvane::process
