// AgentBridge: following the plans, the bridge thread, starting and stopping, keeping HomeKit current, presses,
// the scene runner, the lock-out marker, the pairing reset and the beat's document.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/errors.h"
#include "halvane/logging.h"
#include "halvane/process/process.h"
#include "halvane/redact.h"
#include "halvane_agent/homekit.h"
#include "halvane_agent/homekit/loop.h"
#include "halvane_agent/platform/this_process.h"

namespace halvane_agent::homekit {

namespace async = halvane::async;
using halvane::json::Json;
using halvane::time::utc_text;

namespace {

// Runs a HomeKit bridge beside the agent, split over two loops. On the agent's loop, run follows
// the newest acknowledged plan and starts, updates, stops or resets the bridge. Each start gets
// its own detached thread, which builds a driver and serves it on a BridgeLoop. The sides share
// the fields under Core's mutex and otherwise hand each other work: on_loop and on_bridge_loop
// post to the bridge, to_agent posts back. An Attempt identifies one start, so a thread that
// outlived its stop cannot overwrite the state of a later one.
const halvane::logging::Logger& log() {
  static const halvane::logging::Logger logger = halvane::logging::get_logger("halvane_agent.homekit");
  return logger;
}

constexpr std::string_view EVERY_INTERFACE = "0.0.0.0";
// Owner read and write only, mode 0600, put on the driver's state file at the end of each build.
constexpr std::filesystem::perms STATE_FILE_MODE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
constexpr std::string_view LOOP_NOT_RUNNING = "the HomeKit bridge's loop is not running";

// Turns the pairing code into the bytes the driver takes. During a build the throw makes the whole
// attempt fail; in take_code it leaves the old code and the guard as they were.
Bytes ascii_bytes(const std::string& code) {
  // Read as unsigned so that bytes above 127 compare as large numbers: the UTF-8 lead byte 0xC3 is
  // 195 here, while a signed char would hold -61 and pass the test below.
  for (unsigned char c : code) {
    // The message never carries the code itself.
    if (c >= 0x80) throw halvane::ValueError("the pairing code is not ASCII text");
  }
  return Bytes(code.begin(), code.end());
}

// Builds the document a press answers with. The code and error keys are left out when absent, not
// written as null, so a delivered press carries just target and status.
Json press_answer(std::string_view status, std::optional<std::string_view> code, std::optional<std::string_view> error) {
  Json answer = Json::object();
  answer["target"] = "homekit_event";
  answer["status"] = status;
  if (code) answer["code"] = *code;
  if (error) answer["error"] = *error;
  return answer;
}

// Quiet Mode holds strictly before its end; at the end itself it is over.
bool quiet_at(const std::optional<Instant>& until, Instant now) { return until && now < *until; }

// One start of the bridge thread: what the thread and the agent's side share about it.
struct Attempt {
  // Set by a stop and read by the bridge thread without the mutex, hence atomic. It covers the
  // time before loop_ is published, when a stop has no loop to post to.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable changed;
  // True once the outcome of the start is known, good or bad; start waits for this one.
  bool settled = false;
  // True once the thread has finished with its loop and the shared fields; stop and the pairing
  // reset wait for this one.
  bool ended = false;

  void settle() {
    std::lock_guard lock(mutex);
    settled = true;
    changed.notify_all();
  }
  // Settles as well, because a failed build or an early cancel comes here without passing settle,
  // and start would otherwise sit out its whole limit.
  void end() {
    std::lock_guard lock(mutex);
    settled = true;
    ended = true;
    changed.notify_all();
  }
  bool alive() {
    std::lock_guard lock(mutex);
    return !ended;
  }
  // Blocks the calling thread, so the agent's side runs it through an offload. An attempt already
  // settled answers at once, and false means the limit passed first.
  bool wait_settled(double limit_s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(limit_s), [this] { return settled; });
  }
  bool wait_ended(double limit_s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(limit_s), [this] { return ended; });
  }
};

// The driver together with the loop it serves on: the driver goes first, the loop after it.
struct Served {
  // Held here so that the loop whose context the driver was given lives at least as long as the
  // driver.
  std::shared_ptr<BridgeLoop> loop;
  std::unique_ptr<Driver> driver;
  ~Served() { driver.reset(); }
};

}  // namespace

// The fixed text of each state. The return after the switch is reached only by a value outside the
// enum and reads as absent.
std::string_view state_text(BridgeState state) {
  switch (state) {
    case BridgeState::ABSENT: return "absent";
    case BridgeState::STARTING: return "starting";
    case BridgeState::RUNNING: return "running";
    case BridgeState::MDNS_FAILED: return "mdns_failed";
    case BridgeState::FAILED: return "failed";
    case BridgeState::STOPPED: return "stopped";
  }
  return "absent";
}

// An address that is missing or empty means listening on every interface; build_driver still
// passes the configured value unchanged as the advertised address.
std::string listen_address(const std::optional<std::string>& publish_ip) {
  if (publish_ip && !publish_ip->empty()) return *publish_ip;
  return std::string(EVERY_INTERFACE);
}

struct AgentBridge::Core : std::enable_shared_from_this<Core> {
  // The clock is picked from this->options, since the parameter of the same name has been moved
  // from by then. This relies on options being declared before clock, as members are initialised
  // in declaration order.
  Core(const config::AgentConfig& config, store::Store& store, client::Client& client, BridgeOptions options)
      : config(config), store(store), client(client), options(std::move(options)),
        clock(this->options.clock ? *this->options.clock : async::system_clock()) {}

  const config::AgentConfig config;
  // Held by reference, like the client, and used only from coroutines on the agent's loop; the
  // bridge thread reaches them through to_agent.
  store::Store& store;
  client::Client& client;
  const BridgeOptions options;
  const async::Clock& clock;

