#include "halvane/net/lookup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "halvane/net/sockets.h"
#include "halvane/threads/naming.h"
#include "halvane/threads/sized_thread.h"
#include "halvane/time/span.h"

namespace halvane::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A caller's wait for whichever of a name's two lookups answers first.
struct EitherAnswer {
  async::Event answered;               // a caller on an event loop waits here
  std::condition_variable answered_cv;  // a blocking caller here
};

// One lookup of a name's addresses of one family, shared by the callers that ask for it while it is in flight.
// `done`, `found`, `error` and `also` are the registry's, under its lock; `found` and `error` are fixed once `done` is.
struct Flight {
  // Which ceiling it counts against.
  enum class Place { first, repeat, server };

  Flight(std::string host_, Family family_, Deadline started_, Deadline fresh_until_, Place place_)
      : host(std::move(host_)), family(family_), started(started_), fresh_until(fresh_until_), place(place_) {}

  const std::string host;
  const Family family;
  const Deadline started;
  // The limit of the caller that started it: a caller that comes later may start another beside it.
  const Deadline fresh_until;
  const Place place;
  async::Event answered;               // the callers on event loops wait here
  std::condition_variable answered_cv;  // blocking callers here
  bool done = false;
  std::vector<Resolved> found;  // the ports are each caller's
  std::exception_ptr error;
  std::vector<std::shared_ptr<EitherAnswer>> also;  // told when it answers, then let go
};

namespace {

using boost::asio::ip::tcp;
using Place = Flight::Place;

// The lookups in flight by name and family, and the resolver they ask.
class FlightRegistry {
 public:
  // A caller of `host`'s addresses of `family` who waits timeout_s joins the youngest lookup of them in flight, or
  // starts one.
  std::shared_ptr<Flight> join(const std::string& host, Family family, double timeout_s, LookupFor asker) {
    std::shared_ptr<Flight> flight;
    FamilyResolver resolver;
    {
      std::lock_guard lock(mutex_);
      const Deadline now = clock_ ? clock_() : Clock::now();
      auto& of_name = in_flight_[{host, family}];
      if (!of_name.empty() && !may_repeat(of_name, now, asker)) return of_name.back();
      const Place place = asker == LookupFor::server ? Place::server
                          : of_name.empty()          ? Place::first
                                                     : Place::repeat;
      if (place == Place::first && running_[Place::first] >= LOOKUPS_IN_FLIGHT) {
        in_flight_.erase({host, family});
        throw ResolveError("too many name lookups in flight (" + std::to_string(LOOKUPS_IN_FLIGHT) +
                               ", the resolver answering none of them yet)",
                           false);
      }
      flight = std::make_shared<Flight>(host, family, now, now + time::seconds_span(timeout_s), place);
      of_name.push_back(flight);
      ++running_[place];
      resolver = resolver_;
    }
    try {
      threads::SizedThread(LOOKUP_STACK_BYTES, [this, flight, resolver = std::move(resolver)] {
        run(flight, resolver);
      }).detach();
    } catch (const std::exception& error) {  // no thread for it (system_error, bad_alloc): its callers hear why
      finish(flight, {},
             std::make_exception_ptr(ResolveError(std::string("no thread for the lookup: ") + error.what(), true)));
    }
    return flight;
  }

  // `either` is told when the first of `flights` answers, at once when one has.
  void tell(const std::shared_ptr<EitherAnswer>& either, const std::vector<std::shared_ptr<Flight>>& of_families) {
    {
      std::lock_guard lock(mutex_);
      const bool answered = std::any_of(of_families.begin(), of_families.end(), [](const auto& f) { return f->done; });
      if (!answered) {
        for (const auto& flight : of_families) flight->also.push_back(either);
        return;
      }
    }
    either->answered.set();
  }

  // Waits, blocking, for the flight's answer until `deadline`; false when the deadline came first.
  bool wait_until(Flight& flight, Deadline deadline) {
    std::unique_lock lock(mutex_);
    return flight.answered_cv.wait_until(lock, deadline, [&] { return flight.done; });
  }

  // Waits, blocking, until one of `of_families` has answered (`either` told by them) or `deadline`.
  bool wait_either(EitherAnswer& either, const std::vector<std::shared_ptr<Flight>>& of_families, Deadline deadline) {
    std::unique_lock lock(mutex_);
    return either.answered_cv.wait_until(lock, deadline, [&] {
      return std::any_of(of_families.begin(), of_families.end(), [](const auto& f) { return f->done; });
    });
  }

