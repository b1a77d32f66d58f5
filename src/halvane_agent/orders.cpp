// The spine of the orders slot: the claim loop, the dispatch by kind, the answering of each order and the tasks
// that run beside the claims. Each kind's own work is in orders/.
#include "halvane_agent/orders.h"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/delivery/dispatch.h"
#include "halvane/delivery/refind.h"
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

bool is_cancelled(const std::exception_ptr& outcome) {
  try {
    std::rethrow_exception(outcome);
  } catch (const async::Cancelled&) {
    return true;
  } catch (...) {  // any other outcome is a failure
    return false;
  }
}

// Whether the failure is one of an order that does not read.
bool unreadable(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const halvane::KeyError&) {
    return true;
  } catch (const halvane::TypeError&) {
    return true;
  } catch (const halvane::ValueError&) {
    return true;
  } catch (...) {  // anything else is a failure of the work, not of reading
    return false;
  }
}

// Logs a task beside the claims that failed, once, when the slot forgets it; a cancelled one was ended on purpose.
void reaped(const async::Task&, const std::exception_ptr& outcome) {
  if (outcome && !is_cancelled(outcome)) {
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
  if (!options_.play) {
    options_.play = [](halvane::delivery::SpeakerTarget target, std::string media_url, std::optional<int> volume,
                       double timeout_s, const halvane::delivery::RefindSettings& settings) {
      return halvane::delivery::play_or_refind(std::move(target), std::move(media_url), volume, timeout_s, settings);
    };
  }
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
        auto body = [this, order]() -> async::Awaitable<void> { co_await answer_in_background(order); };
        plays_->start("order " + order.given_kind.get<std::string>(), std::move(body));
        continue;
      }
      co_await in_line(std::move(order));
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

async::Awaitable<void> Orders::in_line(Order order) {
  const Json& kind = order.given_kind;
  const Json& given_id = order.given_id;
  std::exception_ptr failure;
  try {
    co_await carry_out_and_answer(order);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const client::AgentClientError&) {
    throw;  // the follow loop stops serving, pauses or backs off
  } catch (...) {  // a failure of the work itself, below
    failure = std::current_exception();
  }
  // A search whose sweep broke, a probe that failed outright: the work failed, not the following of the server.
  // The order is left for the server, and the claims go on.
  if (failure) {
    log().error("agent.order_failed",
                {{"job_id", given_id},
                 {"kind", kind},
                 {"error", reading::described(failure)},
                 {"next", "no result is posted; the server closes the order when its lock runs out"}});
  }
}

async::Awaitable<void> Orders::answer_in_background(Order order) {
  const Json& kind = order.given_kind;
  const Json& given_id = order.given_id;
  std::exception_ptr lost;
  try {
    co_await carry_out_and_answer(order);
  } catch (const client::UnreachableError&) {
    lost = std::current_exception();
  } catch (const client::RevokedError&) {
    lost = std::current_exception();
  }
  // No supervisor above this task backs off: an answer the server cannot be given costs that answer alone.
  if (lost) {
    log().error("agent.order_answer_lost",
                {{"job_id", given_id}, {"kind", kind}, {"error", failure_message(lost)}});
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
