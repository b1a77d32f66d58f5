#include "halvane_agent/one_hub_lock.h"

#include <memory>
#include <utility>

#include "halvane/fs/files.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::one_hub_lock {

namespace {

std::string already_running_message(const std::filesystem::path& state_dir) {
  return "Another hub is already running on this machine's hub state (" + state_dir.string() +
         "), so this one did not start. Stop the other first: it is usually an earlier install still running "
         "under the hub's old name. Two hubs on one state would both answer for this home.";
}

}  // namespace

AlreadyRunningError::AlreadyRunningError(std::filesystem::path state_dir, std::exception_ptr cause)
    : halvane::Error(already_running_message(state_dir)), state_dir_(std::move(state_dir)), cause_(std::move(cause)) {}

HubLock lock_state_dir(const std::filesystem::path& state_dir, const platform::Platform* platform) {
  std::unique_ptr<platform::Platform> own;
  if (platform == nullptr) {
    own = platform::current();
    platform = own.get();
  }
  credential::ensure_state_dir(state_dir);

  const std::filesystem::path path = state_dir / LOCK_FILE;
  HubLock held(halvane::fs::open_or_create(path));
  try {
    platform->lock_exclusive(held.file_.get());
  } catch (const std::exception&) {
    // Whatever the reason, a lock we cannot take is a state we must not serve from.
    auto cause = std::current_exception();
    held = HubLock(halvane::fs::Descriptor());
    throw AlreadyRunningError(state_dir, cause);
  }
  return held;
}

}  // namespace halvane_agent::one_hub_lock
