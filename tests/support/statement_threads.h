// The scheduling weight of the threads that run the store's statements: its class and nice value, as the
// system's scheduler sees the thread that asks. Linux only; header-only.
#pragma once

#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <ostream>
#include <vector>

namespace halvane::test {

struct Weight {
  int policy;
  int nice;
  friend bool operator==(const Weight&, const Weight&) = default;
  friend void PrintTo(const Weight& weight, std::ostream* out) {
    *out << "class " << weight.policy << " at nice " << weight.nice;
  }
};

// The calling thread's weight.
inline Weight this_threads_weight() { return {::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, 0)}; }

// The process's own weight: its first thread's.
inline Weight the_processs_weight() {
  return {::sched_getscheduler(::getpid()), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()))};
}

// The weight of each thread that ran a statement through a connection opened while it is there: each connection the
// engine opens is told, as it opens, to report every statement it starts from the thread that runs it.
class StatementThreads {
 public:
  StatementThreads() {
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch));
  }
  ~StatementThreads() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
  StatementThreads(const StatementThreads&) = delete;
  StatementThreads& operator=(const StatementThreads&) = delete;
  static std::vector<Weight> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  static void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  static int watch(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &started, nullptr);
  }
  static int started(unsigned, void*, void*, void*) {
    const Weight weight = this_threads_weight();
    std::lock_guard lock(mutex_);
    seen_.push_back(weight);
    return 0;
  }
  static inline std::mutex mutex_;
  static inline std::vector<Weight> seen_;
};

}  // namespace halvane::test
