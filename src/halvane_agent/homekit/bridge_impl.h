// The bridge's state and steps, shared by the files that make up the module: the public operations, the
// press and the beat's document (homekit.cpp), following the plans and keeping HomeKit current
// (homekit/follow.cpp), the driver's thread with its start and stop (homekit/driver.cpp), the lock-out and the
// pairing reset (homekit/pairing.cpp), and the scene runner (homekit/scenes.cpp).
//
// The agent's loop and the bridge's own loop both touch Core: the fields they share are read and written under
// `mutex`, and a call crosses from one loop to the other only through to_bridge or to_agent, given the rule for what
// becomes of it when the other side is gone or stops (StopRule):
//  - DROP, to the bridge's loop: queued, nobody waits; dropped unrun when the bridge has no loop or its loop closed.
//  - ANSWER, to the bridge's loop: queued and awaited at most the press wait. RuntimeError when the bridge has no loop
//    or its loop closed; TimeoutError when no answer comes in time, and the call may still run later; else its value
//    or its error.
//  - CANCEL, to the agent's loop: started there as a task, which a stop cancels.
//  - FINISH, to the agent's loop: started there as a task, which a stop waits out, never cancels; a stop starts it
//    itself when the agent's loop has not taken it yet.
// A call to the agent's loop is refused (to_agent answers false) once that loop is gone: before the bridge first ran
// or followed, or after the bridge was destroyed. A call that needs the other side's answer, either way, is awaited
// through call_on, at most its limit, under the rule of its direction: ANSWER to the bridge's loop, CANCEL to the
// agent's. Apart from the calls, the bridge thread's own course crosses as its Attempt: the agent's side awaits, at
// most the start or stop wait, its settling or end.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/homekit/bridge_loop.h"
#include "halvane/homekit/pairing_guard.h"
#include "halvane/logging.h"
#include "halvane/time/span.h"
#include "halvane_agent/homekit.h"

namespace halvane_agent::homekit {

namespace async = halvane::async;
using halvane::homekit::BRIDGE_NAME;
using halvane::homekit::BridgeAccessory;
using halvane::homekit::BridgeDriver;
using halvane::homekit::BridgeHooks;
using halvane::homekit::BridgeLoop;
using halvane::homekit::DND_OFF;
using halvane::homekit::DND_ON;
using halvane::homekit::Bytes;
using halvane::homekit::LoopClosed;
using halvane::homekit::PairingGuard;
using halvane::homekit::ProofCheck;
using halvane::homekit::SceneRunner;
using halvane::json::Json;

using log = halvane::logging::ModuleLogger<"halvane_agent.homekit">;

inline constexpr std::string_view EVERY_INTERFACE = "0.0.0.0";
inline constexpr std::filesystem::perms STATE_FILE_MODE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::string_view LOOP_NOT_RUNNING = "the HomeKit bridge's loop is not running";

// The pairing code as the driver takes it; ValueError (never quoting the code) when it is not ASCII text.
Bytes ascii_bytes(const std::string& code);
// Quiet Mode holds strictly before its end; at the end itself it is over.
inline bool quiet_at(const std::optional<Instant>& until, Instant now) { return until && now < *until; }

// What becomes of a call handed to the other loop when that side is gone or stops (the rules at the top).
enum class StopRule { DROP, ANSWER, CANCEL, FINISH };

// What a call handed to the other loop heard back (call_on): whether that side took it, whether its answer came
// within the limit, and that answer, a value or an error.
template <class T>
struct CallAnswer {
  bool handed = false;
  bool in_time = false;
  std::optional<T> value;
  std::exception_ptr error;
};

// The value a call handed to the other loop answers with: what `work` returns (ANSWER), or what the coroutine it
// starts gives back (CANCEL).
template <StopRule rule, class Work>
struct CallValueOf {
  using type = std::invoke_result_t<Work&>;
};
template <class Work>
struct CallValueOf<StopRule::CANCEL, Work> {
  using type = typename std::invoke_result_t<Work&>::value_type;
};
template <StopRule rule, class Work>
using CallValue = typename CallValueOf<rule, Work>::type;

// One call handed to the other loop, as both sides see it: the answer, and whether the caller has left.
template <class T>
struct HandedCall {
  async::Event done;
  std::optional<T> value;
  std::exception_ptr error;
  std::mutex mutex;  // between the two loops: `task` and `abandoned`
  async::Task task;  // the task that runs the call, once it has begun
  bool abandoned = false;