  // ---- shared with the bridge thread (under `mutex`, held only to read or write a field) ----
  mutable std::mutex mutex;
  BridgeState state_ = BridgeState::ABSENT;
  // Doubles as the ownership token: a thread writes shared fields only while this still points to
  // its own attempt.
  std::shared_ptr<Attempt> attempt_;       // the thread of the current attempt; none after a stop
  // Not cleared by a stop, so that start and the pairing reset can refuse to go on while a thread
  // that missed the stop limit is still alive.
  std::shared_ptr<Attempt> last_attempt_;  // the last thread started, kept to tell whether it still lives
  // Because it survives a stop, having a driver does not mean the bridge runs; check the state
  // too, as press and status do.
  std::shared_ptr<Driver> driver_;         // the driver last built; kept after a stop
  std::shared_ptr<PairingGuard> guard_;    // its guard
  std::shared_ptr<BridgeLoop> loop_;       // the bridge's loop while it runs
  std::shared_ptr<AccessorySet> accessories_;
  // What the accessories were last told about prayer time and, below, Quiet Mode. Empty means
  // nothing was told yet, so the next watch posts the value whatever it is.
  std::optional<bool> shown_prayer_;
  std::optional<bool> shown_quiet_;
  std::optional<async::Executor> agent_;  // the agent's loop, once run or follow ran; none once the bridge is gone

  // ---- the agent's loop only ----
  std::optional<BridgeBlock> block_;
  // The end of Quiet Mode as last learnt, from a plan or from the server's answer to a switch
  // press, whichever came later.
  std::optional<Instant> dnd_until_;
  std::optional<Instant> last_event_at_;
  // The token of the last reset carried out, loaded from the store by run, so a plan that still
  // carries it does not wipe the pairings again.
  std::optional<std::string> reset_done_;
  bool plans_changed_ = false;
  // Exists only while run sleeps; plans_changed sets it to cut the sleep short.
  std::shared_ptr<async::Event> wake_;
  std::unique_ptr<async::TaskSet> handed_;  // calls the bridge's side handed to the agent's loop
  std::unique_ptr<async::TaskSet> markers_;  // lock-out marker writes: a stop waits for them, never cancels them

  // The fields the agent's side acts on, read together.
  struct Snapshot {
    BridgeState state;
    std::shared_ptr<BridgeLoop> loop;
    std::shared_ptr<AccessorySet> accessories;
    std::shared_ptr<Driver> driver;
    std::shared_ptr<PairingGuard> guard;
  };
  // Copies the fields under one lock, so the loop, driver and state belong to the same moment. The
  // shared pointers keep the objects alive for the caller even if a stop clears the fields
  // meanwhile.
  Snapshot snapshot() const {
    std::lock_guard lock(mutex);
    return {state_, loop_, accessories_, driver_, guard_};
  }

  template <class T>
  T read(const T& field) const {
    // The mutex is not recursive, so neither read nor snapshot may be called while it is held. The
    // field passed in must be one that this mutex guards.
    std::lock_guard lock(mutex);
    return field;
  }
  // Writes the state only while `attempt` is still the current one.
  void set_state(const std::shared_ptr<Attempt>& attempt, BridgeState state) {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) state_ = state;
  }
  // Only tells about the moment of the call. Code that writes on the strength of it compares
  // attempt_ under the same lock as the write instead.
  bool owns(const std::shared_ptr<Attempt>& attempt) const {
    std::lock_guard lock(mutex);
    return attempt_ == attempt;
  }

  // ---- hand-offs ----
  // To the bridge's loop without waiting; dropped when there is no loop or it has closed.
  void on_loop(std::function<void()> call) {
    // The pointer is copied out first so that the post happens without Core's mutex held.
    std::shared_ptr<BridgeLoop> loop = read(loop_);
    if (!loop) return;
    try {
      loop->post(std::move(call));
    } catch (const LoopClosed&) {  // the loop ended under us: the call is dropped
    }
  }

  // Runs `work` on the bridge's loop and waits for its answer at most the press wait.
  template <class T>
  async::Awaitable<T> on_bridge_loop(std::function<T()> work) {
    // No loop is an error here, unlike in on_loop, because a caller is waiting for an answer. A
    // loop that closes before the post lets LoopClosed through to that caller.
    std::shared_ptr<BridgeLoop> loop = read(loop_);
    if (!loop) throw halvane::RuntimeError(std::string(LOOP_NOT_RUNNING));
    struct Outcome {
      async::Event done;
      std::optional<T> value;
      std::exception_ptr error;
    };
    // Shared between the caller and the posted job: after a timeout the job may still run, and it
    // then writes into memory it still owns rather than into a coroutine frame that is gone.
    auto outcome = std::make_shared<Outcome>();
    loop->post([outcome, work = std::move(work)] {
      try {
        outcome->value = work();
      } catch (...) {  // handed back to the caller as it is
        outcome->error = std::current_exception();
      }
      // Set last, after the value or the error is in place, since the waiting side reads them as
      // soon as it wakes.
      outcome->done.set();
    });
    bool answered = co_await outcome->done.wait_for(options.timings.press_wait_s);
    // The timeout gives up the wait, not the work: the posted job is not withdrawn and may still
    // take effect.
    if (!answered) throw halvane::TimeoutError("the HomeKit bridge's loop did not answer in time");
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
  }

  // From the bridge's side: starts `work` as a task of the agent's loop. False when the agent's loop is gone.
  // A stop cancels such tasks, except those `to_finish`, which it waits out.
  bool to_agent(std::string name, std::function<async::Awaitable<void>()> work, bool to_finish = false) {
    // Held across the post as well. The destructor clears agent_ under the same mutex, so once it
    // has done so nothing further can be posted.
    std::lock_guard lock(mutex);
    if (!agent_) return false;
    async::Executor agent = *agent_;
    boost::asio::post(agent, [self = shared_from_this(), agent, name = std::move(name), work = std::move(work),
                              to_finish] {
      auto& tasks = to_finish ? self->markers_ : self->handed_;
      // The set is created on the agent's loop, inside the posted call, which is why these two
      // fields need no lock.
      if (!tasks) tasks = std::make_unique<async::TaskSet>(agent);
      tasks->start(name, work);
    });
    return true;
  }

  void remember_agent_loop(async::Executor executor) {
    std::lock_guard lock(mutex);
    agent_ = std::move(executor);
  }

  // ---- following ----
  async::Awaitable<void> run();
  async::Awaitable<void> follow();
  async::Awaitable<void> start(BridgeBlock block);
  async::Awaitable<void> update(std::optional<BridgeBlock> previous, BridgeBlock block);
  async::Awaitable<void> reset_if_asked(BridgeBlock block);
  async::Awaitable<void> stop();
  void watch();

  // ---- the bridge thread and loop ----
  void serve(std::shared_ptr<Attempt> attempt, BridgeBlock block, bool locked, std::optional<Instant> dnd_until);
  std::shared_ptr<Driver> build_driver(const std::shared_ptr<Attempt>& attempt, const std::shared_ptr<BridgeLoop>& loop,
                                       const BridgeBlock& block, bool locked, std::optional<Instant> dnd_until);
  async::Awaitable<bool> async_start(std::shared_ptr<Attempt> attempt, std::shared_ptr<Driver> driver);
  static void schedule_stop(std::shared_ptr<BridgeLoop> loop, std::shared_ptr<Driver> driver);
  void apply_accessories(std::vector<HomekitAccessory> records);
  void take_code(const std::string& pairing_code);
  void pairing_locked(int wrong_codes);
  void forget_pairings();

  // ---- the scene runner ----
  bool run_on_server(const std::string& scene, std::int64_t aid);
  async::Awaitable<bool> ask_server(std::string scene, std::int64_t aid);
};

