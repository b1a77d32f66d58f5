// The bridge's driver and the thread it runs on: one start attempt builds the driver, serves it on the bridge's own
// loop until it is stopped, and tells the agent's side where it stands.
#include "halvane_agent/homekit/bridge_impl.h"

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "halvane/errors.h"
#include "halvane/redact.h"
#include "halvane/threads/naming.h"

namespace halvane_agent::homekit {

namespace {

// Starts `body` as a task of the bridge's loop. A failure that escapes it is logged under the task's name and ends
// that task only; nobody joins it.
void start_on(BridgeLoop& loop, std::string name, std::function<async::Awaitable<void>()> body) {
  async::Task::spawn(loop.context().get_executor(), name,
                     [name, body = std::move(body)]() -> async::Awaitable<void> {
                       std::exception_ptr failure;
                       try {
                         co_await body();
                       } catch (const async::Cancelled&) {
                         throw;
                       } catch (...) {  // logged below, outside the handler
                         failure = std::current_exception();
                       }
                       if (failure) {
                         log().exception("homekit.task_failed",
                                         {{"task", name},
                                          {"error", halvane::logging::failure_message(failure)},
                                          {"next", "the bridge goes on without it"}},
                                         failure);
                       }
                     });
}

}  // namespace

// ---- starting
// -----------------------------------------------------------------------------------------------------------
async::Awaitable<void> AgentBridge::Core::start(BridgeBlock block) {
  std::string locked_key(LOCKED_KEY);
  Json marker = co_await store.get(std::move(locked_key));
  bool locked = !marker.is_null();
  std::shared_ptr<Attempt> earlier = read(last_attempt_);
  if (earlier && earlier->alive()) {
    // An earlier thread that outlived its stop may still hold the port and its fields: the duty tries again.
    throw halvane::RuntimeError("an earlier HomeKit bridge thread is still ending");
  }
  auto attempt = std::make_shared<Attempt>();
  {
    std::lock_guard lock(mutex);
    state_ = BridgeState::STARTING;
    attempt_ = attempt;
    last_attempt_ = attempt;
  }
  // Never joined: a driver that does not stop must not hold up the hub's exit. The thread may then still hand jobs
  // to the worker pools while the process exits; a pool stopped at exit drops them.
  std::thread([self = shared_from_this(), attempt, block, locked, dnd_until = dnd_until_] {
    self->serve(attempt, block, locked, dnd_until);
  }).detach();
  double limit = options.timings.start_wait_s;
  bool settled = co_await attempt->settled.wait_for(limit);
  if (!settled) {
    log().warning("homekit.bridge_slow_start",
                  {{"waited_s", limit}, {"next", "the hub fires meanwhile; the bridge's own line follows"}});
  }
}

void AgentBridge::Core::serve(std::shared_ptr<Attempt> attempt, BridgeBlock block, bool locked,
                              std::optional<Instant> dnd_until) {
  halvane::threads::name_this_thread("homekit-bridge");
  auto loop = std::make_shared<BridgeLoop>();
  std::shared_ptr<BridgeDriver> driver;
  try {
    driver = build_driver(attempt, loop, block, locked, dnd_until);
  } catch (...) {  // any failure of the build: the bridge is down until the next plan or start
    set_state(attempt, BridgeState::FAILED);
    log().exception("homekit.bridge_failed",
                    {{"stage", "build"},
                     {"next", "the hub fires as usual; the bridge is tried again with the next plan or restart"}});
    loop->close();
    attempt->end();
    return;
  }
  {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) {
      driver_ = driver;
      loop_ = loop;
    }
  }
  // A stop that came during the build: the bridge never starts serving.
  if (!attempt->cancelled.load()) {
    // The start holds no share of the bridge, its driver or its loop, which this thread holds while the loop runs: a
    // start that a stop leaves waiting on the loop (between its announcement's probes) goes with the loop, where a
    // share would keep the loop, and so the start itself, for good.
    start_on(*loop, "homekit-start",
             [this, attempt, driver = driver.get(), loop = loop.get()]() -> async::Awaitable<void> {
               bool listening = co_await async_start(attempt, *driver);
               attempt->settle();
               if (!listening) {
                 loop->stop();
               } else if (attempt->cancelled.load()) {
                 schedule_stop(*loop, *driver);
               }
             });
    try {
      loop->run();
    } catch (...) {  // a failure that escaped the loop ends this attempt like a stop
      log().exception("homekit.bridge_failed",
                      {{"stage", "serve"},
                       {"next", "the hub fires as usual; the bridge is tried again with the next plan or restart"}});
    }
  }
  loop->close();
  {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) {
      if (loop_ == loop) loop_.reset();
      if (state_ == BridgeState::RUNNING || state_ == BridgeState::MDNS_FAILED) state_ = BridgeState::STOPPED;
    }
  }
  attempt->end();
}