  // Where the call runs, as it begins: false when its caller left before.
  bool begin(async::Task running) {
    std::lock_guard lock(mutex);
    task = std::move(running);
    return !abandoned;
  }
  // The caller's side, at its limit: a call under way is cancelled, one not begun never runs.
  void abandon() {
    std::lock_guard lock(mutex);
    abandoned = true;
    if (task) task.cancel();
  }
  void answer(std::optional<T> given, std::exception_ptr failure) {
    value = std::move(given);
    error = std::move(failure);
    done.set();
  }
};

// One start of the bridge thread: what the thread and the agent's side share about it. The thread sets the events;
// the agent's side awaits them on its own loop, which the setting wakes through the loop's door, so that the wait
// holds no worker.
struct Attempt {
  std::atomic<bool> cancelled{false};
  async::Event settled;  // the start listens, failed, or the thread ended
  async::Event ended;    // the thread has ended

  void settle() { settled.set(); }
  void end() {
    settled.set();
    ended.set();
  }
  bool alive() const { return !ended.is_set(); }
};

// The driver together with the loop it serves on: the driver goes first, the loop after it.
struct Served {
  std::shared_ptr<BridgeLoop> loop;
  std::unique_ptr<BridgeDriver> driver;
  ~Served() { driver.reset(); }
};

struct AgentBridge::Core : std::enable_shared_from_this<Core> {
  Core(const config::AgentConfig& config, store::Store& store, client::Client& client, BridgeOptions options)
      : config(config),
        store(store),
        client(client),
        options(std::move(options)),
        clock(this->options.clock ? *this->options.clock : async::system_clock()) {}

  const config::AgentConfig config;
  store::Store& store;
  client::Client& client;
  const BridgeOptions options;
  const async::Clock& clock;

  // ---- shared with the bridge thread (under `mutex`, held only to read or write a field) ----
  mutable std::mutex mutex;
  BridgeState state_ = BridgeState::ABSENT;
  std::shared_ptr<Attempt> attempt_;       // the thread of the current attempt; none after a stop
  std::shared_ptr<Attempt> last_attempt_;  // the last thread started, kept to tell whether it still lives
  std::shared_ptr<BridgeDriver> driver_;   // the driver last built; kept after a stop
  std::shared_ptr<PairingGuard> guard_;    // its guard
  std::shared_ptr<BridgeLoop> loop_;       // the bridge's loop while it runs
  std::shared_ptr<AccessorySet> accessories_;
  std::optional<bool> shown_prayer_;
  std::optional<bool> shown_quiet_;
  std::optional<async::Executor> agent_;  // the agent's loop, once run or follow ran; none once the bridge is gone
  // Handed over by the bridge's side under FINISH, not started on the agent's loop yet: a task's name and body.
  using HandedWork = std::pair<std::string, std::function<async::Awaitable<void>()>>;
  std::vector<HandedWork> to_finish_;

  // ---- the agent's loop only ----
  std::optional<BridgeBlock> block_;
  std::optional<Instant> dnd_until_;
  std::optional<Instant> last_event_at_;
  std::optional<std::string> reset_done_;
  bool plans_changed_ = false;
  // Acknowledged plans the store could not take yet, newer than any it holds (heads only), and refused ones whose
  // withdrawal it could not take.
  AcknowledgedInMemory in_memory_;
  std::shared_ptr<async::Event> wake_;
  std::unique_ptr<async::TaskSet> handed_;   // calls the bridge's side handed over under CANCEL
  std::unique_ptr<async::TaskSet> markers_;  // under FINISH (the lock-out marker writes): a stop waits for them

  // The fields the agent's side acts on, read together.
  struct Snapshot {
    BridgeState state;
    std::shared_ptr<BridgeLoop> loop;
    std::shared_ptr<AccessorySet> accessories;
    std::shared_ptr<BridgeDriver> driver;
    std::shared_ptr<PairingGuard> guard;
  };
  Snapshot snapshot() const {
    std::lock_guard lock(mutex);
    return {state_, loop_, accessories_, driver_, guard_};
  }