// ---- following the plans ----------------------------------------------------------------------------------------------
async::Awaitable<void> AgentBridge::Core::run() {
  // Stored before anything can start a bridge, so that its thread has a loop to hand scene calls
  // and markers to.
  remember_agent_loop(co_await boost::asio::this_coro::executor);
  std::string done_key(RESET_DONE_KEY);
  Json done = co_await store.get(std::move(done_key));
  reset_done_ = done.is_string() ? std::optional<std::string>(done.get<std::string>()) : std::nullopt;
  // Makes every run follow the plan once at its beginning, also when run is entered again after an
  // exception had left the flag cleared.
  plans_changed_ = true;
  for (;;) {
    if (plans_changed_) {
      // Cleared before following, not after: a plan that arrives while follow is suspended sets it
      // again and gets its own round.
      plans_changed_ = false;
      co_await follow();
      // Following read every held plan whole and kept only a small block of the newest: the rest goes back.
      co_await async::offload(&platform::return_freed_memory);
    }
    watch();
    // A plan noted during the memory release is taken up at once. Nothing suspends between this
    // check and setting wake_, so a change on this loop cannot slip in between and wait out the
    // sleep.
    if (plans_changed_) continue;
    auto wake = std::make_shared<async::Event>();
    wake_ = wake;
    // Ends on a new plan or after watch_s, whichever is first. The timed end is what lets prayer
    // time and Quiet Mode change on the bridge with no new plan.
    co_await wake->wait_for(options.timings.watch_s, options.sleep);
    wake_.reset();
  }
}

async::Awaitable<void> AgentBridge::Core::follow() {
  remember_agent_loop(co_await boost::asio::this_coro::executor);
  // The bridge reads only the plans' small members: their lists of items are never built.
  std::vector<store::HeldPlan> plans = co_await store.acknowledged_heads();
  std::optional<BridgeBlock> block;
  if (!plans.empty()) {
    // The list runs from oldest to newest, so the last entry is the one followed.
    const store::HeldPlan& newest = plans.back();
    try {
      block = BridgeBlock::of(newest.plan);
    } catch (const halvane::Error& error) {
      std::string_view kind = error.kind();
      // These three kinds mean the plan's content could not be read, and trying again would not
      // change that. Other errors go up to the caller of run.
      if (kind != "KeyError" && kind != "TypeError" && kind != "ValueError") throw;
      log().error("homekit.plan_unreadable", {{"revision", newest.revision},
                                              {"error", std::string(kind)},
                                              {"next", "the bridge keeps what it showed until a later plan"}});
      co_return;
    }
  }
  // A plan without a bridge, or no plan at all, takes the bridge down. The state becomes absent
  // after the stop, which by itself would leave stopped or failed.
  if (!block) {
    if (read(attempt_)) {
      log().info("homekit.bridge_absent", {{"next", "the plan carries no bridge; stopping"}});
      co_await stop();
    }
    {
      std::lock_guard lock(mutex);
      state_ = BridgeState::ABSENT;
    }
    block_.reset();
    co_return;
  }
  std::optional<BridgeBlock> previous = block_;
  // Taken only when the plan's own value moved. If a switch press set Quiet Mode to end at 18:00
  // and the next plan repeats its older value, the 18:00 from the press stays.
  if (!previous || previous->dnd_until != block->dnd_until) dnd_until_ = block->dnd_until;
  std::shared_ptr<Attempt> attempt = read(attempt_);
  // An attempt that failed or whose loop ended is still recorded but no longer alive, so the next
  // plan starts a fresh one instead of updating it.
  if (!attempt || !attempt->alive()) {
    co_await start(*block);
  } else {
    co_await update(previous, *block);
  }
  // Recorded only after the start or update went through. If that throws, the next round still
  // compares with the older block and hands over the differences again.
  block_ = block;
  co_await reset_if_asked(*block);
}