  bool done(const Flight& flight) {
    std::lock_guard lock(mutex_);
    return flight.done;
  }

  void stand_in(FamilyResolver resolver, LookupClock clock) {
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

  // On the lookup's own thread: asks the resolver for the name's addresses of its family at no port, however long
  // it takes.
  void run(const std::shared_ptr<Flight>& flight, const FamilyResolver& resolver) {
    threads::name_this_thread("lookup");
    std::vector<Resolved> found;
    std::exception_ptr error;
    try {
      found = resolver ? resolver(flight->host, "0", flight->family) : resolve_tcp(flight->host, "0", flight->family);
    } catch (...) {  // the callers hear of it
      error = std::current_exception();
    }
    finish(flight, std::move(found), std::move(error));
  }

  void finish(const std::shared_ptr<Flight>& flight, std::vector<Resolved> found, std::exception_ptr error) {
    std::vector<std::shared_ptr<EitherAnswer>> also;
    {
      std::lock_guard lock(mutex_);
      flight->found = std::move(found);
      flight->error = std::move(error);
      flight->done = true;
      also.swap(flight->also);
      --running_[flight->place];
      const auto of_name = in_flight_.find({flight->host, flight->family});
      if (of_name != in_flight_.end()) {
        std::erase(of_name->second, flight);
        if (of_name->second.empty()) in_flight_.erase(of_name);
      }
    }
    flight->answered_cv.notify_all();
    flight->answered.set();
    for (const auto& either : also) {
      either->answered_cv.notify_all();
      either->answered.set();
    }
  }

  std::mutex mutex_;
  // The youngest of a name's family last.
  std::map<std::pair<std::string, Family>, std::vector<std::shared_ptr<Flight>>> in_flight_;
  std::map<Place, std::size_t> running_;  // lookups in flight by their ceiling
  FamilyResolver resolver_;               // empty: the system's
  LookupClock clock_;                     // empty: the steady clock
};

// Made at its first use and never destroyed: a lookup's thread may still end while the process exits.
FlightRegistry& flights() {
  static auto* registry = new FlightRegistry();
  return *registry;
}

// The addresses a flight that has answered gave, at `port`: none when it failed.
std::vector<Resolved> answers_of(const Flight& flight, std::uint16_t port) {
  if (flight.error) return {};
  std::vector<Resolved> out = flight.found;
  for (Resolved& answer : out) answer.port = port;
  return out;
}

// A name's two lookups, IPv6's and IPv4's, and what a caller waits for next once the first has answered.
struct Families {
  enum class Next {
    take,          // take what is in hand
    wait_for_v6,   // IPv4 has addresses: IPv6 is waited for the resolution delay
    wait_for_other,  // what answered gave none: the other family is all there is to wait for
  };

  Families(const std::string& host, double timeout_s, LookupFor asker)
      : v6(flights().join(host, Family::v6, timeout_s, asker)), v4(flights().join(host, Family::v4, timeout_s, asker)) {}

  std::vector<std::shared_ptr<Flight>> both() const { return {v6, v4}; }

  // Called once either has answered.
  Next next() const {
    const bool v6_done = flights().done(*v6);
    const bool v4_done = flights().done(*v4);
    if (v6_done && !answers_of(*v6, 0).empty()) return Next::take;
    if (v4_done && !answers_of(*v4, 0).empty()) return v6_done ? Next::take : Next::wait_for_v6;
    return v6_done && v4_done ? Next::take : Next::wait_for_other;
  }
  const std::shared_ptr<Flight>& other() const { return flights().done(*v6) ? v4 : v6; }

  // The addresses in hand, IPv6's first, and the family that has not answered yet. Throws the failure of a family
  // (IPv4's first) when neither gave an address and both have answered.
  ResolvedAddresses taken(std::uint16_t port, Deadline until) const {
    ResolvedAddresses out;
    for (const auto& flight : both()) {
      if (!flights().done(*flight)) {
        out.late = LateAddresses(flight, port, until);
        continue;
      }
      const auto found = answers_of(*flight, port);
      out.in_hand.insert(out.in_hand.end(), found.begin(), found.end());
    }
    if (out.in_hand.empty() && !out.late.pending()) {
      for (const auto& flight : {v4, v6}) {
        if (flight->error) std::rethrow_exception(flight->error);
      }
    }
    return out;
  }

