#include "halvane/net/lookup.h"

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
#include "halvane/threads/naming.h"
#include "halvane/time/span.h"

namespace halvane::net {
namespace {

using boost::asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;

// One lookup of a name, shared by the callers that ask for it while it is in flight. `done`, `found` and `error` are
// the registry's, under its lock; `found` and `error` are fixed once `done` is.
struct Flight {
  Flight(std::string host_, Deadline fresh_until_) : host(std::move(host_)), fresh_until(fresh_until_) {}

  const std::string host;
  // The limit of the caller that started it: a caller that comes later starts another beside it.
  const Deadline fresh_until;
  async::Event answered;               // the callers on event loops wait here
  std::condition_variable answered_cv;  // blocking callers here
  bool done = false;
  std::vector<Resolved> found;  // the ports are each caller's
  std::exception_ptr error;
};

// The lookups in flight by name, and the resolver they ask.
class FlightRegistry {
 public:
  // A caller of `host` who waits until `until` joins the youngest lookup of the name in flight, or starts one.
  std::shared_ptr<Flight> join(const std::string& host, Deadline until) {
    std::shared_ptr<Flight> flight;
    TcpResolver resolver;
    {
      std::lock_guard lock(mutex_);
      auto& of_name = in_flight_[host];
      const bool fresh = !of_name.empty() && of_name.back()->fresh_until > std::chrono::steady_clock::now();
      if (fresh || of_name.size() >= LOOKUPS_PER_NAME || (!of_name.empty() && running_ >= LOOKUPS_IN_FLIGHT)) {
        return of_name.back();
      }
      if (running_ >= LOOKUPS_IN_FLIGHT) {
        in_flight_.erase(host);
        throw ResolveError("too many name lookups in flight (" + std::to_string(LOOKUPS_IN_FLIGHT) +
                               ", the resolver answering none of them yet)",
                           false);
      }
      flight = std::make_shared<Flight>(host, until);
      of_name.push_back(flight);
      ++running_;
      resolver = resolver_;
    }
    try {
      std::thread([this, flight, resolver = std::move(resolver)] { run(flight, resolver); }).detach();
    } catch (const std::system_error& error) {  // no thread for it: its callers hear why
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

  void stand_in(TcpResolver resolver) {
    std::lock_guard lock(mutex_);
    resolver_ = std::move(resolver);
  }

 private:
  // On the lookup's own thread: asks the resolver for the name at no port, however long it takes.
  void run(const std::shared_ptr<Flight>& flight, const TcpResolver& resolver) {
    threads::name_this_thread("lookup");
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
      --running_;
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
  std::size_t running_ = 0;                                              // lookups in flight
  TcpResolver resolver_;                                                 // empty: the system's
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

async::Awaitable<std::vector<tcp::endpoint>> tcp_endpoints(std::string host, std::uint16_t port, double timeout_s) {
  boost::system::error_code not_literal;
  const auto literal = boost::asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  const auto flight = flights().join(host, time::deadline_after(time::seconds_span(timeout_s)));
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
  const auto flight = flights().join(host, deadline);
  if (!flights().wait_until(*flight, deadline)) throw TimeoutError("");
  return answer_of(*flight, port);
}

ResolverStandIn::ResolverStandIn(TcpResolver resolver) { flights().stand_in(std::move(resolver)); }

ResolverStandIn::~ResolverStandIn() { flights().stand_in({}); }

}  // namespace halvane::net