// Compares the present prayer time and Quiet Mode with what was last shown and posts only the
// differences. It does nothing before a plan has been followed or while no accessories exist.
void AgentBridge::Core::watch() {
  if (!block_) return;
  std::shared_ptr<AccessorySet> set = read(accessories_);
  if (!set) return;
  Instant now = clock.now();
  bool prayer = block_->prayer_time(now);
  bool quiet = quiet_at(dnd_until_, now);
  std::optional<bool> shown_prayer;
  std::optional<bool> shown_quiet;
  {
    std::lock_guard lock(mutex);
    shown_prayer = shown_prayer_;
    shown_quiet = shown_quiet_;
    // Written in the same lock as the reads, so a change is posted once and not again on each
    // round.
    shown_prayer_ = prayer;
    shown_quiet_ = quiet;
  }
  // An empty optional differs from both true and false, so the first round after a reset of the
  // field always posts.
  if (shown_prayer != prayer) on_loop([set, prayer] { set->show_prayer_time(prayer); });
  if (shown_quiet != quiet) on_loop([set, quiet] { set->show_quiet(quiet); });
}

// Brings a live bridge to a new plan without restarting it. Only parts that differ are posted;
// with no previous block both the accessories and the code are handed over.
async::Awaitable<void> AgentBridge::Core::update(std::optional<BridgeBlock> previous, BridgeBlock block) {
  if (!previous || previous->accessories != block.accessories) {
    on_loop([self = shared_from_this(), records = block.accessories] { self->apply_accessories(records); });
  }
  if (!previous || previous->pairing_code != block.pairing_code) {
    on_loop([self = shared_from_this(), code = block.pairing_code] { self->take_code(code); });
    std::string key(LOCKED_KEY);
    // A new code lifts the lock-out, so the stored marker goes too; left in place, it would make
    // the next start build its guard locked.
    co_await store.set(std::move(key), Json(nullptr));
  }
}

// ---- starting -----------------------------------------------------------------------------------------------------------
async::Awaitable<void> AgentBridge::Core::start(BridgeBlock block) {
  std::string locked_key(LOCKED_KEY);
  Json marker = co_await store.get(std::move(locked_key));
  // Any stored value other than null counts as locked; the time and count inside it are not read
  // back.
  bool locked = !marker.is_null();
  std::shared_ptr<Attempt> earlier = read(last_attempt_);
  if (earlier && earlier->alive()) {
    // An earlier thread that outlived its stop may still hold the port and its fields: the duty tries again.
    throw halvane::RuntimeError("an earlier HomeKit bridge thread is still ending");
  }
  // Published before the thread exists, so the thread finds itself the current attempt from its
  // first write on.
  auto attempt = std::make_shared<Attempt>();
  {
    std::lock_guard lock(mutex);
    state_ = BridgeState::STARTING;
    attempt_ = attempt;
    last_attempt_ = attempt;
  }
  // The lambda holds a shared pointer to Core, so a detached thread can outlive the AgentBridge
  // that started it. The block and Quiet Mode end are copies, as their originals belong to the
  // agent's loop.
  std::thread([self = shared_from_this(), attempt, block, locked, dnd_until = dnd_until_] {
    self->serve(attempt, block, locked, dnd_until);
  }).detach();
  double limit = options.timings.start_wait_s;
  auto wait = [attempt, limit] { return attempt->wait_settled(limit); };
  // The inner wait ends by itself at the limit; the extra second is slack for the worker to report
  // it. With a limit of 10, the offload gives up at 11.
  bool settled = co_await async::offload_abandonable(std::move(wait), limit + 1.0);
  if (!settled) {
    log().warning("homekit.bridge_slow_start",
                  {{"waited_s", limit}, {"next", "the hub fires meanwhile; the bridge's own line follows"}});
  }
}

// The body of the bridge thread: build, publish, serve until the loop stops, then tidy up. Every
// path out calls end, without which a stop would run to its limit and later starts would be
// refused.
void AgentBridge::Core::serve(std::shared_ptr<Attempt> attempt, BridgeBlock block, bool locked,
                              std::optional<Instant> dnd_until) {
  halvane::process::name_this_thread("homekit-bridge");
  auto loop = std::make_shared<BridgeLoop>();
  std::shared_ptr<Driver> driver;
  try {
    driver = build_driver(attempt, loop, block, locked, dnd_until);
  } catch (...) {  // any failure of the build: the bridge is down until the next plan or start
    // Written before end wakes the waiters, so whoever waited for the start already reads failed.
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
    // A stop may have given up on this attempt during the build; publishing its driver then would
    // put back fields the stop had cleared.
    if (attempt_ == attempt) {
      driver_ = driver;
      loop_ = loop;
    }
  }
  // A stop that came during the build: the bridge never starts serving.
  if (!attempt->cancelled.load()) {
    boost::asio::co_spawn(
        loop->context(),
        [self = shared_from_this(), attempt, driver, loop]() -> async::Awaitable<void> {
          bool listening = co_await self->async_start(attempt, driver);
          // Comes after async_start has written the state, and before the loop is ended or kept,
          // so that start returns with the outcome known.
          attempt->settle();
          if (!listening) {
            // Nothing is listening, so run is made to return and the thread ends. An mDNS failure
            // counts as listening and keeps the loop going.
            loop->stop();
          } else if (attempt->cancelled.load()) {
            // Catches a stop that arrived while the driver was starting and may have found no loop
            // to post its own request to.
            schedule_stop(loop, driver);
          }
        },
        [](std::exception_ptr) {});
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
      // Only the two serving states turn into stopped. Failed stays, so the reason the bridge is
      // down is not lost when its thread ends.
      if (state_ == BridgeState::RUNNING || state_ == BridgeState::MDNS_FAILED) state_ = BridgeState::STOPPED;
    }
  }
  attempt->end();
}