  template <class T>
  T read(const T& field) const {
    std::lock_guard lock(mutex);
    return field;
  }
  // Writes the state only while `attempt` is still the current one.
  void set_state(const std::shared_ptr<Attempt>& attempt, BridgeState state) {
    std::lock_guard lock(mutex);
    if (attempt_ == attempt) state_ = state;
  }
  bool owns(const std::shared_ptr<Attempt>& attempt) const {
    std::lock_guard lock(mutex);
    return attempt_ == attempt;
  }

  // ---- hand-offs ----
  // From the agent's side to the bridge's loop, without waiting (DROP), or for `work`'s answer (ANSWER), which the
  // caller awaits.
  template <StopRule rule, class Work>
  auto to_bridge(Work work) {
    static_assert(rule == StopRule::DROP || rule == StopRule::ANSWER, "the bridge's loop drops or answers a call");
    if constexpr (rule == StopRule::DROP) {
      post_to_bridge(rule, std::move(work));
    } else {
      return answer_from_bridge<std::invoke_result_t<Work&>>(std::move(work));
    }
  }

  // Hands `work` to the other loop through `door` and awaits its answer, at most limit_s, without blocking this loop
  // or holding a worker. `door` hands over the call as that loop runs it and answers whether that side took it (it
  // may throw instead). ANSWER: `work` is a plain call, run on the bridge's loop when it comes to it, however late.
  // CANCEL: `work` is a coroutine, started as a task of the agent's loop; one still running at the limit is cancelled,
  // and one not begun by then never runs its work.
  template <StopRule rule, class Door, class Work>
  async::Awaitable<CallAnswer<CallValue<rule, Work>>> call_on(Door door, Work work, double limit_s) {
    static_assert(rule == StopRule::ANSWER || rule == StopRule::CANCEL, "an awaited call is answered or cancelled");
    using T = CallValue<rule, Work>;
    auto call = std::make_shared<HandedCall<T>>();
    CallAnswer<T> answer;
    if constexpr (rule == StopRule::ANSWER) {
      answer.handed = door([call, work = std::move(work)] {
        std::optional<T> value;
        std::exception_ptr failure;
        try {
          value.emplace(work());
        } catch (...) {  // handed back to the caller as it is
          failure = std::current_exception();
        }
        call->answer(std::move(value), failure);
      });
    } else {
      answer.handed = door([call, work = std::move(work)]() -> async::Awaitable<void> {
        if (!call->begin(async::current_task())) co_return;
        std::optional<T> value;
        std::exception_ptr failure;
        try {
          value.emplace(co_await work());
        } catch (...) {  // handed back to the caller, Cancelled included, and rethrown here below
          failure = std::current_exception();
        }
        call->answer(std::move(value), failure);
        if (failure) std::rethrow_exception(failure);
      });
    }
    if (!answer.handed) co_return answer;
    answer.in_time = co_await call->done.wait_for(limit_s);
    if (!answer.in_time) {
      if constexpr (rule == StopRule::CANCEL) call->abandon();
      co_return answer;
    }
    answer.value = std::move(call->value);
    answer.error = call->error;
    co_return answer;
  }

  // From the bridge's side: starts `work` as a task of the agent's loop, which a stop cancels (CANCEL) or waits out
  // (FINISH). False when the agent's loop is gone.
  template <StopRule rule>
  bool to_agent(std::string name, std::function<async::Awaitable<void>()> work) {
    static_assert(rule == StopRule::CANCEL || rule == StopRule::FINISH, "a stop cancels or waits out the agent's task");
    std::lock_guard lock(mutex);
    if (!agent_) return false;
    async::Executor agent = *agent_;
    if constexpr (rule == StopRule::CANCEL) {
      async::LoopDoor::of(agent).post(
          [self = shared_from_this(), agent, name = std::move(name), work = std::move(work)] {
            if (!self->handed_) self->handed_ = std::make_unique<async::TaskSet>(agent);
            self->handed_->start(name, work);
          });
    } else {
      // It waits here until the agent's loop takes it: the stop's wait for the bridge's end can be over before that
      // loop has turned, and the stop then starts it itself.
      to_finish_.push_back({std::move(name), std::move(work)});
      async::LoopDoor::of(agent).post([self = shared_from_this(), agent] { self->start_to_finish(agent); });
    }
    return true;
  }

