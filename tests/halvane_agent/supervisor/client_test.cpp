// The supervisor over the real agent-protocol client and a fake server on loopback: one plan taken, kept and
// acknowledged end to end, and a stop that ends a wait the server is holding.
#include <chrono>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane_agent/client.h"
#include "halvane_agent/supervisor.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/log_capture.h"
#include "support/supervisor_fakes.h"

namespace {

namespace async = halvane::async;
namespace supervisor = halvane_agent::supervisor;
using async::Awaitable;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;

// Nothing is held at the start, so the first wait sends revision 0. The answer names 5, which
// leads to the fetch, the acknowledgement and a second wait that sends 5. That wait is never
// answered, so the stop always meets a request in flight.
TEST(SupervisorClient, TakesAndAcknowledgesAPlanFromTheServer) {
  FakeAgentServer server;
  // The answers are taken in order: the first wait is answered at once, the second is held open.
  server.on("GET", "/agent/v1/wait",
            std::vector<Answer>{
                Answer::json({{"plan_revision", 5}, {"orders", false}, {"server_time", "2025-03-01T09:00:00Z"}}),
                Answer::stalled()});
  server.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(5, halvane::test::test_plan(5))));
  server.on(
      "POST", "/agent/v1/plan/ack",
      Answer::json(
          {{"acked_revision", 5}, {"serving_since", "2025-03-01T08:00:00Z"}, {"handover_at", "2025-03-01T09:01:00Z"}}));

  halvane::test::SupervisorRig rig;
  halvane::test::LogCapture logs;
  // An empty Prepared counts as prepared, with nothing said about how long the plan is cached; the
  // acknowledgement then carries a null cached_until.
  rig.slots.prepare_plan =
      [](std::shared_ptr<const halvane_agent::store::HeldPlan>) -> Awaitable<std::optional<halvane_agent::Prepared>> {
    co_return halvane_agent::Prepared{};
  };
  std::vector<halvane_agent::store::HeldPlan> acknowledged;
  const auto started = std::chrono::steady_clock::now();
  double stop_took_s = 0;
  halvane::test::run_rig(rig, [&]() -> Awaitable<void> {
    // The client is declared before the adapter and the supervisor built on it, so it is destroyed
    // last.
    halvane_agent::client::Client client(server.url(), rig.client.credential());
    supervisor::ClientAdapter serving(client);
    supervisor::Supervisor supervisor(rig.config, rig.platform, rig.store, serving, rig.slots, rig.options);
    const auto executor = co_await boost::asio::this_coro::executor;
    async::Task runner = async::Task::spawn(executor, "serve", [&] { return supervisor.run(); });
    // A second wait request means the first pass is over, acknowledgement included. The ten
    // seconds bound the loop, so a supervisor that never gets there fails the checks below instead
    // of hanging the test.
    while (server.requests("GET", "/agent/v1/wait").size() < 2 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      co_await async::sleep(0.005);
    }
    const auto stopping = std::chrono::steady_clock::now();
    supervisor.stop();
    // The join hands back the error the task ended with; null means that run() returned normally
    // after the stop.
    const std::exception_ptr error = co_await runner.join();
    stop_took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    EXPECT_FALSE(error);
    // Closed only after the runner has ended, when the supervisor no longer has a call open on it.
    co_await client.aclose();
    acknowledged = co_await rig.store.acknowledged_plans();
  });

  std::vector<halvane::test::RecordedRequest> requests;  // the long-poll's; the beat goes its own way
  for (auto& request : server.requests()) {
    if (request.path != "/agent/v1/status") requests.push_back(std::move(request));
  }
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/agent/v1/wait?plan_revision=0");
  EXPECT_EQ(requests[1].target, "/agent/v1/plan");
  EXPECT_EQ(requests[2].target, "/agent/v1/plan/ack");
  EXPECT_EQ(requests[2].body, R"({"revision":5,"cached_until":null})");
  EXPECT_EQ(requests[3].target, "/agent/v1/wait?plan_revision=5");
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(acknowledged[0].plan, halvane::test::test_plan(5));
  // The handover kept is the instant the server named in its answer to the acknowledgement, not
  // one worked out here.
  EXPECT_EQ(acknowledged[0].handover_at, halvane::time::parse_instant("2025-03-01T09:01:00Z"));
  EXPECT_EQ(logs.events("agent.plan_acknowledged").size(), 1u);
  EXPECT_LT(stop_took_s, 10.0);  // the held wait ended with the stop, not at its 35 s read limit
}

}  // namespace