// Builds the driver, its guard and its accessories on the bridge thread before the loop runs. A
// throw anywhere in it is caught by serve and ends the attempt as failed.
std::shared_ptr<Driver> AgentBridge::Core::build_driver(const std::shared_ptr<Attempt>& attempt,
                                                       const std::shared_ptr<BridgeLoop>& loop,
                                                       const BridgeBlock& block, bool locked,
                                                       std::optional<Instant> dnd_until) {
  std::filesystem::path state_path = config.state_dir / STATE_FILE;
  // The guard and the scene runner get a weak pointer: Core holds the guard and the accessory set,
  // so a strong one would form a cycle and neither would be freed.
  std::weak_ptr<Core> weak = weak_from_this();
  auto guard = std::make_shared<PairingGuard>(locked, [weak](int wrong_codes) {
    if (auto self = weak.lock()) self->pairing_locked(wrong_codes);
  });

  DriverOptions driver_options;
  driver_options.loop = &loop->context();
  driver_options.advertised_address = config.publish_ip;
  driver_options.listen_address = listen_address(config.publish_ip);
  driver_options.port = static_cast<std::uint16_t>(config.homekit_port);
  driver_options.state_file = state_path.string();
  driver_options.setup_code = ascii_bytes(block.pairing_code);
  driver_options.advertiser = options.advertiser;
  auto served = std::make_shared<Served>();
  served->loop = loop;
  served->driver = options.driver_factory(std::move(driver_options));
  if (!served->driver) throw halvane::RuntimeError("the driver factory answered no driver");
  // An aliasing pointer: it points to the driver but owns the Served, so the last holder to let go
  // destroys the driver first and the loop after it.
  std::shared_ptr<Driver> driver(served, served->driver.get());
  // Routes each proof through the guard, which is how the lock-out can refuse a pairing. Installed
  // before the loop runs, so no proof is checked without it.
  driver->set_proof_guard([guard](const Bytes& proof, const ProofCheck& check) { return guard->verify(proof, check); });
  driver->set_setup_id(block.setup_id);

  BridgeAccessory& bridge = driver->make_bridge(std::string(BRIDGE_NAME));
  bridge.on_setup_message([home_id = block.home_id.text()] {
    log().info("homekit.awaiting_pairing", {{"home_id", home_id}});
  });
  bridge.set_info(std::string(BRIDGE_NAME), "Bridge", block.home_id.text());

  std::weak_ptr<BridgeLoop> weak_loop = loop;
  BridgeHooks hooks;
  hooks.in_worker = [](std::function<void()> job) { BridgeLoop::in_worker(std::move(job)); };
  // Held weakly, so the hooks do not keep an ended loop alive. A call made after the loop is gone
  // is silently dropped.
  hooks.later = [weak_loop](double delay_s, std::function<void()> call) {
    if (auto held = weak_loop.lock()) held->later(delay_s, std::move(call));
  };
  hooks.soon = [weak_loop](std::function<void()> call) {
    auto held = weak_loop.lock();
    if (!held) return;
    try {
      held->post(std::move(call));
    } catch (const LoopClosed&) {  // the bridge ended meanwhile: nothing is left to show it on
    }
  };
  // Answers false once Core is gone, the same answer as for a scene the server did not take.
  SceneRunner runner = [weak](const std::string& scene, const std::optional<Uuid>&, std::int64_t aid) {
    auto self = weak.lock();
    return self ? self->run_on_server(scene, aid) : false;
  };
  auto set = std::make_shared<AccessorySet>(*driver, bridge, std::move(hooks), std::move(runner));

  Instant now = clock.now();
  bool prayer = block.prayer_time(now);
  bool quiet = quiet_at(dnd_until, now);
  {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) {
      // Noted together with showing the same values below, so the first watch finds no difference
      // and posts nothing.
      shown_prayer_ = prayer;
      shown_quiet_ = quiet;
    }
  }
  set->show_prayer_time(prayer);
  set->show_quiet(quiet);
  // The records go in before the bridge is added to the driver, so the first set served is already
  // complete.
  set->apply(block.accessories);
  {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) {
      accessories_ = set;
      guard_ = guard;
    }
  }
  driver->add_bridge();
  // Runs after add_bridge because the state file has to exist: this overload throws on a missing
  // path, and serve would then count the build as failed.
  std::filesystem::permissions(state_path, STATE_FILE_MODE, std::filesystem::perm_options::replace);
  return driver;
}

// Starts the driver and sorts the result into running, mDNS failed or failed. True means the loop
// should go on, which includes the bridge that listens but could not announce itself.
async::Awaitable<bool> AgentBridge::Core::async_start(std::shared_ptr<Attempt> attempt, std::shared_ptr<Driver> driver) {
  std::exception_ptr failure;
  try {
    co_await driver->start();
  } catch (...) {  // told apart below by how far the start came
    failure = std::current_exception();
  }
  if (failure) {
    std::string description;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      description = halvane::describe(error);
    } catch (...) {  // not a std::exception: its kind is unknown
      description = "unknown error";
    }
    // The dividing line between the failures: an error before the announcement means the port was
    // not served, while one after it leaves a listening bridge.
    if (!driver->announcement_made()) {
      set_state(attempt, BridgeState::FAILED);
      log().exception("homekit.bridge_failed",
                      {{"stage", "listen"},
                       {"port", driver->port()},
                       {"next", "free the port or set HALVANE_AGENT_HOMEKIT_PORT, then restart the hub"}},
                      failure);
      co_return false;
    }
    set_state(attempt, BridgeState::MDNS_FAILED);
    log().error("homekit.mdns_failed",
                {{"code", "HOMEKIT_MDNS_FAILED"},
                 {"port", driver->port()},
                 {"error", halvane::logging::redact(description)},
                 {"next", "the bridge listens but no Home app can find it; the hub needs host networking and mDNS on "
                          "its LAN (docs/agent.md)"}});
    co_return true;
  }
  // A start that a stop overtook: the caller stops it again at once, and this side hears nothing of it.
  if (attempt->cancelled.load()) co_return true;
  set_state(attempt, BridgeState::RUNNING);
  // The accessory set is needed only for the count in the log line, and is not read when a stop
  // has taken the attempt over.
  std::shared_ptr<AccessorySet> set = owns(attempt) ? read(accessories_) : nullptr;
  log().info("homekit.bridge_started", {{"port", driver->port()},
                                        {"address", driver->address()},
                                        {"paired", driver->paired()},
                                        {"accessories", set ? set->records().size() : 0}});
  co_return true;
}

