// The built hub serving from a small state disk that a test can fill: the hub runs in a mount namespace of its
// own, with its state directory on a tmpfs mounted there over `small` (the state written beforehand copied in,
// and copied back to `state` once the hub has stopped). The test reaches the tmpfs through the /proc root of the
// shell that mounted it, and fills it with one file until it takes nothing more.
//
//   SmallStateDisk disk(state(), dir_.path() / "small");
//   auto hub = disk.start(env(), dir_.path());
//   const auto filler = fill_disk(disk.seen());  ... fs::remove(filler);
#pragma once

#include <filesystem>
#include <memory>

#include "support/hub_process.h"

namespace halvane::test {

class SmallStateDisk {
 public:
  // `state` is the hub's state directory as the test writes and reads it; `small` a folder to mount over.
  SmallStateDisk(std::filesystem::path state, std::filesystem::path small);

  // Whether this process may mount (it must run as root).
  static bool possible();
  // Starts `halvane-hub run` with `env` (its state directory set to the tmpfs) in the namespace: a tmpfs of
  // `megabytes` there. SIGTERM to the hub stops it and then copies its state back.
  std::unique_ptr<Hub> start(Environment env, const std::filesystem::path& cwd, int megabytes = 8);
  // The tmpfs as this process sees it, while the hub started last runs.
  const std::filesystem::path& seen() const { return seen_; }

 private:
  std::filesystem::path state_;
  std::filesystem::path small_;
  std::filesystem::path seen_;
};

// Fills the file system of `directory` with one file until it takes nothing more; answers the file.
std::filesystem::path fill_disk(const std::filesystem::path& directory);

}  // namespace halvane::test