std::shared_ptr<BridgeDriver> AgentBridge::Core::build_driver(const std::shared_ptr<Attempt>& attempt,
                                                              const std::shared_ptr<BridgeLoop>& loop,
                                                              const BridgeBlock& block, bool locked,
                                                              std::optional<Instant> dnd_until) {
  std::filesystem::path state_path = config.state_dir / STATE_FILE;
  std::shared_ptr<PairingGuard> guard = make_guard(locked);
  std::shared_ptr<BridgeDriver> driver = make_served_driver(loop, block, state_path);
  driver->set_proof_guard([guard](const Bytes& proof, const ProofCheck& check) { return guard->verify(proof, check); });
  driver->set_setup_id(block.setup_id);
  BridgeAccessory& bridge = make_bridge_accessory(*driver, block);
  auto set = std::make_shared<AccessorySet>(*driver, bridge, loop_hooks(loop), scene_runner());
  show_first(attempt, *set, block, dnd_until);
  {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) {
      accessories_ = set;
      guard_ = guard;
    }
  }
  driver->add_bridge();
  std::filesystem::permissions(state_path, STATE_FILE_MODE, std::filesystem::perm_options::replace);
  return driver;
}

std::shared_ptr<PairingGuard> AgentBridge::Core::make_guard(bool locked) {
  std::weak_ptr<Core> weak = weak_from_this();
  return std::make_shared<PairingGuard>(locked, [weak](int wrong_codes) {
    if (auto self = weak.lock()) self->pairing_locked(wrong_codes);
  });
}

std::shared_ptr<BridgeDriver> AgentBridge::Core::make_served_driver(const std::shared_ptr<BridgeLoop>& loop,
                                                                    const BridgeBlock& block,
                                                                    const std::filesystem::path& state_path) {
  halvane::homekit::DriverOptions driver_options;
  driver_options.loop = loop;
  driver_options.advertised_address = config.publish_ip;
  driver_options.listen_address = listen_address(config.publish_ip);
  driver_options.port = static_cast<std::uint16_t>(config.homekit_port);
  driver_options.state_file = state_path;
  driver_options.setup_code = ascii_bytes(block.pairing_code);
  driver_options.advertiser = options.advertiser;
  auto served = std::make_shared<Served>();
  served->loop = loop;
  served->driver = options.driver_factory(std::move(driver_options));
  if (!served->driver) throw halvane::RuntimeError("the driver factory answered no driver");
  return std::shared_ptr<BridgeDriver>(served, served->driver.get());
}

BridgeAccessory& AgentBridge::Core::make_bridge_accessory(BridgeDriver& driver, const BridgeBlock& block) {
  BridgeAccessory& bridge = driver.make_bridge(std::string(BRIDGE_NAME));
  bridge.on_setup_message([home_id = block.home_id.text()] {
    log().info("homekit.awaiting_pairing", {{"home_id", home_id}});
  });
  bridge.set_info(std::string(BRIDGE_NAME), "Bridge", block.home_id.text());
  return bridge;
}

BridgeHooks AgentBridge::Core::loop_hooks(const std::shared_ptr<BridgeLoop>& loop) {
  std::weak_ptr<BridgeLoop> weak_loop = loop;
  BridgeHooks hooks;
  hooks.start = [weak_loop](std::function<async::Awaitable<void>()> body) {
    auto held = weak_loop.lock();
    if (!held) return;
    // The body's function goes with the task, which a closed loop destroys unfinished.
    start_on(*held, "homekit-accessory", std::move(body));
  };
  hooks.later = [weak_loop](double delay_s, std::function<void()> call) {
    if (auto held = weak_loop.lock()) held->later(delay_s, std::move(call));
  };
  return hooks;
}

SceneRunner AgentBridge::Core::scene_runner() {
  // The call waits on the bridge's loop holding no share of the bridge, which owns that loop: a wait the stop leaves
  // unfinished goes with the loop. The bridge outlives every turn of its loop, since the thread that runs the loop
  // holds it.
  std::weak_ptr<Core> weak = weak_from_this();
  return [weak](std::string scene, std::optional<Uuid>, std::int64_t aid) -> async::Awaitable<bool> {
    Core* core = nullptr;
    if (auto self = weak.lock()) core = self.get();
    if (core == nullptr) co_return false;
    co_return co_await core->run_on_server(std::move(scene), aid);
  };
}

void AgentBridge::Core::show_first(const std::shared_ptr<Attempt>& attempt, AccessorySet& set,
                                   const BridgeBlock& block, std::optional<Instant> dnd_until) {
  Instant now = clock.now();
  bool prayer = block.prayer_time(now);
  bool quiet = quiet_at(dnd_until, now);
  {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) {
      shown_prayer_ = prayer;
      shown_quiet_ = quiet;
    }
  }
  set.show_prayer_time(prayer);
  set.show_quiet(quiet);
  set.apply(block.accessories);
}

