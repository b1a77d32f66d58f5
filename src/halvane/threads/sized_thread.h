// A thread started with a stack of a chosen size, then joined or let go. The system's default (8 MiB on Linux) is
// dear for a thread that needs little and lives briefly: once more of them run at once than the C library keeps
// stacks for, each one maps its stack afresh and unmaps it as it ends, page tables and processor caches with it. On
// Windows, whose default reserve is small and committed as it is used, the thread takes the system's default.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace halvane::threads {

class SizedThread {
 public:
  SizedThread() noexcept;
  // Runs `run` on a new thread whose stack holds at least `stack_bytes`. Raises std::system_error when the system
  // cannot start it. An exception leaving `run` ends the process, as with std::thread.
  SizedThread(std::size_t stack_bytes, std::function<void()> run);
  SizedThread(SizedThread&&) noexcept;
  SizedThread& operator=(SizedThread&&) noexcept;
  // A thread still joinable here ends the process, as with std::thread.
  ~SizedThread();

  bool joinable() const noexcept;
  // Waits for the thread's end. Raises std::system_error when it is not joinable.
  void join();
  // Lets the thread run on to its end unjoined. Raises std::system_error when it is not joinable.
  void detach();

 private:
  struct Started;  // each system's own
  struct Forget {
    void operator()(Started* started) const noexcept;
  };
  std::unique_ptr<Started, Forget> started_;
};

}  // namespace halvane::threads
