#include "halvane_agent/assemble.h"

#include <cstdint>
#include <exception>
#include <utility>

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

}  // namespace

Assembled assemble(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
                   client::Client& client, AssembleOptions options) {
  Assembled agent;
  // Listens only from the first URL asked for, so a hub that never plays opens no socket.
  agent.media = std::make_unique<media_server::MediaServer>(static_cast<std::uint16_t>(config.media_port),
                                                            config.publish_ip);
  agent.capabilities = std::make_unique<capabilities::MeasuringWatch>(config, platform);
  agent.serving = std::make_unique<service::ClientAdapter>(client);
  agent.audio = std::make_unique<audio::AudioCache>(config, platform, store, std::move(options.audio_transport),
                                                    options.clock);
  audio::AudioCache* cache = agent.audio.get();
  agent.closings.push_back({"audio", [cache] { return cache->aclose(); }});
  media_server::MediaServer* media = agent.media.get();
  agent.closings.push_back({"media", [media] { return stop_media(media); }});

  // The duties and the acknowledgement hooks, fixed once built. Of the parts that have them, only the bridge is
  // carried by this build so far (the firer and the reconciler are not).
  std::vector<service::Duty> duties;
  std::vector<std::function<void()>> told_of_acknowledgements;
  if (auto* following = dynamic_cast<service::FollowingBridge*>(options.bridge)) {
    duties.push_back([following] { return following->run(); });
    told_of_acknowledgements.push_back([following] { following->plans_changed(); });
  }

  service::Slots slots;
  slots.prepare_plan = [cache](const store::HeldPlan& plan) { return cache->prepare(plan); };
  if (!told_of_acknowledgements.empty()) {
    slots.plan_acknowledged = [hooks = std::move(told_of_acknowledgements)] {
      for (const auto& hook : hooks) hook();
    };
  }
  slots.duties = std::move(duties);
  slots.bridge = options.bridge;

  service::Supervisor::Options supervising;
  supervising.capabilities = agent.capabilities.get();
  supervising.clock = options.clock;
  supervising.server_key = options.server_key;
  agent.supervisor = std::make_shared<service::Supervisor>(config, platform, store, *agent.serving, std::move(slots),
                                                           std::move(supervising));
  return agent;
}

}  // namespace halvane_agent::assemble
