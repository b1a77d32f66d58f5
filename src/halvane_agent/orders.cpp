// The spine of the orders slot: the claim loop, the dispatch by kind, the answering of each order and the tasks
// that run beside the claims. Each kind's own work is in orders/.
#include "halvane_agent/orders.h"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/delivery/dispatch.h"
#include "halvane/error_types.h"
#include "halvane/redact.h"
#include "halvane_agent/orders/order.h"
#include "halvane_agent/orders/reading.h"

namespace halvane_agent::orders {

namespace async = halvane::async;
using halvane::json::Json;
using halvane::logging::failure_message;
using reading::log;

namespace {

// The kinds run as tasks beside the claims: a play may last minutes, and so may a report.
bool beside_the_claims(Kind kind) {
  return kind == Kind::announce || kind == Kind::rule_test_play || kind == Kind::diagnostics;
}

// Whether the failure is one of the kinds E.
template <class E, class... More>
bool one_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {  // not an E: the kinds left decide
  }
  if constexpr (sizeof...(More) == 0) {
    return false;
  } else {
    return one_of<More...>(failure);
  }
}

// A failure of an order that does not read.
bool unreadable(const std::exception_ptr& failure) {
  return one_of<halvane::KeyError, halvane::TypeError, halvane::ValueError>(failure);
}

// Logs a task beside the claims that failed, once, when the slot forgets it; a cancelled one was ended on purpose.
void reaped(const async::Task&, const std::exception_ptr& outcome) {
  if (outcome && !one_of<async::Cancelled>(outcome)) {
    log().error("agent.order_play_failed", {{"error", failure_message(outcome)}});
  }
}

}  // namespace

Orders::Orders(const config::AgentConfig& config, client::Client& client, audio::AudioCache& audio,
               media_server::MediaServer& media, firing::Speakers& speakers, OrdersOptions options)
    : config_(config),
      client_(client),
      audio_(audio),
      media_(media),
      speakers_(speakers),
      options_(std::move(options)) {
  if (!options_.find) options_.find = search;
  if (!options_.stop) options_.stop = halvane::delivery::stop;
}

Orders::~Orders() {
  // close() ends them; a task left here would use a destroyed object, so at least ask it to stop.
  if (plays_) plays_->cancel_all();
}

async::Awaitable<void> Orders::run() {
  if (closed_) co_return;  // closed: nothing may be started that close() would not end
  if (!plays_) plays_.emplace(co_await boost::asio::this_coro::executor, reaped);
  for (;;) {
    std::optional<Json> claimed = co_await client_.claim_order();
    if (claimed) {
      Order order(*claimed);
      claimed.reset();
      if (beside_the_claims(order.kind)) {
        auto body = [this, order]() -> async::Awaitable<void> { co_await answered(order, true); };
        plays_->start("order " + order.given_kind.get<std::string>(), std::move(body));
        continue;
      }
      co_await answered(std::move(order), false);
      continue;
    }

    // No order waits: reap the tasks that have ended, and return when none runs.
    plays_->reap();
    if (plays_->tasks().empty()) co_return;
    co_await async::wait_some(plays_->tasks(), CLAIM_WHILE_PLAYING_S, options_.sleep);
  }
}

async::Awaitable<std::optional<Json>> Orders::carry_out(Json order) {
  const Order read(order);
  co_return co_await by_kind(read);
}

async::Awaitable<std::optional<Json>> Orders::by_kind(const Order& order) {
  std::optional<Json> result;
  if (order.kind == Kind::test_play) {
    result = co_await test_play(order);
  } else if (order.kind == Kind::probe && order.discover) {
    result = co_await discover();
  } else if (order.kind == Kind::probe) {
    result = co_await health(order);
  } else if (order.kind == Kind::announce && order.scene) {
    result = co_await scene(order, std::nullopt);
  } else if (order.kind == Kind::rule_test_play) {
    const double play_for_s = order.play_for_s();
    result = co_await scene(order, play_for_s);
  } else if (order.kind == Kind::stop) {
    result = co_await stop(order);
  } else if (order.kind == Kind::diagnostics && options_.diagnostics) {
    result = co_await options_.diagnostics();
  }
  co_return result;
}

async::Awaitable<void> Orders::carry_out_and_answer(const Order& order) {
  const Json& kind = order.given_kind;
  const Json& given_id = order.given_id;

  // The job id is read before anything is carried out: an order that names no job is never carried out.
  std::optional<halvane::time::Uuid> job;
  std::optional<Json> result;
  std::exception_ptr failure;
  try {
    job = order.job_id();
    result = co_await by_kind(order);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {  // sorted below: an order that does not read, or a failure of the work itself
    failure = std::current_exception();
  }
  if (failure) {
    if (!unreadable(failure)) std::rethrow_exception(failure);
    log().error("agent.order_unreadable",
                {{"job_id", given_id}, {"kind", kind}, {"error", reading::described(failure)}});
    co_return;
  }
  if (!result) {
    log().error("agent.order_unknown", {{"job_id", job->text()}, {"kind", kind}});
    co_return;
  }

  std::exception_ptr refused;
  try {
    co_await client_.order_result(*job, std::move(*result));
  } catch (const client::RefusedError&) {
    refused = std::current_exception();
  }
  if (refused) {
    log().error("agent.order_result_refused",
                {{"job_id", given_id}, {"kind", kind}, {"error", failure_message(refused)}});
    co_return;
  }
  log().info("agent.order_done", {{"job_id", given_id}, {"kind", kind}});
}

async::Awaitable<void> Orders::answered(Order order, bool beside) {
  std::exception_ptr failure;
  try {
    co_await carry_out_and_answer(order);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {  // sorted below
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const Json& kind = order.given_kind;
  const Json& given_id = order.given_id;
  // In line with the claims a failure of the client goes on to the follow loop, which stops serving, pauses or
  // backs off. Beside them no supervisor backs off: an answer the server cannot be given costs that answer alone,
  // and anything else ends the task, said when the slot forgets it.
  if (beside && one_of<client::UnreachableError, client::RevokedError>(failure)) {
    log().error("agent.order_answer_lost", {{"job_id", given_id}, {"kind", kind}, {"error", failure_message(failure)}});
  } else if (!beside && !one_of<client::AgentClientError>(failure)) {
    log().error("agent.order_failed",
                {{"job_id", given_id},
                 {"kind", kind},
                 {"error", reading::described(failure)},
                 {"next", "no result is posted; the server closes the order when its lock runs out"}});
  } else {
    std::rethrow_exception(failure);
  }
}

std::optional<capabilities::Capabilities> Orders::measured() const {
  if (options_.capabilities == nullptr) return std::nullopt;
  return options_.capabilities->current();
}

async::Awaitable<void> Orders::close() {
  closed_ = true;
  if (!plays_) co_return;
  plays_->cancel_all();
  co_await plays_->join_all();
}

}  // namespace halvane_agent::orders
