// The worker pools behind offload() and JobQueue, one per WorkerPool. Each is made at its first use and never
// destroyed. The shared and at-hand pools are stopped at exit (their workers joined: their jobs always end); the
// abandonable pool never is, since a job abandoned at its limit may still be blocked when the process ends.
#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/threads/naming.h"
#include "halvane/threads/scheduling.h"
#include "halvane/threads/semaphore.h"

namespace halvane::async {
namespace {

constexpr std::size_t WORKERS = 4;
constexpr std::size_t ABANDONABLE_WORKERS = 8;
// A command waits for one job at a time; the firer's moments due at once, one each.
constexpr std::size_t AT_HAND_WORKERS = 2;

// One job as a worker takes it: the work, then, optionally, its hand-over (what wakes whoever waits for the work,
// an event loop most often), which runs once the worker counts as free again. A loop that hands over its next job the
// moment the last one's end wakes it so finds that worker free, and the pool starts no thread for work that comes one
// job at a time: on one processor the woken loop runs before the worker could count itself free.
struct PoolJob {
  std::function<void()> work;
  std::function<void()> then;
};

// Worker threads taking jobs in the order posted, made as they are needed, up to a fixed number: one more when a job
// finds every worker made so far busy. A thread left waiting costs its stack's resident pages for as long as the hub
// runs, and most homes never need more than one or two at once. Posting never waits for a worker: the queue's lock
// is held to add or take one job (and, the few times a pool grows, to start a thread), and a sleeping worker is woken
// through a semaphore, one permit per job. (A condition variable's signal can block: glibc's makes the signalling
// thread wait until workers woken earlier have left their wait, so the event loop, posting a job, could wait for a
// worker the scheduler had not run yet, with its own timers due.)
class Workers {
 public:
  // `name`: the threads' name as the system's tools show them. `batch`: whether they are throughput work.
  Workers(std::size_t most, const char* name, bool batch) : most_(most), name_(name), batch_(batch) {
    threads_.reserve(most);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Ends the workers and joins them, each after the job it runs; jobs not started yet are dropped, and so is every
  // job posted from now on. A pool is stopped, never destroyed: a thread that outlives it (a worker of the other
  // pool, a thread left to end with the process) may still post to it at exit, and must find it refusing.
  void stop() {
    std::deque<PoolJob> dropped;  // let go of after the lock: their captures may be anything
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    // No thread is made once stopping_ is set, so threads_ no longer changes.
    if (!threads_.empty()) jobs_ready_.release(static_cast<int>(threads_.size()));
    for (auto& thread : threads_) thread.join();
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }

  void post(PoolJob job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // dropped: let go of once the lock is released
      jobs_.push_back(std::move(job));
      if (waiting_ < jobs_.size() && threads_.size() < most_) {
        try {
          threads_.emplace_back([this] { work(); });
          ++waiting_;  // the new thread takes a job first thing
        } catch (const std::system_error&) {
          // The system would not make a thread: the workers made so far take the job in turn; with none, the caller
          // hears of it.
          if (threads_.empty()) {
            jobs_.pop_back();
            throw;
          }
        }
      }
    }
    jobs_ready_.release();
  }

 private:
  void work() {
    threads::block_signals();
    // In the throughput class from the start: a worker still in the ordinary class when the loop first wakes it
    // takes the loop's processor at once, and the loop waits behind the job. A thread at the process's weight
    // leaves the class it may have been started in (by a worker's job).
    if (batch_) {
      threads::schedule_as_batch_work();
    } else {
      threads::leave_batch_work();
    }
    threads::name_this_thread(name_);
    for (;;) {
      jobs_ready_.acquire();
      PoolJob job;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        --waiting_;
      }
      job.work();
      job.work = nullptr;  // its captures go before the worker counts as waiting again
      {
        std::lock_guard lock(mutex_);
        ++waiting_;
      }
      if (job.then) job.then();
    }
  }

