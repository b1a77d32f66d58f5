#include "halvane_agent/assemble.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "halvane/delivery/refind.h"
#include "halvane_agent/pacing.h"

namespace halvane_agent::assemble {

halvane::async::Awaitable<void> Assembled::close() {
  std::exception_ptr first;
  for (const Closing& closing : closings) {
    // One part that cannot be released must not keep the others open.
    try {
      co_await closing.close();
    } catch (...) {  // a failure or a cancellation alike: the next part is still released, then it is passed on
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

namespace {

// Stopping joins the server's thread: done on a worker so the event loop stays free.
halvane::async::Awaitable<void> stop_media(media_server::MediaServer* media) {
  auto stop = [media] { media->stop(); };
  co_await halvane::async::offload(std::move(stop));
}

// The parts the duties share: the capabilities, the speakers, the re-finds, the client as the supervisor calls it,
// the audio cache and the media server, with the releases of the last two. Answers the plans' views.
std::shared_ptr<plans::Views> build_shared_parts(Assembled& agent, const config::AgentConfig& config,
                                                 platform::Platform& platform, store::Store& store,
                                                 client::Client& client, AssembleOptions& options) {
  // Listens only from the first URL asked for, so a hub that never plays opens no socket.
  agent.media =
      std::make_unique<media_server::MediaServer>(static_cast<std::uint16_t>(config.media_port), config.publish_ip);
  agent.capabilities =
      std::make_unique<capabilities::MeasuringWatch>(config, platform, capabilities::MeasureNow{}, options.sleep);
  agent.speakers = std::make_unique<firing::Speakers>();
  agent.refinds = std::make_unique<Refinds>(store);
  agent.serving = std::make_unique<supervisor::ClientAdapter>(client);
  // One view per plan revision, read once and shared by the audio cache and the firer.
  auto views = std::make_shared<plans::Views>();
  agent.audio =
      std::make_unique<audio::AudioCache>(config, platform, store, std::move(options.audio_transport), options.clock,
                                          audio::DownloadTimeouts{}, views, options.memory_return);
  audio::AudioCache* cache = agent.audio.get();
  agent.closings.push_back({"audio", [cache] { return cache->aclose(); }});
  media_server::MediaServer* media = agent.media.get();
  agent.closings.push_back({"media", [media] { return stop_media(media); }});
  return views;
}

// The firer, with the clock's watch when the caller keeps no answer of its own.
void build_firer(Assembled& agent, const config::AgentConfig& config, platform::Platform& platform,
                 store::Store& store, AssembleOptions& options, const halvane::delivery::SenderSettings& settings,
                 std::shared_ptr<plans::Views> views) {
  firing::FirerOptions firing;
  firing.play = options.play;
  firing.settings = settings;
  firing.press = std::move(options.press);
  firing.clock = options.clock;
  // A step of the system's wall clock ends the tick at once where the system tells of it; a clock of the caller's
  // own is stepped by no one the system could tell of.
  if (options.clock == nullptr) agent.clock_steps = platform.step_watch();
  firing.sleep = pacing::ticking(options.sleep, options.clock, agent.clock_steps.get());
  firing.capabilities = agent.capabilities.get();
  if (options.clock_trusted) {
    firing.clock_trusted = std::move(options.clock_trusted);
  } else {
    agent.clock_trust = std::make_unique<firing::ClockTrustWatch>(
        store, platform, options.clock ? *options.clock : halvane::async::system_clock());
    firing.clock_trusted = agent.clock_trust->reader();
    firing.ask_clock_trusted = [&store, &platform] { return firing::clock_trusted(store, platform); };
  }
  firing.views = std::move(views);
  firing.memory_return = options.memory_return;
  media_server::MediaServer* media = agent.media.get();
  // Hashing the file is blocking: the firer calls this on a worker thread.
  auto url_for = [media](const std::string& sha256, const std::filesystem::path& path,
                         const std::vector<std::optional<std::string>>& addresses) {
    return media->url_for(sha256, path, addresses);
  };
  agent.firer = std::make_unique<firing::Firer>(config, store, std::move(url_for), *agent.speakers, *agent.refinds,
                                                std::move(firing));
}

// The orders, released first of the parts.
void build_orders(Assembled& agent, const config::AgentConfig& config, client::Client& client,
                  AssembleOptions& options, const halvane::delivery::SenderSettings& settings) {
  // The orders get the diagnostics' collection, not the collector.
  orders::OrdersOptions ordering;
  ordering.play = std::move(options.play);
  ordering.settings = settings;
  ordering.capabilities = agent.capabilities.get();
  ordering.diagnostics = [collector = agent.diagnostics.get()] { return collector->collect(); };
  agent.orders = std::make_unique<orders::Orders>(config, client, *agent.audio, *agent.media, *agent.speakers,
                                                  std::move(ordering));
  // Their plays use the audio cache, the media server and the client: they end before those are released.
  orders::Orders* orders = agent.orders.get();
  agent.closings.insert(agent.closings.begin(), {"orders", [orders] { return orders->close(); }});
}

// What the supervisor runs and tells: the duties, the plan's preparation and the acknowledgement hooks.
supervisor::Slots supervisor_slots(Assembled& agent, supervisor::Bridge* bridge) {
  // The duties and the acknowledgement hooks, fixed once built: the firer first, then the reconciler, then a
  // bridge that follows the plans itself; the clock's watch, when the hub keeps one, last.
  firing::Firer* firer = agent.firer.get();
  reconcile::Reconciler* reconciler = agent.reconciler.get();
  std::vector<supervisor::Duty> duties{[firer] { return firer->run(); }, [reconciler] { return reconciler->run(); }};
  std::vector<std::function<void()>> told_of_acknowledgements{[firer] { firer->plans_changed(); }};
  if (auto* following = dynamic_cast<supervisor::FollowingBridge*>(bridge)) {
    duties.push_back([following] { return following->run(); });
    told_of_acknowledgements.push_back([following] { following->plans_changed(); });
  }

  supervisor::Slots slots;
  if (firing::ClockTrustWatch* watch = agent.clock_trust.get()) {
    duties.push_back([watch] { return watch->run(); });
    // The supervisor writes the last sync: the watch takes it from there rather than from the store at each ask.
    slots.last_sync_kept = [watch](std::optional<platform::LastSync> last_sync) { watch->kept(std::move(last_sync)); };
  }

  audio::AudioCache* cache = agent.audio.get();
  slots.prepare_plan = [cache](std::shared_ptr<const store::HeldPlan> plan) { return cache->prepare(std::move(plan)); };
  slots.plan_acknowledged = [hooks = std::move(told_of_acknowledgements)] {
    for (const auto& hook : hooks) hook();
  };
  // An acknowledgement the store could not take yet governs from memory meanwhile, and a refused one whose
  // withdrawal it could not take governs no more.
  auto* following = dynamic_cast<supervisor::FollowingBridge*>(bridge);
  slots.acknowledged_in_memory = [firer, following](AcknowledgedInMemory held) {
    if (following != nullptr) following->acknowledged_in_memory(held);
    firer->acknowledged_in_memory(std::move(held));
  };
  orders::Orders* orders = agent.orders.get();
  slots.run_orders = [orders] { return orders->run(); };
  slots.duties = std::move(duties);
  slots.bridge = bridge;
  return slots;
}

}  // namespace

Assembled assemble(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
                   client::Client& client, AssembleOptions options) {
  Assembled agent;
  // Every wait of the duties is waited as asked; only the firer's tick keeps to the wall clock's
  // whole seconds (pacing.h).
  const halvane::async::Sleep& sleep = options.sleep;
  std::shared_ptr<plans::Views> views = build_shared_parts(agent, config, platform, store, client, options);

  // The firer and the orders play alike: through one Player, with the settings read once.
  if (!options.play) options.play = halvane::delivery::play_or_refind;
  const halvane::delivery::SenderSettings settings = config::sender_settings(config);
  build_firer(agent, config, platform, store, options, settings, std::move(views));

  reconcile::ReconcilerOptions reconciling;
  reconciling.sleep = sleep;
  agent.reconciler = std::make_unique<reconcile::Reconciler>(store, client, reconcile::refinds_of(*agent.refinds),
                                                             std::move(reconciling));

  diagnostics::DiagnosticsOptions diagnosing;
  diagnosing.clock = options.clock;
  diagnosing.registry = agent.speakers.get();
  agent.diagnostics = std::make_unique<diagnostics::Diagnostics>(config, platform, store, std::move(diagnosing));

  build_orders(agent, config, client, options, settings);

  supervisor::Supervisor::Options supervising;
  supervising.capabilities = agent.capabilities.get();
  supervising.clock = options.clock;
  supervising.sleep = sleep;
  supervising.server_key = options.server_key;
  supervising.memory_return = options.memory_return;
  agent.supervisor = std::make_shared<supervisor::Supervisor>(config, platform, store, *agent.serving,
                                                              supervisor_slots(agent, options.bridge),
                                                              std::move(supervising));
  return agent;
}

}  // namespace halvane_agent::assemble
