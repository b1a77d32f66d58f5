// The two worker pools behind offload() and offload_abandonable(). Both are made at their first use. The
// shared pool is joined at exit (its jobs always end); the abandonable pool is never joined, since a job
// abandoned at its limit may still be blocked when the process ends.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/crypto.h>

#include <atomic>

#include "halvane/async/async.h"
#include "halvane/process/scheduling.h"

namespace halvane::async::detail {
namespace {

constexpr std::size_t WORKERS = 4;
constexpr std::size_t ABANDONABLE_WORKERS = 8;

boost::asio::thread_pool& workers() {
  static boost::asio::thread_pool pool(WORKERS);
  return pool;
}

boost::asio::thread_pool& abandonable_workers() {
  static auto* pool = new boost::asio::thread_pool(ABANDONABLE_WORKERS);
  return *pool;
}

// The processor the thread handing jobs over (the event loop) ran on when it last did, or -1.
std::atomic<int> handing_processor{-1};

// A job as a worker runs it. Jobs hash and verify with the crypto library, which keeps state per thread and
// gives it back only when the thread ends while the library is still set up. Workers outlive the library's own
// clean-up at exit, so each job gives its thread's state back as it ends. A worker's first job also puts its
// thread in the class for throughput work, and each job keeps it off the processor of the loop that handed it
// over, so that the worker neither waits behind the loop there nor takes the loop's processor while another idles.
std::function<void()> worker_job(std::function<void()> job) {
  handing_processor.store(process::current_processor(), std::memory_order_relaxed);
  return [job = std::move(job)] {
    thread_local const bool batch_work = (process::schedule_as_batch_work(), true);
    (void)batch_work;
    process::keep_off_processor(handing_processor.load(std::memory_order_relaxed));
    struct GiveBack {
      ~GiveBack() { OPENSSL_thread_stop(); }
    } give_back;
    job();
  };
}

}  // namespace

void run_on_workers(std::function<void()> job) { boost::asio::post(workers(), worker_job(std::move(job))); }

void run_on_abandonable_workers(std::function<void()> job) {
  boost::asio::post(abandonable_workers(), worker_job(std::move(job)));
}

}  // namespace halvane::async::detail
