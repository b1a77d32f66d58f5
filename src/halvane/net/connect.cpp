#include "halvane/net/connect.h"

#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "halvane/net/address.h"

namespace halvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What the attempts share with their completion handlers, which may run after the race has ended (an attempt
// closed then completes as aborted): each handler holds it.
struct Attempts {
  Attempts(const async::Executor& executor, const TcpAddresses& addresses, Clock::time_point deadline,
           double attempt_delay_s)
      : wake(executor),
        endpoints(addresses.endpoints),
        schedule(families(endpoints), deadline, attempt_delay_s, addresses.late.pending()) {}

  static std::vector<Family> families(const std::vector<tcp::endpoint>& endpoints) {
    return families_of(endpoints, [](const tcp::endpoint& endpoint) { return endpoint.address().is_v6(); });
  }

  asio::steady_timer wake;  // the racing coroutine's wait, cut short by each attempt that ends and the late family
  std::vector<tcp::endpoint> endpoints;  // those in hand, then the late family's
  RaceSchedule schedule;
  std::optional<async::Task> late;  // the wait for the family still to come
  std::vector<std::unique_ptr<tcp::socket>> sockets;  // in the order the attempts started
  std::optional<std::size_t> winner;
  error_code last_failure = asio::error::not_found;
  bool over = false;

  void start(const tcp::endpoint& endpoint, const std::shared_ptr<Attempts>& self) {
    const std::size_t index = sockets.size();
    auto& socket = *sockets.emplace_back(std::make_unique<tcp::socket>(wake.get_executor()));
    error_code opened;
    socket.open(endpoint.protocol(), opened);
    if (opened) {
      fail(opened);
      return;
    }
    socket.async_connect(endpoint, [self, index](const error_code& ec) { self->ended(index, ec); });
  }

  void ended(std::size_t index, const error_code& ec) {
    if (over) return;
    if (ec) {
      close(index);
      fail(ec);
    } else if (!winner) {
      winner = index;
    }
    wake.cancel();
  }

  // The late family's addresses join the race.
  void add(const std::vector<tcp::endpoint>& more) {
    if (over) return;
    endpoints.insert(endpoints.end(), more.begin(), more.end());
    schedule.add(families(more));
    wake.cancel();
  }

  // Waits for the family still to come, on the racing coroutine's executor.
  void await_late(const TcpAddresses& addresses, const std::shared_ptr<Attempts>& self) {
    if (!addresses.late.pending()) return;
    late = async::Task::spawn(wake.get_executor(), "late family", [self, addresses]() -> async::Awaitable<void> {
      const std::vector<Resolved> found = co_await addresses.late.wait();
      self->add(TcpAddresses::usable(found));
    });
  }

  void fail(const error_code& ec) {
    last_failure = ec;
    schedule.failed();
  }

  void close(std::size_t index) {
    error_code ignored;
    sockets[index]->close(ignored);
  }

  // Every attempt but the winner's is closed; one still under way completes as aborted later.
  void end() {
    over = true;
    if (late) late->cancel();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (i != winner) close(i);
    }
    wake.cancel();
  }
};

}  // namespace

async::Awaitable<error_code> connect_first(tcp::socket& socket, const TcpAddresses& addresses,
                                           Clock::time_point deadline, double attempt_delay_s) {
  auto race = std::make_shared<Attempts>(co_await asio::this_coro::executor, addresses, deadline, attempt_delay_s);
  race->await_late(addresses, race);
  // However the race ends (a failure, the task's cancellation, the frame destroyed while it waits), no attempt
  // is left open.
  struct End {
    Attempts& race;
    ~End() {
      if (!race.over) race.end();
    }
  } end{*race};
  while (!race->winner) {
    using Kind = RaceSchedule::Step::Kind;
    const RaceSchedule::Step step = race->schedule.next(Clock::now());
    switch (step.kind) {
      case Kind::timed_out:
        race->end();
        co_return boost::beast::error::timeout;
      case Kind::lost:
        race->end();
        co_return race->last_failure;
      case Kind::start:
        race->start(race->endpoints[step.address], race);
        continue;
      case Kind::wait:
        break;
    }
    race->wake.expires_at(step.until);
    async::throw_if_cancelled();
    auto [ec] = co_await race->wake.async_wait(async::as_tuple_awaitable);
    // An abort is either an attempt's end, which woke the wait, or the task's cancellation, delivered here.
    async::throw_if_cancelled(ec);
  }
  const std::size_t won = *race->winner;
  race->end();
  socket = std::move(*race->sockets[won]);
  co_return error_code{};
}

}  // namespace halvane::net
