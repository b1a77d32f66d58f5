// The two worker pools behind offload() and offload_abandonable(). Both are made at their first use. The
// shared pool is joined at exit (its jobs always end); the abandonable pool is never joined, since a job
// abandoned at its limit may still be blocked when the process ends.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/crypto.h>

#include "halvane/async/async.h"

namespace halvane::async::detail {
namespace {

constexpr std::size_t WORKERS = 4;
constexpr std::size_t ABANDONABLE_WORKERS = 8;

boost::asio::thread_pool& workers() {
  // Jobs use the crypto library, which keeps state per thread and frees it when the thread ends, but only while
  // the library itself is still set up. Setting it up first means its clean-up at exit comes after the pool's
  // (clean-ups run in reverse order), so the workers end while their state can still be given back.
  static const bool crypto_ready = OPENSSL_init_crypto(0, nullptr) == 1;
  static boost::asio::thread_pool pool(WORKERS);
  (void)crypto_ready;
  return pool;
}

boost::asio::thread_pool& abandonable_workers() {
  static auto* pool = new boost::asio::thread_pool(ABANDONABLE_WORKERS);
  return *pool;
}

}  // namespace

void run_on_workers(std::function<void()> job) { boost::asio::post(workers(), std::move(job)); }

void run_on_abandonable_workers(std::function<void()> job) {
  boost::asio::post(abandonable_workers(), std::move(job));
}

}  // namespace halvane::async::detail
