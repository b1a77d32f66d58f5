#include "support/small_state_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace halvane::test {

namespace fs = std::filesystem;

SmallStateDisk::SmallStateDisk(fs::path state, fs::path small) : state_(std::move(state)), small_(std::move(small)) {}

bool SmallStateDisk::possible() { return ::geteuid() == 0; }

std::unique_ptr<Hub> SmallStateDisk::start(Environment env, const fs::path& cwd, int megabytes) {
  fs::create_directories(small_);
  fs::create_directories(state_);
  env["HALVANE_AGENT_STATE_DIR"] = small_.string();
  const std::string script =
      "mount -t tmpfs -o size=" + std::to_string(megabytes) +
      "m,mode=0700 tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ || exit 1\n"
      "\"$3\" run & hub=$!\n"
      "trap 'kill -TERM $hub' TERM\n"
      // Waits again only when the wait was cut short by the stop handed on (a status past 128 while the hub
      // lives): once the hub is reaped its number may soon be another process's, which `kill -0` would take for
      // the hub, and `wait` on a process not this shell's returns at once.
      "wait $hub\n"
      "while [ $? -gt 128 ] && kill -0 $hub 2>/dev/null; do wait $hub; done\n"
      "cp -a \"$1\"/. \"$2\"/\n";
  auto hub = std::make_unique<Hub>(HubOptions{
      .args = {"-m", "--propagation", "private", "sh", "-c", script, "sh", small_.string(), state_.string(),
               hub_binary()},
      .env = std::move(env),
      .program = "/usr/bin/unshare",
      .cwd = cwd});
  seen_ = fs::path("/proc") / std::to_string(hub->pid()) / "root" / small_.relative_path();
  return hub;
}

fs::path fill_disk(const fs::path& directory) {
  const fs::path filler = directory / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << filler;
  const std::string block(64 * 1024, 'x');
  for (std::size_t size = block.size(); fd >= 0 && size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  if (fd >= 0) ::close(fd);
  return filler;
}

}  // namespace halvane::test