async::Awaitable<bool> AgentBridge::Core::async_start(std::shared_ptr<Attempt> attempt, BridgeDriver& driver) {
  std::exception_ptr failure;
  try {
    co_await driver.start();
  } catch (...) {  // told apart below by how far the start came
    failure = std::current_exception();
  }
  if (failure) {
    std::string description;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      description = halvane::logging::failure_text(error);
    } catch (...) {  // not a std::exception: its kind is unknown
      description = "unknown error";
    }
    if (!driver.announcement_made()) {
      set_state(attempt, BridgeState::FAILED);
      log().exception("homekit.bridge_failed",
                      {{"stage", "listen"},
                       {"port", driver.port()},
                       {"next", "free the port or set HALVANE_AGENT_HOMEKIT_PORT, then restart the hub"}},
                      failure);
      co_return false;
    }
    set_state(attempt, BridgeState::MDNS_FAILED);
    log().error("homekit.mdns_failed",
                {{"code", halvane::ErrorCode::HOMEKIT_MDNS_FAILED},
                 {"port", driver.port()},
                 {"error", description},
                 {"next",
                  "the bridge listens but no Home app can find it; the hub needs host networking and mDNS on "
                  "its LAN (docs/agent.md)"}});
    co_return true;
  }
  // A start that a stop overtook: the caller stops it again at once, and this side hears nothing of it.
  if (attempt->cancelled.load()) co_return true;
  set_state(attempt, BridgeState::RUNNING);
  std::shared_ptr<AccessorySet> set = owns(attempt) ? read(accessories_) : nullptr;
  log().info("homekit.bridge_started", {{"port", driver.port()},
                                        {"address", driver.address()},
                                        {"paired", driver.paired()},
                                        {"accessories", set ? set->records().size() : 0}});
  co_return true;
}

// ---- stopping
// -------------------------------------------------------------------------------------------------------------
void AgentBridge::Core::schedule_stop(BridgeLoop& loop, BridgeDriver& driver) {
  // Like the start, the stop holds no share of what it stops: the bridge thread holds them while the loop runs.
  start_on(loop, "homekit-stop", [loop = &loop, driver = &driver]() -> async::Awaitable<void> {
    bool failed = false;
    try {
      co_await driver->stop();
    } catch (...) {  // the loop is stopped regardless
      failed = true;
      log().exception("homekit.stop_failed", {{"next", "the loop is stopped regardless"}});
    }
    if (failed) {
      try {
        driver->stop_server();
      } catch (...) {  // quietly: the loop ends anyway
      }
    }
    loop->stop();
  });
}

async::Awaitable<void> AgentBridge::Core::stop() {
  std::shared_ptr<Attempt> attempt = read(attempt_);
  // Marked before the loop is read: a start that hands its loop over after the read sees the mark and never serves,
  // and one that handed it over before is stopped on it.
  if (attempt) attempt->cancelled.store(true);
  if (options.inside_stop) options.inside_stop();
  const auto [state, loop, set, driver, guard] = snapshot();
  if (attempt) {
    // A loop that ended meanwhile drops the call: only the wait remains.
    if (loop && attempt->alive()) to_bridge<StopRule::DROP>([loop, driver] { schedule_stop(*loop, *driver); });
    double limit = options.timings.stop_wait_s;
    bool ended = co_await attempt->ended.wait_for(limit);
    if (!ended) {
      log().warning("homekit.bridge_stop_slow",
                    {{"waited_s", limit}, {"next", "the thread is a daemon and ends with the process"}});
    }
    {
      std::lock_guard lock(mutex);
      if (attempt_ == attempt) {
        attempt_.reset();
        // The attempt is over for this side even when its thread lives on: nothing more is handed to it.
        loop_.reset();
        accessories_.reset();
        shown_quiet_.reset();
        shown_prayer_.reset();
        if (state_ == BridgeState::RUNNING || state_ == BridgeState::MDNS_FAILED || state_ == BridgeState::STARTING) {
          state_ = BridgeState::STOPPED;
        }
      }
    }
    log().info("homekit.bridge_stopped");
  }
  // What the bridge's side handed to this loop ends with the bridge: scene calls are cancelled, but a lock-out
  // marker write finishes, or ten wrong codes just before a stop would be forgotten at the next start. A marker
  // handed over just before the bridge ended may not have reached this loop yet: it starts here. None is cancelled:
  // one cancelled before its first step would never write.
  if (handed_) {
    handed_->cancel_all();
    co_await handed_->join_all();
  }
  start_to_finish(co_await boost::asio::this_coro::executor);
  if (markers_) co_await markers_->join_all();
}

}  // namespace halvane_agent::homekit
