#include "halvane/net/lookup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "halvane/net/sockets.h"
#include "halvane/time/span.h"

namespace halvane::net {
namespace {

using boost::asio::ip::tcp;
using FlightKey = std::pair<std::string, std::uint16_t>;
using Deadline = std::chrono::steady_clock::time_point;

// A place its callers gave up goes to a lookup waiting for one only when someone will wait for that lookup this much
// longer. Callers that came together give up together: without it, each of them leaving would hand its place to the
// next lookup of the same crowd, which a worker might start in the moment before its own caller leaves too, and with a
// hung resolver each such start holds a worker for as long as the resolver's own limits.
constexpr double PLACE_GRACE_S = 1.0;

// One lookup of a name at a port, shared by the callers that ask for it while it is in flight. Its fields but
// `answered` are the registry's, under its lock; `found` and `error` are fixed once `done` is.
struct Flight {
  explicit Flight(FlightKey key_) : key(std::move(key_)) {}

  const FlightKey key;
  async::Event answered;               // the callers on event loops wait here
  std::condition_variable answered_cv;  // blocking callers here
  std::size_t waiting = 0;              // callers still waiting for it
  Deadline until{};                     // the latest limit of a caller that joined it
  bool handed = false;                  // handed to the pool
  bool counted = false;                 // holding one of the LOOKUPS_AT_ONCE places
  bool done = false;
  std::vector<Resolved> found;
  std::exception_ptr error;
};

// The lookups in flight by name and port, those waiting for a place, and the resolver they ask.
class FlightRegistry {
 public:
  // A caller of `host` at `port` joins the flight in the air, or starts one; leave() it once done with it.
  std::shared_ptr<Flight> join(const std::string& host, std::uint16_t port, Deadline until) {
    std::shared_ptr<Flight> flight;
    std::vector<std::shared_ptr<Flight>> to_hand;
    {
      std::lock_guard lock(mutex_);
      FlightKey key{host, port};
      auto found = in_flight_.find(key);
      if (found != in_flight_.end()) {
        flight = found->second;
      } else {
        flight = std::make_shared<Flight>(key);
        in_flight_.emplace(std::move(key), flight);
        queued_.push_back(flight);
      }
      // A flight every caller had left holds a place again once a caller joins it: a resolver that kept it this long
      // may hold the names asked with it too, and they wait for a place rather than take more workers.
      ++flight->waiting;
      flight->until = std::max(flight->until, until);
      if (flight->handed && !flight->done && !flight->counted) count(*flight);
      to_hand = take_places(false);
    }
    hand(std::move(to_hand));
    return flight;
  }

  // The caller has its answer, or has stopped waiting for it. A flight nobody waits for any longer gives up its
  // place; one not handed to the pool yet is dropped and never asked.
  void leave(const std::shared_ptr<Flight>& flight) {
    std::vector<std::shared_ptr<Flight>> to_hand;
    {
      std::lock_guard lock(mutex_);
      if (--flight->waiting != 0 || flight->done) return;
      if (!flight->handed) {
        std::erase(queued_, flight);
        forget(*flight);
        return;
      }
      if (flight->counted) {
        flight->counted = false;
        --counted_;
        to_hand = take_places(true);
      }
    }
    hand(std::move(to_hand));
  }

  // Waits, blocking, for the flight's answer until `deadline`; false when the deadline came first.
  bool wait_until(Flight& flight, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return flight.answered_cv.wait_until(lock, deadline, [&] { return flight.done; });
  }

  void stand_in(TcpResolver resolver) {
    std::lock_guard lock(mutex_);
    resolver_ = std::move(resolver);
  }

 private:
  // On a worker: asks the resolver, unless every caller has left meanwhile.
  void run(const std::shared_ptr<Flight>& flight) {
    TcpResolver resolver;
    {
      std::lock_guard lock(mutex_);
      if (flight->waiting == 0) {
        forget(*flight);
        return;
      }
      resolver = resolver_;
    }
    std::vector<Resolved> found;
    std::exception_ptr error;
    try {
      found = resolver ? resolver(flight->key.first, std::to_string(flight->key.second))
                       : resolve_tcp(flight->key.first, std::to_string(flight->key.second));
    } catch (...) {  // the callers hear of it
      error = std::current_exception();
    }
    finish(flight, std::move(found), std::move(error));
  }

