// The POSIX answers the Linux and macOS platforms share: the monotonic clock, durable renames through the one
// implementation in halvane/fs, an flock for the one-hub lock, uname for the system facts, and SIGTERM and SIGINT
// reaching the event loop as `stop`. A system's platform derives from PosixPlatform and supplies the rest.
#pragma once

#include <filesystem>
#include <functional>

#include "halvane_agent/platform/platform.h"

namespace halvane_agent::platform {

class PosixPlatform : public Platform {
 public:
  double monotonic_s() const override;
  // The file layer's own directory sync, which on macOS writes the drive's cache out.
  void sync_directory(const std::filesystem::path& path) const override;
  // Renames, then syncs through this platform's own sync_directory.
  void replace_durably(const std::filesystem::path& source, const std::filesystem::path& target) const override;
  void lock_exclusive(int descriptor) const override;
  // SIGTERM and SIGINT; each registration restarts the calls a signal would interrupt on other threads, and
  // lets stop signals held since the start through in the calling thread once it is in place.
  void on_stop(boost::asio::io_context& loop, std::function<void()> stop) override;
  SystemFacts system_facts() const override;
};

}  // namespace halvane_agent::platform
