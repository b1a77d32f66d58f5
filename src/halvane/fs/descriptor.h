// Owners of what the operating system hands out by number: an open file (Descriptor) and, through net/sockets.h,
// a socket. One template serves both, since on Windows a socket is a SOCKET, not a C runtime file number; each
// kind's Traits say what its number is, which value holds none and how it is closed. Closing never blocks for
// long and an owner's destruction never fails.
#pragma once

#include <filesystem>
#include <utility>

namespace halvane::fs {

// Traits: `Native` (the number's type), `NONE` (the value that holds nothing) and `close_quietly(Native)`
// (closes, a failure unreported). A kind whose close must be checked also gives `close_checked(Native, path)`,
// which raises SystemError.
template <class Traits>
class Owned {
 public:
  using Native = typename Traits::Native;

  Owned() noexcept = default;
  explicit Owned(Native native) noexcept : native_(native) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : native_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Native get() const noexcept { return native_; }
  bool valid() const noexcept { return native_ != Traits::NONE; }
  // Gives the number up without closing it.
  Native release() noexcept { return std::exchange(native_, Traits::NONE); }
  // Closes what is held (quietly), then holds `native`.
  void reset(Native native = Traits::NONE) noexcept {
    const Native old = std::exchange(native_, native);
    if (old != Traits::NONE) Traits::close_quietly(old);
  }
  // Closes now, raising SystemError for `path` when the close fails (a failed close may have lost written data).
  void close(const std::filesystem::path& path) { Traits::close_checked(release(), path); }

 private:
  Native native_ = Traits::NONE;
};

// A file number as the C runtime hands it out (on Windows too, where it stands for a file handle).
struct FileTraits {
  using Native = int;
  static constexpr int NONE = -1;
  static void close_quietly(int descriptor) noexcept;
  static void close_checked(int descriptor, const std::filesystem::path& path);
};

// An open file, closed at destruction (a failure then goes unreported). -1 holds none.
using Descriptor = Owned<FileTraits>;

#if defined(_WIN32)
// A Windows object's handle (a mutex, say) that is not a file number. Null holds none; INVALID_HANDLE_VALUE, which
// a failed open answers, is never closed either.
struct HandleTraits {
  using Native = void*;
  static constexpr void* NONE = nullptr;
  static void close_quietly(void* handle) noexcept;
};
using Handle = Owned<HandleTraits>;
#endif

}  // namespace halvane::fs