  std::shared_ptr<Flight> v6;
  std::shared_ptr<Flight> v4;
};


// The address `host` writes out when it is an IP literal, which no resolver is asked about.
std::optional<boost::asio::ip::address> literal(const std::string& host) {
  boost::system::error_code not_literal;
  const auto address = boost::asio::ip::make_address(host, not_literal);
  if (not_literal) return std::nullopt;
  return address;
}

double seconds_until(Deadline deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// The coroutine of LateAddresses::wait, holding what it needs by value.
async::Awaitable<std::vector<Resolved>> late_answer(std::shared_ptr<Flight> flight, std::uint16_t port,
                                                    Deadline until) {
  std::vector<Resolved> found;
  if (flight && co_await flight->answered.wait_for(seconds_until(until))) found = answers_of(*flight, port);
  co_return found;
}

}  // namespace

async::Awaitable<std::vector<Resolved>> LateAddresses::wait() const { return late_answer(flight_, port_, until_); }

std::optional<std::vector<Resolved>> LateAddresses::taken() const {
  if (!flight_) return std::vector<Resolved>{};
  if (flights().done(*flight_)) return answers_of(*flight_, port_);
  if (Clock::now() >= until_) return std::vector<Resolved>{};
  return std::nullopt;
}

std::vector<tcp::endpoint> TcpAddresses::usable(const std::vector<Resolved>& late_answer) {
  std::vector<tcp::endpoint> endpoints;
  for (const Resolved& answer : late_answer) {
    boost::system::error_code unreadable;
    const auto address = boost::asio::ip::make_address(answer.address, unreadable);
    if (!unreadable) endpoints.emplace_back(address, answer.port);
  }
  return endpoints;
}

async::Awaitable<TcpAddresses> tcp_endpoints(std::string host, std::uint16_t port, double timeout_s,
                                             LookupFor asker) {
  if (const auto address = literal(host)) co_return TcpAddresses(std::vector<tcp::endpoint>{{*address, port}});
  const Deadline until = time::deadline_after(time::seconds_span(timeout_s));
  const Families families(host, timeout_s, asker);
  const auto either = std::make_shared<EitherAnswer>();
  flights().tell(either, families.both());
  if (!co_await either->answered.wait_for(timeout_s)) throw TimeoutError("");
  switch (families.next()) {
    case Families::Next::take:
      break;
    case Families::Next::wait_for_v6:
      co_await families.v6->answered.wait_for(std::min(RESOLUTION_DELAY_S, seconds_until(until)));
      break;
    case Families::Next::wait_for_other:
      if (!co_await families.other()->answered.wait_for(seconds_until(until))) throw TimeoutError("");
      break;
  }
  const ResolvedAddresses found = families.taken(port, until);
  TcpAddresses out(TcpAddresses::usable(found.in_hand));
  out.late = found.late;
  if (out.endpoints.empty() && !out.late.pending()) throw NoAddressError();
  co_return out;
}

ResolvedAddresses resolve_tcp_within(const std::string& host, std::uint16_t port, double timeout_s) {
  // Read as it is: the resolver asks nobody.
  if (literal(host)) return {.in_hand = resolve_tcp(host, std::to_string(port)), .late = {}};
  const Deadline until = time::deadline_after(time::seconds_span(timeout_s));
  const Families families(host, timeout_s, LookupFor::peer);
  const auto either = std::make_shared<EitherAnswer>();
  flights().tell(either, families.both());
  if (!flights().wait_either(*either, families.both(), until)) throw TimeoutError("");
  switch (families.next()) {
    case Families::Next::take:
      break;
    case Families::Next::wait_for_v6:
      flights().wait_until(*families.v6, std::min(until, Clock::now() + time::seconds_span(RESOLUTION_DELAY_S)));
      break;
    case Families::Next::wait_for_other:
      if (!flights().wait_until(*families.other(), until)) throw TimeoutError("");
      break;
  }
  return families.taken(port, until);
}

ResolverStandIn::ResolverStandIn(FamilyResolver resolver, LookupClock clock) {
  flights().stand_in(std::move(resolver), std::move(clock));
}

ResolverStandIn::ResolverStandIn(TcpResolver resolver, LookupClock clock)
    : ResolverStandIn(
          [resolver = std::move(resolver)](const std::string& host, const std::string& service, Family family) {
            std::vector<Resolved> found = resolver(host, service);
            std::erase_if(found, [&](const Resolved& answer) {
              const auto address = Address::parse(answer.address);
              return (address && address->is_v6() ? Family::v6 : Family::v4) != family;
            });
            return found;
          },
          std::move(clock)) {}

ResolverStandIn::~ResolverStandIn() { flights().stand_in({}, {}); }

}  // namespace halvane::net
