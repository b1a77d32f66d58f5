#include "halvane/net/lookup.h"

#if !defined(_WIN32)
#include <limits.h>
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "halvane/net/sockets.h"
#include "halvane/process/process.h"
#include "halvane/time/span.h"

namespace halvane::net {
namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Which ceiling a lookup counts against.
enum class Place { first, repeat, server };

// One lookup of a name, shared by the callers that ask for it while it is in flight. `done`, `found` and `error` are
// the registry's, under its lock; `found` and `error` are fixed once `done` is.
struct Flight {
  Flight(std::string host_, Deadline started_, Deadline fresh_until_, Place place_)
      : host(std::move(host_)), started(started_), fresh_until(fresh_until_), place(place_) {}

  const std::string host;
  const Deadline started;
  // The limit of the caller that started it: a caller that comes later may start another beside it.
  const Deadline fresh_until;
  const Place place;
  async::Event answered;               // the callers on event loops wait here
  std::condition_variable answered_cv;  // blocking callers here
  bool done = false;
  std::vector<Resolved> found;  // the ports are each caller's
  std::exception_ptr error;
};

#if defined(_WIN32)
// Windows reserves a thread's stack as it is used, within a small default.
void start_detached(std::function<void()> run) { std::thread(std::move(run)).detach(); }
#else
void* run_detached(void* argument) {
  const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
  (*run)();
  return nullptr;
}

// Runs `run` on a detached thread of LOOKUP_STACK_BYTES. Raises std::system_error (or std::bad_alloc) when none
// starts.
void start_detached(std::function<void()> run) {
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_attr_init");
  }
  struct Destroy {
    pthread_attr_t& attributes;
    ~Destroy() { ::pthread_attr_destroy(&attributes); }
  } destroy{attributes};
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(LOOKUP_STACK_BYTES, PTHREAD_STACK_MIN));
  auto owned = std::make_unique<std::function<void()>>(std::move(run));
  pthread_t thread{};
  if (const int error = ::pthread_create(&thread, &attributes, run_detached, owned.get()); error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_create");
  }
  owned.release();  // the thread's now
}
#endif

// The lookups in flight by name, and the resolver they ask.
class FlightRegistry {
 public:
  // A caller of `host` who waits timeout_s joins the youngest lookup of the name in flight, or starts one.
  std::shared_ptr<Flight> join(const std::string& host, double timeout_s, LookupFor asker) {
    std::shared_ptr<Flight> flight;
    TcpResolver resolver;
    {
      std::lock_guard lock(mutex_);
      const Deadline now = clock_ ? clock_() : Clock::now();
      auto& of_name = in_flight_[host];
      if (!of_name.empty() && !may_repeat(of_name, now, asker)) return of_name.back();
      const Place place = asker == LookupFor::server ? Place::server
                          : of_name.empty()          ? Place::first
                                                     : Place::repeat;
      if (place == Place::first && running_[Place::first] >= LOOKUPS_IN_FLIGHT) {
        in_flight_.erase(host);
        throw ResolveError("too many name lookups in flight (" + std::to_string(LOOKUPS_IN_FLIGHT) +
                               ", the resolver answering none of them yet)",
                           false);
      }
      flight = std::make_shared<Flight>(host, now, now + time::seconds_span(timeout_s), place);
      of_name.push_back(flight);
      ++running_[place];
      resolver = resolver_;
    }
    try {
      start_detached([this, flight, resolver = std::move(resolver)] { run(flight, resolver); });
    } catch (const std::exception& error) {  // no thread for it (system_error, bad_alloc): its callers hear why
      finish(flight, {},
             std::make_exception_ptr(ResolveError(std::string("no thread for the lookup: ") + error.what(), true)));
    }
    return flight;
  }

  // Waits, blocking, for the flight's answer until `deadline`; false when the deadline came first.
  bool wait_until(Flight& flight, Deadline deadline) {
    std::unique_lock lock(mutex_);
    return flight.answered_cv.wait_until(lock, deadline, [&] { return flight.done; });
  }

  void stand_in(TcpResolver resolver, LookupClock clock) {
    std::lock_guard lock(mutex_);
    resolver_ = std::move(resolver);
    clock_ = std::move(clock);
  }

 private:
  // Whether a caller at `now` starts another lookup of a name with lookups in flight: only once the limit of the
  // youngest's starter has passed and the spacing since it started, while the name and the repeats have room.
  bool may_repeat(const std::vector<std::shared_ptr<Flight>>& of_name, Deadline now, LookupFor asker) {
    const Flight& youngest = *of_name.back();
    return youngest.fresh_until <= now && now - youngest.started >= time::seconds_span(LOOKUP_REPEAT_SPACING_S) &&
           of_name.size() < LOOKUPS_PER_NAME &&
           (asker == LookupFor::server || running_[Place::repeat] < LOOKUP_REPEATS_IN_FLIGHT);
  }

  // On the lookup's own thread: asks the resolver for the name at no port, however long it takes.
  void run(const std::shared_ptr<Flight>& flight, const TcpResolver& resolver) {
    process::name_this_thread("lookup");
    std::vector<Resolved> found;
    std::exception_ptr error;
    try {
      found = resolver ? resolver(flight->host, "0") : resolve_tcp(flight->host, "0");
    } catch (...) {  // the callers hear of it
      error = std::current_exception();
    }
    finish(flight, std::move(found), std::move(error));
  }

  void finish(const std::shared_ptr<Flight>& flight, std::vector<Resolved> found, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      flight->found = std::move(found);
      flight->error = std::move(error);
      flight->done = true;
      --running_[flight->place];
      const auto of_name = in_flight_.find(flight->host);
      if (of_name != in_flight_.end()) {
        std::erase(of_name->second, flight);
        if (of_name->second.empty()) in_flight_.erase(of_name);
      }
    }
    flight->answered_cv.notify_all();
    flight->answered.set();
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Flight>>> in_flight_;  // the youngest of a name last
  std::map<Place, std::size_t> running_;                                 // lookups in flight by their ceiling
  TcpResolver resolver_;                                                 // empty: the system's
  LookupClock clock_;                                                    // empty: the steady clock
};

// Made at its first use and never destroyed: a lookup's thread may still end while the process exits.
FlightRegistry& flights() {
  static auto* registry = new FlightRegistry();
  return *registry;
}

std::vector<Resolved> answer_of(const Flight& flight, std::uint16_t port) {
  if (flight.error) std::rethrow_exception(flight.error);
  std::vector<Resolved> out = flight.found;
  for (Resolved& answer : out) answer.port = port;
  return out;
}

}  // namespace

async::Awaitable<std::vector<tcp::endpoint>> tcp_endpoints(std::string host, std::uint16_t port, double timeout_s,
                                                           LookupFor asker) {
  boost::system::error_code not_literal;
  const auto literal = boost::asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  const auto flight = flights().join(host, timeout_s, asker);
  if (!co_await flight->answered.wait_for(timeout_s)) throw TimeoutError("");
  std::vector<tcp::endpoint> endpoints;
  for (const Resolved& answer : answer_of(*flight, port)) {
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
  const auto flight = flights().join(host, timeout_s, LookupFor::peer);
  if (!flights().wait_until(*flight, deadline)) throw TimeoutError("");
  return answer_of(*flight, port);
}

ResolverStandIn::ResolverStandIn(TcpResolver resolver, LookupClock clock) {
  flights().stand_in(std::move(resolver), std::move(clock));
}

ResolverStandIn::~ResolverStandIn() { flights().stand_in({}, {}); }

}  // namespace halvane::net
