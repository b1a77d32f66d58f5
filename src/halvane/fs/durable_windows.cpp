// The Windows forms of the durable write's system steps: files made through CreateFileW so that their writes go
// through to the disk and another writer may still remove them, renames that write through (files.cpp), and a
// system-wide mutex in place of a directory's flock. The build picks this file for Windows; the guard keeps it
// empty elsewhere.
#if defined(_WIN32)

#include <windows.h>

#include <sddl.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "halvane/fs/durable.h"
#include "halvane/fs/native.h"
#include "halvane/random.h"

namespace halvane::fs {

using native::adopted;

namespace {

HANDLE handle_of(const Descriptor& file) { return reinterpret_cast<HANDLE>(::_get_osfhandle(file.get())); }

// The volume and file index of what stands at `path` itself (a link is not followed), or of an open file.
bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
  return handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &information) != 0;
}

HANDLE open_for_attributes(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool is_directory_here(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

std::wstring hex(unsigned long long number) {
  wchar_t text[17];
  std::swprintf(text, 17, L"%llx", number);
  return text;
}

// Who may take a directory's lock: those the state folder is open to (the system, the administrators and the
// service's account), and the account that made the lock, should the hub run under another.
constexpr const wchar_t* LOCK_ACCESS = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;LS)(A;;GA;;;OW)";

}  // namespace

void sync_directory(const std::filesystem::path&) {}

Descriptor create_exclusive(const std::filesystem::path& path) {
  // CREATE_NEW fails on anything standing at the name; with the reparse point flag a link there counts as
  // standing whether or not it leads anywhere.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) raise_windows_error(::GetLastError(), path);
  return adopted(handle, _O_WRONLY | _O_BINARY, path);
}

bool remove_if_exists(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str()) != 0) return true;
  const DWORD failure = ::GetLastError();
  if (errno_of_windows_error(failure) == ENOENT) return false;
  // Windows refuses a directory as it refuses a file it may not remove; it is named as elsewhere.
  if (failure == ERROR_ACCESS_DENIED && is_directory_here(path)) raise_system_error(EISDIR, path);
  raise_windows_error(failure, path);
}

void make_directories(const std::filesystem::path& directory, mode_t) {
  std::wstring text = directory.native();
  while (text.size() > 1 && (text.back() == L'/' || text.back() == L'\\') && text[text.size() - 2] != L':') {
    text.pop_back();
  }
  const std::filesystem::path path(text);
  if (::CreateDirectoryW(path.c_str(), nullptr) != 0) return;
  DWORD failure = ::GetLastError();
  if (failure == ERROR_PATH_NOT_FOUND) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      make_directories(parent, 0777);
      if (::CreateDirectoryW(path.c_str(), nullptr) != 0) return;
      failure = ::GetLastError();
    }
  }
  if (is_directory_here(path)) return;
  raise_windows_error(failure, path);
}

DirectoryLock::DirectoryLock(const std::filesystem::path& directory) {
  BY_HANDLE_FILE_INFORMATION information{};
  {
    const Handle opened(::CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (opened.get() == INVALID_HANDLE_VALUE) raise_windows_error(::GetLastError(), directory);
    if (!identity_of(opened.get(), information)) raise_windows_error(::GetLastError(), directory);
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) raise_system_error(ENOTDIR, directory);
  }
  const std::wstring name =
      L"Global\\halvane-directory-" + hex(information.dwVolumeSerialNumber) + L"-" +
      hex((static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow);
  PSECURITY_DESCRIPTOR access = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(LOCK_ACCESS, SDDL_REVISION_1, &access, nullptr) == 0) {
    raise_windows_error(::GetLastError(), directory);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, access, FALSE};
  mutex_.reset(::CreateMutexW(&attributes, FALSE, name.c_str()));
  const DWORD failure = ::GetLastError();
  ::LocalFree(access);
  if (!mutex_.valid()) raise_windows_error(failure, directory);
  // An abandoned mutex is one whose holder ended without releasing it: the lock passes on, as an flock does.
  const DWORD waited = ::WaitForSingleObject(mutex_.get(), INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) raise_windows_error(::GetLastError(), directory);
}