  void finish(const std::shared_ptr<Flight>& flight, std::vector<Resolved> found, std::exception_ptr error) {
    std::vector<std::shared_ptr<Flight>> to_hand;
    {
      std::lock_guard lock(mutex_);
      flight->found = std::move(found);
      flight->error = std::move(error);
      flight->done = true;
      forget(*flight);
      if (flight->counted) {
        flight->counted = false;
        --counted_;
      }
      to_hand = take_places(false);
    }
    flight->answered_cv.notify_all();
    flight->answered.set();
    hand(std::move(to_hand));
  }

  void count(Flight& flight) {
    flight.counted = true;
    ++counted_;
  }

  // Under the lock: the flights waiting for a place that now have one, in the order they came; after callers gave a
  // place up, only those someone waits for PLACE_GRACE_S longer.
  std::vector<std::shared_ptr<Flight>> take_places(bool given_up) {
    std::vector<std::shared_ptr<Flight>> out;
    const Deadline soon = time::deadline_after(time::seconds_span(PLACE_GRACE_S));
    for (auto next = queued_.begin(); counted_ < LOOKUPS_AT_ONCE && next != queued_.end();) {
      if (given_up && (*next)->until < soon) {
        ++next;
        continue;
      }
      out.push_back(std::move(*next));
      next = queued_.erase(next);
      out.back()->handed = true;
      count(*out.back());
    }
    return out;
  }

  // Outside the lock: the pool may start a thread for each.
  void hand(std::vector<std::shared_ptr<Flight>> flights) {
    for (auto& flight : flights) {
      try {
        jobs_.post([this, flight] { run(flight); });
      } catch (...) {  // no thread for it: its callers hear why
        finish(flight, {}, std::current_exception());
      }
    }
  }

  void forget(const Flight& flight) {
    auto found = in_flight_.find(flight.key);
    if (found != in_flight_.end() && found->second.get() == &flight) in_flight_.erase(found);
  }

  std::mutex mutex_;
  std::map<FlightKey, std::shared_ptr<Flight>> in_flight_;
  std::deque<std::shared_ptr<Flight>> queued_;  // waiting for a place
  std::size_t counted_ = 0;                     // flights holding a place
  TcpResolver resolver_;                        // empty: the system's
  // The places are counted here, so the queue holds nothing back itself.
  async::JobQueue jobs_{async::WorkerPool::abandonable, std::numeric_limits<std::size_t>::max()};
};

// Made at its first use and never destroyed: a worker may still end a lookup while the process exits.
FlightRegistry& flights() {
  static auto* registry = new FlightRegistry();
  return *registry;
}

// Leaves the flight whichever way the caller goes.
struct Aboard {
  std::shared_ptr<Flight> flight;
  ~Aboard() { flights().leave(flight); }
};

std::vector<Resolved> answer_of(const Flight& flight) {
  if (flight.error) std::rethrow_exception(flight.error);
  return flight.found;
}

}  // namespace

async::Awaitable<std::vector<tcp::endpoint>> tcp_endpoints(std::string host, std::uint16_t port, double timeout_s) {
  boost::system::error_code not_literal;
  const auto literal = boost::asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  const Aboard aboard{flights().join(host, port, time::deadline_after(time::seconds_span(timeout_s)))};
  if (!co_await aboard.flight->answered.wait_for(timeout_s)) throw TimeoutError("");
  std::vector<tcp::endpoint> endpoints;
  for (const Resolved& answer : answer_of(*aboard.flight)) {
    boost::system::error_code unreadable;
    const auto address = boost::asio::ip::make_address(answer.address, unreadable);
    if (!unreadable) endpoints.emplace_back(address, answer.port);
  }
  if (endpoints.empty()) throw NoAddressError();
  co_return endpoints;
}

std::vector<Resolved> resolve_tcp_within(const std::string& host, std::uint16_t port, double timeout_s) {
  boost::system::error_code not_literal;
  boost::asio::ip::make_address(host, not_literal);
  if (!not_literal) return resolve_tcp(host, std::to_string(port));  // read as it is: the resolver asks nobody
  const auto deadline = time::deadline_after(time::seconds_span(timeout_s));
  const Aboard aboard{flights().join(host, port, deadline)};
  if (!flights().wait_until(*aboard.flight, deadline)) throw TimeoutError("");
  return answer_of(*aboard.flight);
}

ResolverStandIn::ResolverStandIn(TcpResolver resolver) { flights().stand_in(std::move(resolver)); }

ResolverStandIn::~ResolverStandIn() { flights().stand_in({}); }

}  // namespace halvane::net
