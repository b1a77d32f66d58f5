// One hub per state directory: `run` holds an exclusive lock on the empty file hub.lock in the state
// directory for as long as it serves, so a second hub started on the same state (an old install left running,
// or the same program started twice) stops before it reads the credential. The lock is the operating
// system's, on an open file: it goes when the file is closed or the process ends, so no stale lock survives.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"

namespace halvane_agent::platform {
class Platform;
}

namespace halvane_agent::one_hub_lock {

inline constexpr std::string_view LOCK_FILE = "hub.lock";

// Another hub holds this state directory's lock (or the lock could not be taken at all, which is treated
// the same way). cause() is the lock call's own failure.
class AlreadyRunningError : public halvane::Error {
 public:
  explicit AlreadyRunningError(std::filesystem::path state_dir, std::exception_ptr cause = nullptr);
  std::string_view kind() const noexcept override { return "AlreadyRunningError"; }
  const std::filesystem::path& state_dir() const noexcept { return state_dir_; }
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::filesystem::path state_dir_;
  std::exception_ptr cause_;
};

// The held lock. Destroying it (or moving a new one over it) closes the lock file, which releases the lock.
class HubLock {
 public:
  HubLock(HubLock&& other) noexcept = default;
  HubLock& operator=(HubLock&& other) noexcept = default;

 private:
  friend HubLock lock_state_dir(const std::filesystem::path&, const platform::Platform*);
  explicit HubLock(halvane::fs::Descriptor file) : file_(std::move(file)) {}
  halvane::fs::Descriptor file_;
};

// Takes the state directory's lock through `platform` (the running system's when null): makes the directory
// owner-only when it is missing, opens (creating, mode 0600, never truncating) its hub.lock close-on-exec,
// and locks it without waiting. Any failure of the lock call raises AlreadyRunningError; a directory that
// cannot be made or a file that cannot be opened raises that operating-system error unchanged.
[[nodiscard]] HubLock lock_state_dir(const std::filesystem::path& state_dir,
                                     const platform::Platform* platform = nullptr);

}  // namespace halvane_agent::one_hub_lock
