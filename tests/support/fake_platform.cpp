/*
 * Records what the code under test asks of the platform and passes disk work on to the real
 * operations. Syncs and replacements are logged first, then go through the test's hook, so a hook
 * that throws leaves the attempt on record and the disk step undone. Stop callbacks wait until
 * request_stop posts them.
 */
#include "support/fake_platform.h"

#include <boost/asio/post.hpp>

#include "halvane/fs/durable.h"

namespace halvane::test {
namespace {

// Shares ownership of the counter, so a guard that outlives the platform still has a count to
// lower.
class CountedGuard : public halvane_agent::platform::KeepAwake {
 public:
  explicit CountedGuard(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
  ~CountedGuard() override { --*count_; }

 private:
  std::shared_ptr<int> count_;
};

}  // namespace

FakePlatform::Path FakePlatform::state_dir() const {
  std::lock_guard guard(mutex_);
  ++state_dir_calls_;
  return default_state_dir;
}

std::unique_ptr<halvane_agent::platform::KeepAwake> FakePlatform::keep_awake() {
  return std::make_unique<CountedGuard>(awake_);
}

bool FakePlatform::clock_trusted(const std::optional<halvane_agent::platform::LastSync>& last_sync) const {
  if (kernel_trusts_clock) return true;
  // The fake's wall clock is never set: it has moved on from the last sync as far as the monotonic clock has.
  halvane::time::Instant wall{};
  if (last_sync) {
    // With monotonic at 1000 and a sync taken at 940, the wall becomes the sync's wall plus 60 s.
    wall = last_sync->wall + std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::duration<double>(monotonic - last_sync->monotonic_s));
  }
  return halvane_agent::platform::agreed_this_boot(last_sync, boot, trust_for, monotonic, wall);
}

void FakePlatform::sync_directory(const Path& path) const {
  {
    // The lock ends before the hook runs, so a hook can call synced_directories() without
    // deadlocking.
    std::lock_guard guard(mutex_);
    synced_.push_back(path);
  }
  if (before_sync) before_sync(path);
  halvane::fs::sync_directory(path);
}

void FakePlatform::replace_durably(const Path& source, const Path& target) const {
  {
    std::lock_guard guard(mutex_);
    replaced_.emplace_back(source, target);
  }
  if (before_replace) before_replace(source, target);
  PosixPlatform::replace_durably(source, target);
}

void FakePlatform::on_stop(boost::asio::io_context& loop, std::function<void()> stop) {
  // Only the loop's address is kept, so the loop must outlive any later request_stop().
  stops_.emplace_back(&loop, std::move(stop));
}

void FakePlatform::request_stop() {
  // Posts a copy, so the callback stays registered and a second request runs it again.
  for (auto& [loop, stop] : stops_) boost::asio::post(*loop, stop);
}

std::vector<FakePlatform::Path> FakePlatform::synced_directories() const {
  std::lock_guard guard(mutex_);
  return synced_;
}

std::vector<std::pair<FakePlatform::Path, FakePlatform::Path>> FakePlatform::replacements() const {
  std::lock_guard guard(mutex_);
  return replaced_;
}

int FakePlatform::state_dir_calls() const {
  std::lock_guard guard(mutex_);
  return state_dir_calls_;
}

int FakePlatform::keep_awake_held() const { return *awake_; }

}  // namespace halvane::test
