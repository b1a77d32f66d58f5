#include "halvane/async/limit.h"

#include <exception>
#include <vector>

namespace halvane::async {

Awaitable<bool> end_within(Task task, double timeout_s, Sleep sleep) {
  if (task.done()) co_return true;
  std::exception_ptr failure;
  if (timeout_s > 0) {
    // Cancelled included: held only to be rethrown once the task has ended.
    try {
      std::vector<Task> waited(1, task);
      if ((co_await wait_some(std::move(waited), timeout_s, std::move(sleep))).pending.empty()) co_return true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!task.cancel_requested()) task.cancel();
  co_await task.join_shielded();
  if (failure) std::rethrow_exception(failure);
  co_return false;
}

}  // namespace halvane::async
