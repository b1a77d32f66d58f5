#include "halvane/net/connect.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "halvane/time/span.h"

namespace halvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What the attempts share with their completion handlers, which may run after the race has ended (an attempt
// closed then completes as aborted): each handler holds it.
struct Race {
  explicit Race(const async::Executor& executor) : wake(executor) {}

  asio::steady_timer wake;  // the racing coroutine's wait, cut short by each attempt that ends
  std::vector<std::unique_ptr<tcp::socket>> attempts;
  std::size_t under_way = 0;
  std::optional<std::size_t> winner;
  error_code last_failure = asio::error::not_found;
  bool failed_since_start = false;  // an attempt failed since the last one started: the next starts at once
  bool over = false;

  void start(std::size_t index, const tcp::endpoint& endpoint, const std::shared_ptr<Race>& self) {
    auto& socket = *attempts.emplace_back(std::make_unique<tcp::socket>(wake.get_executor()));
    error_code opened;
    socket.open(endpoint.protocol(), opened);
    if (opened) {
      fail(opened);
      return;
    }
    ++under_way;
    socket.async_connect(endpoint, [self, index](const error_code& ec) { self->ended(index, ec); });
  }

  void ended(std::size_t index, const error_code& ec) {
    --under_way;
    if (over) return;
    if (ec) {
      close(index);
      fail(ec);
    } else if (!winner) {
      winner = index;
    }
    wake.cancel();
  }

  void fail(const error_code& ec) {
    last_failure = ec;
    failed_since_start = true;
  }

  void close(std::size_t index) {
    error_code ignored;
    attempts[index]->close(ignored);
  }

  // Every attempt but the winner's is closed; one still under way completes as aborted later.
  void end() {
    over = true;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (i != winner) close(i);
    }
    wake.cancel();
  }
};

}  // namespace

async::Awaitable<error_code> connect_first(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                           Clock::time_point deadline, double attempt_delay_s) {
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  race->attempts.reserve(endpoints.size());
  // However the race ends (a failure, the task's cancellation, the frame destroyed while it waits), no attempt
  // is left open.
  struct End {
    Race& race;
    ~End() {
      if (!race.over) race.end();
    }
  } end{*race};
  const auto delay = time::seconds_span(attempt_delay_s, time::DAY_S);
  Clock::time_point next_start = Clock::now();
  std::size_t next = 0;
  for (;;) {
    if (race->winner) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      race->end();
      co_return boost::beast::error::timeout;
    }
    if (next < endpoints.size() && (race->failed_since_start || race->under_way == 0 || now >= next_start)) {
      race->failed_since_start = false;
      race->start(next, endpoints[next], race);
      ++next;
      next_start = now + delay;
      continue;
    }
    if (race->under_way == 0) {
      race->end();
      co_return race->last_failure;
    }
    race->wake.expires_at(next < endpoints.size() ? std::min(next_start, deadline) : deadline);
    async::throw_if_cancelled();
    auto [ec] = co_await race->wake.async_wait(async::as_tuple_awaitable);
    // An abort is either an attempt's end, which woke the wait, or the task's cancellation, delivered here.
    async::throw_if_cancelled(ec);
  }
  const std::size_t won = *race->winner;
  race->end();
  socket = std::move(*race->attempts[won]);
  co_return error_code{};
}

}  // namespace halvane::net
