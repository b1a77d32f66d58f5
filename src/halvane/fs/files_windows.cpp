// The Windows forms of the file steps, over the C runtime's file numbers (which the platform's byte lock and the
// child processes' pipes also use) and, where the runtime says too little, the handles beneath them. The build
// picks this file for Windows; the guard keeps it empty elsewhere.
#if defined(_WIN32)

#include "halvane/fs/files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "halvane/fs/native.h"
#include "halvane/random.h"

namespace halvane::fs {
namespace {

Descriptor opened_file(const std::filesystem::path& path, int flags, int mode = 0) {
  Descriptor descriptor(::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode));
  if (!descriptor.valid()) raise_system_error(errno, path);
  return descriptor;
}

// Open for reading as a POSIX system opens: others may still write, rename over or remove the file meanwhile.
HANDLE open_shared_for_reading(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

unsigned int chunk_of(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX)); }

bool stands_as_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool write_to_standard_stream(int descriptor, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const int written = ::_write(descriptor, bytes.data(), chunk_of(bytes.size()));
    if (written <= 0) return false;  // the reader is gone: the rest is lost
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

Descriptor open_for_reading(const std::filesystem::path& path) {
  const HANDLE handle = open_shared_for_reading(path);
  if (handle == INVALID_HANDLE_VALUE) raise_windows_error(::GetLastError(), path);
  return native::adopted(handle, _O_RDONLY | _O_BINARY, path);
}

Descriptor open_or_create(const std::filesystem::path& path) {
  return opened_file(path, _O_RDWR | _O_CREAT, _S_IREAD | _S_IWRITE);
}

std::size_t read_some(const Descriptor& descriptor, char* buffer, std::size_t size, const std::filesystem::path& path) {
  const int got = ::_read(descriptor.get(), buffer, chunk_of(size));
  if (got < 0) raise_system_error(errno, path);
  return static_cast<std::size_t>(got);
}

void write_all(int descriptor, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const int written = ::_write(descriptor, bytes.data(), chunk_of(bytes.size()));
    if (written < 0) raise_system_error(errno, path);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_file(int descriptor, const std::filesystem::path& path) {
  if (::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor))) == 0) {
    raise_windows_error(::GetLastError(), path);
  }
}

void rename_over(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    raise_windows_error(::GetLastError(), source, target);
  }
}

std::optional<std::uintmax_t> regular_file_size(const std::filesystem::path& path) {
  std::error_code failed;
  if (!std::filesystem::is_regular_file(path, failed)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  if (failed) return std::nullopt;
  return size;
}

bool spelled_as_stored(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path at = base;
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view name = relative.substr(start, slash - start);
    at /= std::filesystem::path(std::u8string(name.begin(), name.end()));
    // The search answers the entry as its folder spells it (never its short name), so a name that differs only in
    // case, a short name, or a name the system trims (a trailing dot) is told apart here.
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW(at.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    ::FindClose(search);
    if (at.filename().native() != std::wstring_view(entry.cFileName)) return false;
    start = slash + 1;
  }
  return true;
}

PipeEnds make_pipe() {
  int ends[2];
  if (::_pipe(ends, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) raise_system_error(errno);
  return PipeEnds{Descriptor(ends[0]), Descriptor(ends[1])};
}

std::filesystem::path make_private_directory(const std::filesystem::path& base, std::string_view prefix) {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Made inside `base`, whose access list it inherits: this user's own temporary folder is open to no one else.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char drawn[6];
    random_bytes(drawn);
    std::string name(prefix);
    for (const unsigned char byte : drawn) name += LETTERS[byte % (sizeof LETTERS - 1)];
    const std::filesystem::path path = base / name;
    if (::CreateDirectoryW(path.c_str(), nullptr) != 0) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) raise_windows_error(::GetLastError(), base);
  }
  raise_system_error(EEXIST, base);
}

void make_fifo(const std::filesystem::path& path, unsigned) {
  // Windows has no FIFO in its file system; nothing on Windows plays through one.
  raise_system_error(ENOSYS, path);
}

// Windows runs any file it can read whose content is a program; there is no mode bit to look at.
bool may_execute(const std::filesystem::path& path) { return stands_as_file(path); }

bool may_execute_as_real_user(const std::filesystem::path& path) { return stands_as_file(path); }

bool may_write_as_real_user(const std::filesystem::path& path) { return ::_waccess(path.c_str(), 2) == 0; }

// Windows judges a write by the file's access list when it is opened; the runtime's check sees the read-only mark.
bool may_write(const std::filesystem::path& path) { return ::_waccess(path.c_str(), 2) == 0; }

std::filesystem::path temporary_directory() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::temp_directory_path(error);
  if (error) raise_error_code(error);
  return path;
}

std::string read_line(int descriptor) {
  std::string line;
  char c = 0;
  while (::_read(descriptor, &c, 1) == 1 && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string read_line_from_stdin() { return read_line(0); }

void write_to_stderr(std::string_view bytes) noexcept { write_to_standard_stream(2, bytes); }

// A pipe's writer on Windows waits until the reader takes the bytes; there is no full pipe to give up on.
bool write_to_stdout(std::string_view bytes, int) noexcept { return write_to_standard_stream(1, bytes); }

namespace native {

Descriptor adopted(void* handle, int flags, const std::filesystem::path& path) {
  Descriptor file(::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags));
  if (!file.valid()) {
    const int failure = errno;
    ::CloseHandle(handle);
    raise_system_error(failure, path);
  }
  return file;
}

Descriptor open_reading_if_exists(const std::filesystem::path& path) {
  const HANDLE handle = open_shared_for_reading(path);
  if (handle != INVALID_HANDLE_VALUE) return adopted(handle, _O_RDONLY | _O_BINARY, path);
  const DWORD failure = ::GetLastError();
  if (errno_of_windows_error(failure) != ENOENT) raise_windows_error(failure, path);
  return Descriptor();
}

FileStatus status_of(const Descriptor& file, const std::filesystem::path& path) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || ::GetFileInformationByHandle(handle, &information) == 0) {
    raise_windows_error(::GetLastError(), path);
  }
  // A file time counts 100-nanosecond ticks from 1601-01-01; this many of them come before 1970-01-01.
  constexpr std::int64_t TICKS_BEFORE_EPOCH = 116'444'736'000'000'000;
  const FILETIME& written = information.ftLastWriteTime;
  const auto ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  return FileStatus{::GetFileType(handle) == FILE_TYPE_DISK &&
                        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0,
                    static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                                              information.nFileSizeLow),
                    (ticks - TICKS_BEFORE_EPOCH) * 100};
}

}  // namespace native
}  // namespace halvane::fs

#endif