// ---- stopping -------------------------------------------------------------------------------------------------------------
void AgentBridge::Core::schedule_stop(std::shared_ptr<BridgeLoop> loop, std::shared_ptr<Driver> driver) {
  boost::asio::co_spawn(
      loop->context(),
      [loop, driver]() -> async::Awaitable<void> {
        bool failed = false;
        try {
          co_await driver->stop();
        } catch (...) {  // the loop is stopped regardless
          failed = true;
          log().exception("homekit.stop_failed", {{"next", "the loop is stopped regardless"}});
        }
        if (failed) {
          try {
            // A stop that failed halfway may have left the server open, so it is closed directly
            // before the loop ends.
            driver->stop_server();
          } catch (...) {  // quietly: the loop ends anyway
          }
        }
        loop->stop();
      },
      [](std::exception_ptr) {});
}

// Asks the current attempt to end, waits within a limit, then clears the shared fields. Without an
// attempt it still ends the tasks handed to this loop, so calling it again does no harm.
async::Awaitable<void> AgentBridge::Core::stop() {
  std::shared_ptr<Attempt> attempt = read(attempt_);
  const auto [state, loop, set, driver, guard] = snapshot();
  if (attempt) {
    // Set before the request is posted, so a thread still building or starting notices the stop
    // even if no loop was there to post to.
    attempt->cancelled.store(true);
    if (loop && attempt->alive()) {
      try {
        loop->post([loop, driver] { schedule_stop(loop, driver); });
      } catch (const LoopClosed&) {  // the loop ended meanwhile: only the wait remains
      }
    }
    double limit = options.timings.stop_wait_s;
    auto wait = [attempt, limit] { return attempt->wait_ended(limit); };
    bool ended = co_await async::offload_abandonable(std::move(wait), limit + 1.0);
    if (!ended) {
      log().warning("homekit.bridge_stop_slow",
                    {{"waited_s", limit}, {"next", "the thread is a daemon and ends with the process"}});
    }
    {
      std::lock_guard lock(mutex);
      // The wait suspended this coroutine, so the attempt may have been replaced meanwhile; the
      // fields of a newer one are left alone.
      if (attempt_ == attempt) {
        attempt_.reset();
        // The attempt is over for this side even when its thread lives on: nothing more is handed to it.
        loop_.reset();
        accessories_.reset();
        // Forgotten so that the next watch with accessories shows both values anew.
        shown_quiet_.reset();
        shown_prayer_.reset();
        if (state_ == BridgeState::RUNNING || state_ == BridgeState::MDNS_FAILED ||
            state_ == BridgeState::STARTING) {
          state_ = BridgeState::STOPPED;
        }
      }
    }
    log().info("homekit.bridge_stopped");
  }
  // What the bridge's side handed to this loop ends with the bridge: scene calls are cancelled, but a lock-out
  // marker write finishes, or ten wrong codes just before a stop would be forgotten at the next start.
  if (handed_) {
    handed_->cancel_all();
    // Cancelling only asks; the join is what makes sure no scene task is still using Core when
    // stop returns.
    co_await handed_->join_all();
  }
  if (markers_) { markers_->cancel_all(); co_await markers_->join_all(); }
}

// ---- keeping HomeKit current, on the bridge's loop -----------------------------------------------------------------------
void AgentBridge::Core::apply_accessories(std::vector<HomekitAccessory> records) {
  const auto [state, loop, set, driver, guard] = snapshot();
  if (!set || !driver) return;
  // An unchanged set ends here, so the configuration number does not move and Home apps are not
  // made to fetch the same set again.
  if (!set->apply(records)) return;
  driver->set_stored_accessories_hash(driver->accessories_hash());
  // Run on a worker rather than on this loop. The captured pointer keeps the driver, and with it
  // the loop, alive until the job is done.
  BridgeLoop::in_worker([driver] { driver->config_changed(); });
  log().info("homekit.accessories_changed",
             {{"accessories", records.size()},
              {"next", "the Home app fetches the new set when it sees the configuration number move"}});
}

void AgentBridge::Core::take_code(const std::string& pairing_code) {
  std::shared_ptr<Driver> driver = read(driver_);
  std::shared_ptr<PairingGuard> guard = read(guard_);
  if (!driver) return;
  // Comes before the unlock: a code that is not ASCII throws here, and the guard then stays locked
  // with the old code in place.
  driver->set_setup_code(ascii_bytes(pairing_code));
  if (guard) guard->unlock_pairing();
  log().info("homekit.code_changed", {{"next", "pair with the code on the Apple Home screen"}});
}

// Called by the guard once it locks. Besides logging, it stores a marker that start reads back, so
// that restarting the hub does not clear the lock-out.
void AgentBridge::Core::pairing_locked(int wrong_codes) {
  log().error("homekit.pairing_locked",
              {{"wrong_codes", wrong_codes},
               {"next", "no Home app can pair until the owner resets pairing on the Apple Home screen, which also "
                        "makes a new code"}});
  Json marker = Json::object();
  marker["locked_at"] = utc_text(clock.now());
  marker["wrong_codes"] = wrong_codes;
  // Nobody waits for the write: the pair-setup handler never waits for the agent's loop.
  to_agent(
      "homekit-locked",
      [self = shared_from_this(), marker]() -> async::Awaitable<void> {
        std::string key(LOCKED_KEY);
        co_await self->store.set(std::move(key), marker);
      },
      true);
}

