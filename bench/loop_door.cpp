// What waking a loop from another thread costs, on the paths that go through the loop's door:
//   BM_DoorHandOver          a thread hands functions to a loop that runs on a thread of its own, as a worker wakes a
//                            waiter or a task is cancelled from another thread: the time per function, taken on the
//                            handing side (the loop runs them meanwhile);
//   BM_WakeFromAnotherThread a task of the loop waits on an event that another thread sets, one event at a time, as a
//                            worker's job's end wakes its awaiter: the time per wake-up, from the event's hand-over
//                            to the task running again. The setting thread spins rather than sleeps, and is a plain
//                            thread rather than a pool's worker, so that the figure is the wake-up's own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "halvane/async/async.h"

namespace {

namespace async = halvane::async;

void BM_DoorHandOver(benchmark::State& state) {
  async::Loop io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  async::LoopDoor& door = io.door();
  std::atomic<long> ran = 0;
  long handed = 0;
  for (auto _ : state) {
    door.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    ++handed;
  }
  while (ran.load() != handed) std::this_thread::yield();
  work.reset();
  loop.join();
  state.SetItemsProcessed(handed);
}
BENCHMARK(BM_DoorHandOver)->UseRealTime();

void BM_WakeFromAnotherThread(benchmark::State& state) {
  std::atomic<async::Event*> to_set = nullptr;
  std::atomic<bool> over = false;
  std::thread setter([&] {
    while (!over.load()) {
      if (async::Event* event = to_set.exchange(nullptr)) event->set();
    }
  });
  auto one_at_a_time = [&]() -> async::Awaitable<void> {
    // Each event is kept until the next one is set: the setter may still be inside set() as the task wakes.
    std::unique_ptr<async::Event> last;
    for (auto _ : state) {
      auto event = std::make_unique<async::Event>();
      to_set.store(event.get());
      co_await event->wait();
      last = std::move(event);
    }
  };
  async::Loop io;
  async::run_until_complete(io, one_at_a_time());
  over = true;
  setter.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WakeFromAnotherThread)->UseRealTime();

}  // namespace
