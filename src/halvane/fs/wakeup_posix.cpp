// The wake-up descriptor: an eventfd where Linux has one, a non-blocking pipe elsewhere.
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <utility>

#include "halvane/fs/files.h"
#include "halvane/fs/system_error.h"
#include "halvane/fs/wakeup.h"

namespace halvane::fs {

#if defined(__linux__) && !defined(HALVANE_PORTABLE_POSIX)

Wakeup::Wakeup() : read_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!read_.valid()) raise_system_error(errno);
}

void Wakeup::ring() const noexcept {
  const std::uint64_t one = 1;
  // Fails only by overflowing a counter that every take empties.
  [[maybe_unused]] const auto written = ::write(read_.get(), &one, sizeof one);
}

void Wakeup::take() const noexcept {
  std::uint64_t rung = 0;
  [[maybe_unused]] const auto read = ::read(read_.get(), &rung, sizeof rung);
}

#else

Wakeup::Wakeup() {
  PipeEnds pipe = make_pipe();
  for (const Descriptor* end : {&pipe.read, &pipe.write}) {
    const int flags = ::fcntl(end->get(), F_GETFL);
    if (flags < 0 || ::fcntl(end->get(), F_SETFL, flags | O_NONBLOCK) != 0) raise_system_error(errno);
  }
  read_ = std::move(pipe.read);
  write_ = std::move(pipe.write);
}

void Wakeup::ring() const noexcept {
  const char one = 1;
  // A full pipe (EAGAIN) is readable already.
  [[maybe_unused]] const auto written = ::write(write_.get(), &one, 1);
}

void Wakeup::take() const noexcept {
  char rings[64];
  while (::read(read_.get(), rings, sizeof rings) > 0) {
  }
}

#endif

}  // namespace halvane::fs