  // The steps of to_bridge. Queues `call` on the bridge's loop; when there is none, or it has closed, DROP drops the
  // call and ANSWER throws.
  void post_to_bridge(StopRule rule, std::function<void()> call) {
    std::shared_ptr<BridgeLoop> loop = read(loop_);
    if (!loop) {
      if (rule == StopRule::ANSWER) throw halvane::RuntimeError(std::string(LOOP_NOT_RUNNING));
      return;
    }
    try {
      loop->post(std::move(call));
    } catch (const LoopClosed&) {  // the loop ended under us: the call is dropped, or its awaiter told
      if (rule == StopRule::ANSWER) throw;
    }
  }

  // Runs `work` on the bridge's loop and waits for its answer at most the press wait.
  template <class T>
  async::Awaitable<T> answer_from_bridge(std::function<T()> work) {
    auto door = [this](std::function<void()> call) {
      post_to_bridge(StopRule::ANSWER, std::move(call));
      return true;
    };
    CallAnswer<T> answer = co_await call_on<StopRule::ANSWER>(door, std::move(work), options.timings.press_wait_s);
    if (!answer.in_time) throw halvane::TimeoutError("the HomeKit bridge's loop did not answer in time");
    if (answer.error) std::rethrow_exception(answer.error);
    co_return std::move(*answer.value);
  }

  // On the agent's loop: starts what the bridge's side handed over under FINISH and that has not started yet.
  void start_to_finish(const async::Executor& agent) {
    std::vector<HandedWork> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(to_finish_);
    }
    for (auto& [name, work] : taken) {
      if (!markers_) markers_ = std::make_unique<async::TaskSet>(agent);
      markers_->start(std::move(name), std::move(work));
    }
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
  // How long the follower may wait before what watch() shows could change: until the next start or end of a Prayer
  // Time window or the end of Quiet Mode, at most the timings' watch_s.
  double until_next_change() const;

  // ---- the bridge thread and loop ----
  void serve(std::shared_ptr<Attempt> attempt, BridgeBlock block, bool locked, std::optional<Instant> dnd_until);
  std::shared_ptr<BridgeDriver> build_driver(const std::shared_ptr<Attempt>& attempt,
                                             const std::shared_ptr<BridgeLoop>& loop, const BridgeBlock& block,
                                             bool locked, std::optional<Instant> dnd_until);
  // The steps of build_driver.
  std::shared_ptr<PairingGuard> make_guard(bool locked);
  // The driver served on `loop`, which goes after it.
  std::shared_ptr<BridgeDriver> make_served_driver(const std::shared_ptr<BridgeLoop>& loop, const BridgeBlock& block,
                                                   const std::filesystem::path& state_path);
  static BridgeAccessory& make_bridge_accessory(BridgeDriver& driver, const BridgeBlock& block);
  static BridgeHooks loop_hooks(const std::shared_ptr<BridgeLoop>& loop);
  SceneRunner scene_runner();
  // What the accessories show at first: Prayer Time and Quiet Mode as they stand now, and the plan's records.
  void show_first(const std::shared_ptr<Attempt>& attempt, AccessorySet& set, const BridgeBlock& block,
                  std::optional<Instant> dnd_until);
  async::Awaitable<bool> async_start(std::shared_ptr<Attempt> attempt, BridgeDriver& driver);
  static void schedule_stop(BridgeLoop& loop, BridgeDriver& driver);
  void apply_accessories(std::vector<HomekitAccessory> records);
  void take_code(const std::string& pairing_code);
  void pairing_locked(int wrong_codes);
  void forget_pairings();

  // ---- the scene runner ----
  async::Awaitable<bool> run_on_server(std::string scene, std::int64_t aid);
  async::Awaitable<bool> ask_server(std::string scene, std::int64_t aid);
};

}  // namespace halvane_agent::homekit