// Drops every pairing and then every open connection, as part of a reset. It must run on the
// bridge's loop; reset_if_asked sends it there.
void AgentBridge::Core::forget_pairings() {
  std::shared_ptr<Driver> driver = read(driver_);
  std::shared_ptr<PairingGuard> guard = read(guard_);
  if (!driver) throw halvane::RuntimeError(std::string(LOOP_NOT_RUNNING));
  if (guard) guard->unlock_pairing();
  for (const std::string& id : driver->paired_controllers()) {
    // A removal may take others with it (the last admin takes every pairing): each is removed once at most.
    std::vector<std::string> now_paired = driver->paired_controllers();
    // With controllers A and B, where removing A as the last admin also takes B, the second round
    // finds B gone from the fresh list and skips it.
    if (std::find(now_paired.begin(), now_paired.end(), id) != now_paired.end()) driver->remove_paired_controller(id);
  }
  driver->close_connections();
}

// ---- the pairing reset ------------------------------------------------------------------------------------------------------
async::Awaitable<void> AgentBridge::Core::reset_if_asked(BridgeBlock block) {
  if (!block.reset_token || block.reset_token == reset_done_) co_return;
  BridgeState state = read(state_);
  if (state == BridgeState::RUNNING || state == BridgeState::MDNS_FAILED) {
    std::weak_ptr<Core> weak = weak_from_this();
    std::function<bool()> forget = [weak] {
      if (auto self = weak.lock()) self->forget_pairings();
      return true;
    };
    // Waited for before the persist, which would otherwise write the old pairings. A loop that
    // does not answer in time throws and leaves the reset undone.
    co_await on_bridge_loop<bool>(std::move(forget));
    std::shared_ptr<Driver> driver = read(driver_);
    auto persist = [driver] { driver->persist(); };
    co_await async::offload(std::move(persist));
    auto advertise = [driver] { driver->update_advertisement(); };
    // The advertisement is renewed after the pairings are gone and saved, so it is made from the
    // unpaired state.
    co_await async::offload(std::move(advertise));
  } else {
    // A live driver would write the pairings back over a deleted file: the reset waits until no thread lives.
    std::shared_ptr<Attempt> earlier = read(last_attempt_);
    if (earlier && state == BridgeState::FAILED && earlier->alive()) {
      // A bridge that could not listen settles before its thread has finished ending: that end is moments away,
      // so it is waited for here rather than failing the duty for a retry.
      double limit = options.timings.stop_wait_s;
      auto wait = [earlier, limit] { return earlier->wait_ended(limit); };
      co_await async::offload_abandonable(std::move(wait), limit + 1.0);
    }
    if (earlier && earlier->alive()) {
      throw halvane::RuntimeError("a HomeKit bridge thread is still alive; the pairing reset waits for it to end");
    }
    std::filesystem::path path = config.state_dir / STATE_FILE;
    auto remove = [path] {
      std::error_code failed;
      std::filesystem::remove(path, failed);
      // A file that is not there is already the wanted result; any other failure stops the reset
      // before it is recorded as done.
      if (failed && failed != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("the HomeKit state file cannot be deleted", path, failed);
      }
    };
    co_await async::offload(std::move(remove));
  }
  std::string locked_key(LOCKED_KEY);
  co_await store.set(std::move(locked_key), Json(nullptr));
  std::string done_key(RESET_DONE_KEY);
  Json token = *block.reset_token;
  // Stored after the pairings and the marker are gone. A crash before this line repeats the reset
  // at the next start, while recording it first could skip it.
  co_await store.set(std::move(done_key), std::move(token));
  reset_done_ = block.reset_token;
  log().info("homekit.reset_done", {{"next", "the server makes a new code with the next plan"}});
}

// ---- scenes and Quiet Mode ------------------------------------------------------------------------------------------------
bool AgentBridge::Core::run_on_server(const std::string& scene, std::int64_t aid) {
  struct Call {
    std::promise<bool> answer;
    std::mutex mutex;
    async::Task task;
    bool abandoned = false;
  };
  // Shared by both sides because either may finish first: after a timeout the worker leaves while
  // the task may still set its answer.
  auto call = std::make_shared<Call>();
  std::future<bool> answer = call->answer.get_future();
  bool handed = to_agent("homekit-scene", [self = shared_from_this(), call, scene, aid]() -> async::Awaitable<void> {
    {
      std::lock_guard lock(call->mutex);
      // The task registers itself under the same mutex the timeout uses. Either the timeout finds
      // a task to cancel, or the task finds abandoned set and leaves without calling the server.
      call->task = async::current_task();
      if (call->abandoned) co_return;
    }
    std::exception_ptr failure;
    bool taken = false;
    try {
      taken = co_await self->ask_server(scene, aid);
    } catch (const async::Cancelled&) {
      failure = std::current_exception();
    } catch (...) {  // handed to the waiting worker, which logs it
      failure = std::current_exception();
    }
    if (failure) {
      call->answer.set_exception(failure);
      // Thrown on after the worker has been told, so the task itself also ends as failed or
      // cancelled rather than as finished.
      std::rethrow_exception(failure);
    }
    call->answer.set_value(taken);
  });
  if (!handed) return false;
  std::string error;
  if (answer.wait_for(std::chrono::duration<double>(options.timings.server_wait_s)) == std::future_status::ready) {
    try {
      return answer.get();
    } catch (const async::Cancelled&) {
      error = "cancelled";
    } catch (const std::exception& failure) {
      error = halvane::describe(failure);
    } catch (...) {  // not a std::exception: its kind is unknown
      error = "unknown error";
    }
  } else {
    error = "no answer in time";
    std::lock_guard lock(call->mutex);
    // For a task that has not begun yet there is nothing to cancel, and this flag alone keeps the
    // late press from reaching the server.
    call->abandoned = true;
    if (call->task) call->task.cancel();
  }
  log().warning("homekit.press_failed", {{"scene", scene}, {"aid", aid}, {"error", halvane::logging::redact(error)}});
  return false;
}

