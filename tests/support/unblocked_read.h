// A read that must never wait on a FIFO standing where a file should be: run apart, so that a read which does
// wait fails its test instead of hanging the run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace halvane::test {

// Runs `read` on a thread of its own and answers what it answered (or rethrows what it threw). When it has not
// ended within ten seconds, the test fails and a writer opens and closes `fifo`, which ends the wait.
template <class F>
auto unblocked_read(const std::filesystem::path& fifo, F read) -> decltype(read()) {
  auto reading = std::async(std::launch::async, std::move(read));
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read of " << fifo << " waits on what stands there";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return reading.get();
}

}  // namespace halvane::test