  const std::size_t most_;
  const char* const name_;
  const bool batch_;
  std::mutex mutex_;
  std::deque<PoolJob> jobs_;
  std::size_t waiting_ = 0;  // threads made and not running a job's work
  bool stopping_ = false;
  threads::Semaphore jobs_ready_;  // a permit per job posted (and one per worker at the end)
  std::vector<std::thread> threads_;
};

// Made after its pool, so that the pool is stopped at exit before anything made earlier is destroyed.
struct StopAtExit {
  Workers* pool;
  ~StopAtExit() { pool->stop(); }
};

Workers& workers() {
  static auto* pool = new Workers(WORKERS, "worker", true);
  static const StopAtExit stop_at_exit{pool};
  return *pool;
}

Workers& abandonable_workers() {
  static auto* pool = new Workers(ABANDONABLE_WORKERS, "abandonable", true);
  return *pool;
}

Workers& at_hand_workers() {
  static auto* pool = new Workers(AT_HAND_WORKERS, "at-hand", false);
  static const StopAtExit stop_at_exit{pool};
  return *pool;
}

// A job as a worker runs it. Jobs hash and verify with the crypto library, which keeps state per thread and
// gives it back only when the thread ends while the library is still set up. Workers outlive the library's own
// clean-up at exit, so each job gives its thread's state back as it ends. Each job keeps its worker off
// `processor`, where the loop that handed the job over ran when it did, so that the worker neither waits behind
// that loop there nor takes its processor while another idles. Each job carries its own: the bridge's loop hands
// jobs over as well as the hub's.
std::function<void()> worker_job(std::function<void()> job, int processor) {
  return [job = std::move(job), processor] {
    threads::keep_off_processor(processor);
    struct GiveBack {
      ~GiveBack() { OPENSSL_thread_stop(); }
    } give_back;
    job();
  };
}

Workers& pool_of(WorkerPool pool) {
  switch (pool) {
    case WorkerPool::shared:
      return workers();
    case WorkerPool::abandonable:
      return abandonable_workers();
    case WorkerPool::at_hand:
      break;
  }
  return at_hand_workers();
}

// `processor`: where the thread that handed the job over ran then. An at-hand job is kept off none: the one that
// handed it over only waits for it.
void run_on_pool(WorkerPool pool, std::function<void()> job, int processor, std::function<void()> then = {}) {
  if (pool == WorkerPool::at_hand) processor = -1;
  pool_of(pool).post({worker_job(std::move(job), processor), std::move(then)});
}

}  // namespace

void detail::run_on(WorkerPool pool, std::function<void()> job, std::function<void()> then) {
  run_on_pool(pool, std::move(job), threads::current_processor(), std::move(then));
}

// ---- JobQueue ----------------------------------------------------------------------------------------------
struct JobQueue::Shared {
  struct Waiting {
    std::function<void()> job;
    int processor;  // where the thread that posted it ran then
  };

  Shared(WorkerPool pool_, std::size_t at_once_) : pool(pool_), at_once(at_once_ == 0 ? 1 : at_once_) {}

  const WorkerPool pool;
  const std::size_t at_once;
  std::mutex mutex;
  std::condition_variable ended;
  std::deque<Waiting> waiting;  // posted, not handed to the pool yet
  std::size_t handed = 0;       // handed to the pool and not through yet: at most at_once
  std::size_t running = 0;      // running their job right now
  bool closed = false;
};

namespace {

void hand(const std::shared_ptr<JobQueue::Shared>& shared, std::function<void()> job, int processor);

// One job of a queue, on its worker: run unless the queue was closed meanwhile; then the first job waiting takes
// its place in the pool. The place is handed on from the worker, with the processor its own poster ran on.
void run_queued(const std::shared_ptr<JobQueue::Shared>& shared, std::function<void()> job) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return;
    ++shared->running;
  }
  try {
    job();
  } catch (...) {  // on a worker there is no task to cancel and nobody to hand a failure to: the job reports its own
  }
  std::optional<JobQueue::Shared::Waiting> next;
  {
    std::lock_guard lock(shared->mutex);
    --shared->running;
    if (!shared->closed && !shared->waiting.empty()) {
      next.emplace(std::move(shared->waiting.front()));
      shared->waiting.pop_front();
    } else {
      --shared->handed;
    }
  }
  shared->ended.notify_all();
  // The captures go only now that the job counts as ended: letting go of them may end the queue's owner, whose
  // close(true) waits for the running jobs.
  job = nullptr;
  if (next) hand(shared, std::move(next->job), next->processor);
}

void hand(const std::shared_ptr<JobQueue::Shared>& shared, std::function<void()> job, int processor) {
  run_on_pool(
      shared->pool, [shared, job = std::move(job)]() mutable { run_queued(shared, std::move(job)); }, processor);
}

}  // namespace

JobQueue::JobQueue(WorkerPool pool, std::size_t at_once) : shared_(std::make_shared<Shared>(pool, at_once)) {}

JobQueue::~JobQueue() { close(false); }

bool JobQueue::post(std::function<void()> job) {
  const int processor = threads::current_processor();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return false;
    if (shared_->handed == shared_->at_once) {
      shared_->waiting.push_back({std::move(job), processor});
      return true;
    }
    ++shared_->handed;
  }
  hand(shared_, std::move(job), processor);
  return true;
}

void JobQueue::close(bool wait) {
  std::deque<Shared::Waiting> dropped;  // let go of after the lock: their captures may be anything
  std::unique_lock lock(shared_->mutex);
  shared_->closed = true;
  dropped.swap(shared_->waiting);
  if (wait) shared_->ended.wait(lock, [this] { return shared_->running == 0; });
}

}  // namespace halvane::async
