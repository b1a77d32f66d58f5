// A slow storage card for the store's tests: while a SlowSyncs is there, every sync of a file the engine opens
// afterwards (the store's file and its write-ahead log) takes the given length longer, as a card that takes a tenth
// of a second or more to sync does. It stands in as the engine's default file layer, every method the system's own
// but the sync. Header-only.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace halvane::test {

class SlowSyncs {
 public:
  explicit SlowSyncs(std::chrono::milliseconds each) {
    delay_ms_ = static_cast<int>(each.count());
    syncs_ = 0;
    sqlite3_vfs* slow = vfs();
    if (sqlite3_vfs_register(slow, 1) != SQLITE_OK) throw std::runtime_error("the slow file layer");
  }
  ~SlowSyncs() {
    // The system's layer is the default again; the slow one stays known, for a file still open through it.
    sqlite3_vfs_register(system_, 1);
    delay_ms_ = 0;
  }
  SlowSyncs(const SlowSyncs&) = delete;
  SlowSyncs& operator=(const SlowSyncs&) = delete;

  // The syncs made so far.
  static int syncs() { return syncs_; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  template <auto Method, class... Args>
  static int delegated(sqlite3_file* file, Args... args) {
    sqlite3_file* real = reinterpret_cast<File*>(file)->real;
    return (real->pMethods->*Method)(real, args...);
  }
  static void barrier(sqlite3_file* file) {
    sqlite3_file* real = reinterpret_cast<File*>(file)->real;
    real->pMethods->xShmBarrier(real);
  }
  static int slow_sync(sqlite3_file* file, int flags) {
    ++syncs_;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    return delegated<&sqlite3_io_methods::xSync>(file, flags);
  }

  static constexpr sqlite3_io_methods METHODS = {
      3,
      delegated<&sqlite3_io_methods::xClose>,
      delegated<&sqlite3_io_methods::xRead>,
      delegated<&sqlite3_io_methods::xWrite>,
      delegated<&sqlite3_io_methods::xTruncate>,
      slow_sync,
      delegated<&sqlite3_io_methods::xFileSize>,
      delegated<&sqlite3_io_methods::xLock>,
      delegated<&sqlite3_io_methods::xUnlock>,
      delegated<&sqlite3_io_methods::xCheckReservedLock>,
      delegated<&sqlite3_io_methods::xFileControl>,
      delegated<&sqlite3_io_methods::xSectorSize>,
      delegated<&sqlite3_io_methods::xDeviceCharacteristics>,
      delegated<&sqlite3_io_methods::xShmMap>,
      delegated<&sqlite3_io_methods::xShmLock>,
      barrier,
      delegated<&sqlite3_io_methods::xShmUnmap>,
      delegated<&sqlite3_io_methods::xFetch>,
      delegated<&sqlite3_io_methods::xUnfetch>,
  };

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->base.pMethods = nullptr;
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    wrapped->real->pMethods = nullptr;
    const int rc = system_->xOpen(system_, name, wrapped->real, flags, out_flags);
    // The engine closes a file whose methods are set even when opening it failed.
    if (wrapped->real->pMethods != nullptr) wrapped->base.pMethods = &METHODS;
    return rc;
  }

  static sqlite3_vfs* vfs() {
    static sqlite3_vfs slow{};
    static std::once_flag made;
    std::call_once(made, [] {
      sqlite3_initialize();
      system_ = sqlite3_vfs_find(nullptr);
      slow = *system_;
      slow.szOsFile = static_cast<int>(sizeof(File)) + system_->szOsFile;
      slow.pNext = nullptr;
      slow.zName = "halvane-test-slow-syncs";
      slow.xOpen = open;
    });
    return &slow;
  }

  static inline sqlite3_vfs* system_ = nullptr;
  static inline std::atomic<int> delay_ms_{0};
  static inline std::atomic<int> syncs_{0};
};

}  // namespace halvane::test