// Sends one press to the server and tells whether it was taken. Unreachable, refused and revoked
// are logged and become false; other errors travel on to run_on_server.
async::Awaitable<bool> AgentBridge::Core::ask_server(std::string scene, std::int64_t aid) {
  bool taken = false;
  try {
    if (scene == DND_ON || scene == DND_OFF) {
      client::QuietAnswer answer = co_await client.homekit_quiet(scene == DND_ON);
      if (answer.ok) {
        // Kept at once instead of waiting for a plan; follow replaces it only when the plan's own
        // value changes.
        dnd_until_ = answer.dnd_until;
        bool quiet = quiet_at(answer.dnd_until, clock.now());
        std::lock_guard lock(mutex);
        // Noted as already shown, so the next watch does not post the state that this press has
        // just brought about.
        shown_quiet_ = quiet;
      }
      taken = answer.ok;
    } else {
      taken = co_await client.homekit_scene(aid);
    }
  } catch (const client::UnreachableError& error) {
    log().warning("homekit.press_offline",
                  {{"scene", scene},
                   {"aid", aid},
                   {"error", error.what()},
                   {"next", "scenes and Quiet Mode need the server; the switch goes back. Announcements still play "
                            "from the cached plan"}});
    co_return false;
  } catch (const client::RefusedError& error) {
    log().warning("homekit.press_refused", {{"scene", scene}, {"aid", aid}, {"error", error.what()}});
    co_return false;
  } catch (const client::RevokedError& error) {
    log().warning("homekit.press_refused", {{"scene", scene}, {"aid", aid}, {"error", error.what()}});
    co_return false;
  }
  if (taken) co_return true;
  log().warning("homekit.press_failed",
                {{"scene", scene}, {"aid", aid}, {"next", "the server's homekit.scene_failed line says why"}});
  co_return false;
}

// ---- AgentBridge ------------------------------------------------------------------------------------------------------------
AgentBridge::AgentBridge(const config::AgentConfig& config, store::Store& store, client::Client& client,
                         BridgeOptions options)
    : core_(std::make_shared<Core>(config, store, client, std::move(options))) {}

AgentBridge::~AgentBridge() {
  // A bridge thread that outlives the bridge hands nothing to the agent's loop any more.
  std::lock_guard lock(core_->mutex);
  // Only the hand-off is cut. Core itself lives on for as long as a thread or task still holds it.
  core_->agent_.reset();
}

async::Awaitable<void> AgentBridge::run() { return core_->run(); }

void AgentBridge::plans_changed() {
  // To be called on the agent's loop, as neither field is locked. The flag is what counts while
  // run is busy following; the event only matters while it sleeps.
  core_->plans_changed_ = true;
  if (core_->wake_) core_->wake_->set();
}

async::Awaitable<void> AgentBridge::stop() { return core_->stop(); }

void AgentBridge::watch() { core_->watch(); }

BridgeState AgentBridge::state() const { return core_->read(core_->state_); }

std::shared_ptr<AccessorySet> AgentBridge::accessories() const { return core_->read(core_->accessories_); }

async::Awaitable<Json> AgentBridge::press(halvane::time::Uuid rule_id) {
  // A copy keeps Core alive across the wait below, even if the AgentBridge is destroyed in the
  // meantime.
  std::shared_ptr<Core> core = core_;
  const auto [state, loop, set, driver, guard] = core->snapshot();
  // Tested before the general check, which would otherwise report this bridge as down although it
  // is listening.
  if (state == BridgeState::MDNS_FAILED) {
    co_return press_answer("bridge_unannounced", "HOMEKIT_MDNS_FAILED",
                           "the HomeKit bridge is running but could not announce itself on the network, so no home "
                           "hub can find it");
  }
  if (state != BridgeState::RUNNING || !loop || !set || !driver) {
    co_return press_answer("bridge_down", "HOMEKIT_BRIDGE_DOWN", "the HomeKit bridge is not running for this home");
  }
  if (!driver->paired()) {
    co_return press_answer("bridge_unpaired", "HOMEKIT_UNPAIRED", "the HomeKit bridge is not paired with a Home app yet");
  }
  std::function<bool()> work = [set, rule_id] { return set->press(rule_id); };
  // The accessory set is worked on from the bridge's loop, so the press goes there. No answer in
  // time, or a loop just closed, comes out as an exception and not as a document.
  bool pressed = co_await core->on_bridge_loop<bool>(std::move(work));
  if (!pressed) {
    log().warning("homekit.event_unmapped",
                  {{"rule_id", rule_id.text()},
                   {"next", "the rule has no HomeKit event accessory in the plan; nothing was sent"}});
    co_return press_answer("unmapped", std::nullopt, "the rule has no HomeKit event accessory");
  }
  // Reached only for an event that was sent, so refused and unmapped presses leave the reported
  // time unchanged.
  core->last_event_at_ = core->clock.now();
  log().info("homekit.event_published", {{"rule_id", rule_id.text()}});
  co_return press_answer("delivered", std::nullopt, std::nullopt);
}

// The bridge's part of the beat, or nothing unless it is serving. The state is tested as well as
// the driver, since the driver is still there after a stop.
std::optional<Json> AgentBridge::status() {
  const auto [state, loop, set, driver, guard] = core_->snapshot();
  const std::optional<BridgeBlock>& block = core_->block_;
  if (!driver || !block || (state != BridgeState::RUNNING && state != BridgeState::MDNS_FAILED)) return std::nullopt;
  Json document = Json::object();
  document["paired"] = driver->paired();
  // False means the bridge listens but its announcement failed.
  document["advertising"] = state == BridgeState::RUNNING;
  document["pairing_locked"] = guard ? guard->pairing_locked() : false;
  document["wrong_codes"] = guard ? guard->wrong_codes() : 0;
  document["last_event_at"] = core_->last_event_at_ ? Json(utc_text(*core_->last_event_at_)) : Json(nullptr);
  // Confirms a reset only while the plan still asks for it: with token "a" in the block and "a"
  // recorded as done, "a" is sent; once the plan drops or changes the token, the key is left out.
  if (block->reset_token && block->reset_token == core_->reset_done_) document["reset_done"] = *block->reset_token;
  return document;
}

}  // namespace halvane_agent::homekit