DirectoryLock::~DirectoryLock() { ::ReleaseMutex(mutex_.get()); }

namespace native {

Descriptor open_small_file(const std::filesystem::path& path) {
  // Opened with backup semantics so that a directory opens too and is refused by its type, as elsewhere.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD failure = ::GetLastError();
    if (errno_of_windows_error(failure) == ENOENT) return Descriptor();
    raise_windows_error(failure, path);
  }
  Descriptor opened = adopted(handle, _O_RDONLY | _O_BINARY, path);
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(handle) != FILE_TYPE_DISK) throw NotRegularFileError(path);
  if (!identity_of(handle, information)) raise_windows_error(::GetLastError(), path);
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) raise_system_error(EISDIR, path);
  return opened;
}

void settle_rename(const std::filesystem::path& target) {
  // The write-through flag alone does not make a rename within one volume durable: the renamed file is flushed.
  const Handle file(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) raise_windows_error(::GetLastError(), target);
  if (::FlushFileBuffers(file.get()) == 0) raise_windows_error(::GetLastError(), target);
}

void rewind(const Descriptor& file, const std::filesystem::path& path) {
  if (::_lseeki64(file.get(), 0, SEEK_SET) != 0) raise_system_error(errno, path);
}

void resize(const Descriptor& file, std::size_t size, const std::filesystem::path& path) {
  const errno_t failure = ::_chsize_s(file.get(), static_cast<long long>(size));
  if (failure != 0) raise_system_error(failure, path);
}

bool names_file(const Descriptor& file, const std::filesystem::path& path) noexcept {
  BY_HANDLE_FILE_INFORMATION held{};
  BY_HANDLE_FILE_INFORMATION named{};
  if (!identity_of(handle_of(file), held)) return false;
  const HANDLE opened = open_for_attributes(path);
  const bool found = identity_of(opened, named);
  if (opened != INVALID_HANDLE_VALUE) ::CloseHandle(opened);
  return found && held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
}

void remove_quietly(const std::filesystem::path& path) noexcept { ::DeleteFileW(path.c_str()); }

bool remove_freeing_name(const std::filesystem::path& path) {
  // Opened for removal alone and shared every way, so that a file another writer holds open (with removal shared,
  // as create_exclusive makes it) opens too; a link is taken itself, never followed.
  const Handle file(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD failure = ::GetLastError();
    if (errno_of_windows_error(failure) == ENOENT) return false;
    if (failure == ERROR_ACCESS_DENIED && is_directory_here(path)) raise_system_error(EISDIR, path);
    raise_windows_error(failure, path);
  }
  // A removed file that is still open keeps its name taken until its last holder closes it on FAT, exFAT, network
  // shares and Windows before 10 1903 (and under wine): renamed aside first, it frees the name at once. Should the
  // rename fail, the file is removed under its name all the same, as it was before.
  unsigned char random[8];
  halvane::random_bytes(random);
  unsigned long long tag = 0;
  for (const unsigned char byte : random) tag = (tag << 8) | byte;
  const std::wstring aside = (path.parent_path() / (path.filename().wstring() + L"." + hex(tag) + L".gone")).wstring();
  const std::size_t name_bytes = aside.size() * sizeof(wchar_t);
  std::vector<unsigned char> rename(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* to = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
  to->ReplaceIfExists = FALSE;
  to->RootDirectory = nullptr;
  to->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(to->FileName, aside.data(), name_bytes);
  ::SetFileInformationByHandle(file.get(), FileRenameInfo, rename.data(), static_cast<DWORD>(rename.size()));
  FILE_DISPOSITION_INFO removal{TRUE};
  if (::SetFileInformationByHandle(file.get(), FileDispositionInfo, &removal, sizeof removal) == 0) {
    raise_windows_error(::GetLastError(), path);
  }
  return true;
}

}  // namespace native
}  // namespace halvane::fs

#endif
