#include "halvane_agent/serve.h"

#include <memory>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/logging.h"
#include "halvane_agent/assemble.h"
#include "halvane_agent/client.h"
#include "halvane_agent/diagnostics.h"
#include "halvane_agent/homekit.h"
#include "halvane_agent/memory_return.h"
#include "halvane_agent/pacing.h"
#include "halvane_agent/store.h"

namespace halvane_agent::serve {

namespace {

namespace async = halvane::async;

using log = halvane::logging::ModuleLogger<"halvane_agent.service">;

// From the stop hook to the end of the supervisor's run.
async::Awaitable<void> supervise(assemble::Assembled& agent, platform::Platform& platform,
                                 const credential::Credential& credential, const std::shared_ptr<StopRelay>& early) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto& loop = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
  // The hook outlives the run (it lasts as long as the loop): once the supervisor is gone, a stop finds nothing.
  std::weak_ptr<supervisor::Supervisor> supervisor = agent.supervisor;
  platform.on_stop(loop, [supervisor] {
    if (auto alive = supervisor.lock()) alive->stop();
  });
  if (early) {
    early->forward = [supervisor] {
      if (auto alive = supervisor.lock()) alive->stop();
    };
    if (early->requested) agent.supervisor->stop();
  }
  log().info("agent.started", {{"prefix", credential.prefix()}, {"home_id", credential.home_id().text()}});
  {
    const std::unique_ptr<platform::KeepAwake> awake = platform.keep_awake();
    co_await agent.supervisor->run();
  }
  log().info("agent.stopped");
}

async::Awaitable<void> with_client(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
                                   client::Client& client, const credential::Credential& credential,
                                   std::shared_ptr<StopRelay> early) {
  // The parts that free much (taking a plan, reading the held plans, following them, a round of downloads) ask
  // it to hand memory back; it does so once they have been quiet for a while. Closed after the parts.
  MemoryReturn memory(co_await boost::asio::this_coro::executor);
  // The home's HomeKit bridge, on our HAP library; it follows the plans as a duty, the firer presses through it,
  // and the supervisor stops it at the end of the run. It outlives the parts' closing.
  homekit::BridgeOptions bridging;
  bridging.driver_factory = halvane::homekit::make_driver;
  bridging.memory_return = &memory;
  // Its watch is a bound: ended on the firer's tick at or before it, it wakes the hub no more often than the tick.
  bridging.sleep = pacing::at_most();
  auto bridge = std::make_shared<homekit::AgentBridge>(config, store, client, std::move(bridging));
  assemble::AssembleOptions options;
  options.bridge = bridge.get();
  options.memory_return = &memory;
  // The firer presses a rule's HomeKit event through the bridge as its moment fires.
  options.press = [following = bridge.get()](halvane::time::Uuid rule_id) { return following->press(rule_id); };
  auto agent = std::make_shared<assemble::Assembled>(assemble::assemble(config, platform, store, client, options));
  // Named first: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
  async::Cleanup close_parts = [agent, bridge] { return agent->close(); };
  async::Cleanup close_memory = [&memory] { return memory.close(); };
  co_await async::co_finally(supervise(*agent, platform, credential, early), std::move(close_parts),
                             std::move(close_memory));
}

async::Awaitable<void> with_store(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
                                  const credential::Credential& credential, std::shared_ptr<StopRelay> early) {
  client::Client client(config.server, std::make_shared<const credential::Credential>(credential));
  async::Cleanup close_client = [&client] { return client.aclose(); };
  co_await async::co_finally(with_client(config, platform, store, client, credential, std::move(early)),
                             std::move(close_client));
}

}  // namespace

async::Awaitable<void> serve(const config::AgentConfig& config, platform::Platform& platform,
                             credential::Credential credential, std::shared_ptr<StopRelay> early_stop) {
  // First of all, so that every warning and error of the run, from the store's opening on, is kept for support.
  diagnostics::RECENT_ERRORS.install();
  store::Store store = co_await store::Store::open(config.state_dir / std::string(store::STORE_FILE));
  async::Cleanup close_store = [&store] { return store.close(); };
  co_await async::co_finally(with_store(config, platform, store, credential, std::move(early_stop)),
                             std::move(close_store));
}

}  // namespace halvane_agent::serve
