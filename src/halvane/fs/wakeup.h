// A descriptor that any thread makes readable, without a lock, to wake the one thread that watches it (an event
// loop waiting for it to read); the watcher takes the rings and waits again. On Linux one eventfd; on other POSIX
// systems a pipe, non-blocking at both ends (wakeup_posix.cpp). Windows has none: its event loop is woken through
// its completion port. Making one raises SystemError; ringing and taking never fail and never block.
#pragma once

#include "halvane/fs/descriptor.h"

namespace halvane::fs {

class Wakeup {
 public:
  Wakeup();

  // Readable once rung, until taken; owned here.
  int watched() const noexcept { return read_.get(); }
  // From any thread. A ring not yet taken is enough for any number more.
  void ring() const noexcept;
  // By the watcher: takes every ring so far, so that the descriptor is readable again only once rung again.
  void take() const noexcept;

 private:
  Descriptor read_;
  Descriptor write_;  // the pipe's other end; none for an eventfd, which is written where it is read
};

}  // namespace halvane::fs
