// The supervisor's run: the tasks it starts and the order it stops them in, the duties it restarts, the
// stored facts it starts from, and the end of service on a revoked credential.
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvane/error_types.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/supervisor.h"
#include "support/async_test.h"
#include "support/log_capture.h"
#include "support/supervisor_fakes.h"

namespace {

namespace async = halvane::async;
namespace supervisor = halvane_agent::supervisor;
using async::Awaitable;
using halvane::json::Json;
using halvane::test::LogCapture;
using halvane::test::hold_until_cancelled;
using halvane::test::IdleWatch;
using halvane::test::RecordingBridge;
using halvane::test::run_rig;
using halvane::test::SupervisorRig;
using halvane::test::Trace;
using Names = std::vector<std::string>;

// Prefix of the token the rig starts with. A credential written with the digit 'b' has
// hv_ag_bbbbbb instead, and comparing the two is how the cases below tell this token from another.
const std::string OWN_PREFIX = "hv_ag_aaaaaa";

// A duty that notes its task's name each time it starts and then holds until cancelled.
supervisor::Duty holding_duty(SupervisorRig& rig, Names& started, std::string name) {
  // The rig and the list are captured by reference, so both must outlive the task that runs the
  // duty. What goes into the list is the running task's own name, so comparing it checks the name
  // the supervisor gave; the name passed in shows up only in the trace, on cancellation.
  return [&rig, &started, name]() -> Awaitable<void> {
    started.push_back(async::current_task().name());
    co_await hold_until_cancelled(rig.trace, name);
  };
}

TEST(Supervisor, StartsItsTasksAndStopsThemInAFixedOrder) {
  struct Case {
    bool watch;
    int duties;
    bool bridge;
    Trace stopped;  // after the first wait
  };
  // The stopping order stays the same as parts drop out: follow first, then the capabilities watch
  // if there is one, then the duties by index, and the bridge last.
  const Case cases[] = {
      {true,
       3,
       true,
       {"follow cancelled", "capabilities cancelled", "duty-0 cancelled", "duty-1 cancelled", "duty-2 cancelled",
        "bridge.stop"}},
      {false, 1, true, {"follow cancelled", "duty-0 cancelled", "bridge.stop"}},
      {false, 0, false, {"follow cancelled"}},
  };
  for (const Case& c : cases) {
    SupervisorRig rig;
    IdleWatch watch(rig.trace);
    RecordingBridge bridge(rig.trace);
    Names started;
    for (int i = 0; i < c.duties; ++i)
      rig.slots.duties.push_back(holding_duty(rig, started, "duty-" + std::to_string(i)));
    if (c.bridge) rig.slots.bridge = &bridge;
    if (c.watch) rig.options.capabilities = &watch;
    run_rig(rig, [&]() -> Awaitable<void> {
      // Stopping waits until follow is idle on the server and each duty has noted its start. A
      // duty cancelled before its first step would leave nothing in the trace, and the order could
      // not be compared.
      co_await rig.serve(
          [&] { return rig.client.idle.is_set() && started.size() == static_cast<std::size_t>(c.duties); });
    });
    Names expected_names;
    for (int i = 0; i < c.duties; ++i) expected_names.push_back("duty-" + std::to_string(i));
    EXPECT_EQ(started, expected_names);
    // One entry means that a single task called the server, whatever the number of duties.
    EXPECT_EQ(rig.client.callers, Names{"follow"});
    Trace expected = {"wait 0"};
    expected.insert(expected.end(), c.stopped.begin(), c.stopped.end());
    EXPECT_EQ(rig.trace, expected) << "watch " << c.watch << ", duties " << c.duties;
  }
}

TEST(Supervisor, AStoredRevocationOfThisTokenIdlesWithoutCallingTheServer) {
  struct Case {
    Json stored;
    bool idles;
  };
  // Only a stored prefix equal to this token's own makes run idle. Another token's prefix, or
  // null, leaves service to start as usual.
  const Case cases[] = {{OWN_PREFIX, true}, {"hv_ag_bbbbbb", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    RecordingBridge bridge(rig.trace);
    Names started;
    rig.slots.duties = {holding_duty(rig, started, "duty-0")};
    rig.slots.bridge = &bridge;
    run_rig(rig, [&]() -> Awaitable<void> {
      // The fact has to be in the store before serve begins, since run reads it at its start.
      co_await rig.store.set("revoked", c.stored);
      co_await rig.serve([&] {
        // An idling run never reaches the server or a duty, so the log event is the one sign to
        // wait for; waiting for the client to go idle would not end.
        return c.idles ? !logs.events("agent.revoked").empty() : rig.client.idle.is_set() && !started.empty();
      });
    });
    const auto said = logs.events("agent.revoked");
    if (c.idles) {
      EXPECT_TRUE(rig.client.calls.empty());
      EXPECT_TRUE(started.empty());
      // Service never began on this path, so even the final stop leaves the bridge alone.
      EXPECT_EQ(bridge.stops, 0);
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0]["level"], "warning");
      EXPECT_EQ(said[0]["prefix"], OWN_PREFIX);
      EXPECT_EQ(said[0]["next"], "enrol again from This home's hub; nothing is played until then");
      // The flag stays false for a revocation read from the store; it turns true when a duty meets
      // the revoked token during the run, as a later test shows.
      EXPECT_FALSE(rig.supervisor->revoked());
    } else {
      EXPECT_EQ(rig.client.calls, Names{"wait 0"}) << c.stored;
      EXPECT_TRUE(said.empty());
    }
  }
}

TEST(Supervisor, AStoredSwitchOffStartsPausedWithoutDuties) {
  for (const bool off : {true, false}) {
    SupervisorRig rig;
    LogCapture logs;
    RecordingBridge bridge(rig.trace);
    Names started;
    rig.slots.duties = {holding_duty(rig, started, "duty-0")};
    rig.slots.bridge = &bridge;
    run_rig(rig, [&]() -> Awaitable<void> {
      co_await rig.store.set("agents_off", off ? Json(true) : Json(nullptr));
      // When switched off there is no duty start to wait for, so follow reaching the server is
      // enough. Follow must still run, because the server's answer is what ends the pause.
      co_await rig.serve([&] { return rig.client.idle.is_set() && (off || !started.empty()); });
    });
    EXPECT_EQ(rig.supervisor->paused(), off);
    EXPECT_EQ(started.size(), off ? 0u : 1u);
    EXPECT_EQ(bridge.stops, 1);  // stopped at the end even when no duty ever ran
    const auto said = logs.events("agent.agents_off");
    ASSERT_EQ(said.size(), off ? 1u : 0u);
    if (off) {
      EXPECT_EQ(said[0]["next"],
                "the server had hubs switched off when this hub stopped; nothing is played until it answers again");
    }
  }
}

TEST(Supervisor, AStopBeforeRunStartsAndStopsEverythingOnce) {
  SupervisorRig rig;
  RecordingBridge bridge(rig.trace);
  Names started;
  rig.slots.duties = {holding_duty(rig, started, "duty-0")};
  rig.slots.bridge = &bridge;
  run_rig(rig, [&]() -> Awaitable<void> {
    // Built here rather than through rig.serve, because stop has to be called before run.
    supervisor::Supervisor supervisor(rig.config, rig.platform, rig.store, rig.client, rig.slots, rig.options);
    supervisor.stop();
    supervisor.stop();
    // Returns without a further stop: the earlier request is remembered, otherwise this await
    // would never end.
    co_await supervisor.run();
  });
  // Two calls to stop still reach the bridge once.
  EXPECT_EQ(bridge.stops, 1);
}

TEST(Supervisor, AFailingDutyIsRunAgainAfterFiveSecondsAndAReturningOneIsNot) {
  SupervisorRig rig;
  LogCapture logs;
  int failing_runs = 0;
  int returning_runs = 0;
  Names started;
  rig.slots.duties = {
      [&]() -> Awaitable<void> {
        // Runs 1, 2 and 3 throw and run 4 holds, which gives three failures, three logged events
        // and three sleeps of 5 seconds.
        if (++failing_runs <= 3) throw halvane::ValueError("the duty broke");
        co_await hold_until_cancelled(rig.trace, "duty-0");
      },
      [&]() -> Awaitable<void> {
        ++returning_runs;
        co_return;
      },
      holding_duty(rig, started, "duty-2"),
  };
  run_rig(rig, [&]() -> Awaitable<void> {
    co_await rig.serve([&] { return rig.client.idle.is_set() && failing_runs == 4 && !started.empty(); });
  });
  EXPECT_EQ(returning_runs, 1);
  EXPECT_EQ(started.size(), 1u);  // the other duties were left alone
  EXPECT_EQ(rig.sleeps.requested(), (std::vector<double>{5.0, 5.0, 5.0}));
  const auto failed = logs.events("agent.duty_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["retry_in_s"], 5.0);
  EXPECT_NE(failed[0]["exception"].get<std::string>().find("the duty broke"), std::string::npos);
  // No entry for duty-1: it had returned by itself, so nothing was left to cancel.
  EXPECT_EQ(rig.trace, (Trace{"wait 0", "follow cancelled", "duty-0 cancelled", "duty-2 cancelled"}));
}

TEST(Supervisor, ADutyMeetingARevokedTokenLooksFiveSecondsForAnotherCredential) {
  enum class Stored { none, other_from_start, other_after_3s, other_after_6s, same_prefix, unreadable };
  struct Case {
    Stored stored;
    bool adopted;
  };
  const Case cases[] = {{Stored::other_from_start, true}, {Stored::other_after_3s, true},
                        {Stored::other_after_6s, false},  {Stored::same_prefix, false},
                        {Stored::unreadable, false},      {Stored::none, false}};
  for (const Case& c : cases) {
    SupervisorRig rig;
    LogCapture logs;
    RecordingBridge bridge(rig.trace);
    int runs = 0;
    rig.slots.duties = {[&]() -> Awaitable<void> {
      if (++runs == 1) {
        // Only once the follow waits on the server: the end of service must be seen stopping it.
        co_await rig.client.idle.wait();
        // Thrown on the first run only, so a second run can happen only after another credential
        // was adopted.
        throw halvane::test::revoked_token();
      }
      co_await hold_until_cancelled(rig.trace, "duty-0");
    }};
    rig.slots.bridge = &bridge;
    const auto write = [&](char digit) {
      halvane_agent::credential::write_credential(rig.dir, halvane::test::test_credential(digit), rig.platform);
    };
    if (c.stored == Stored::other_from_start) write('b');
    if (c.stored == Stored::same_prefix) write('a');
    if (c.stored == Stored::unreadable) std::ofstream(rig.dir / "credential") << "not a credential";
    if (c.stored == Stored::other_after_3s || c.stored == Stored::other_after_6s) {
      // The looks are half a second apart and end at 5 seconds. A file due at 3 seconds is there
      // after the sixth sleep (6 x 0.5), while one due at 6 seconds comes too late.
      const auto appears = rig.clock.now() + std::chrono::seconds(c.stored == Stored::other_after_3s ? 3 : 6);
      auto recorded = rig.sleeps.sleep();
      // The replaced sleep still records each request, then writes the file once the rig's clock
      // reaches the due time. The recorder is captured by value because it goes out of scope
      // before the run; the existence check keeps later sleeps from writing again.
      rig.options.sleep = [&rig, &write, recorded, appears](double seconds) -> Awaitable<void> {
        co_await recorded(seconds);
        if (rig.clock.now() >= appears && !std::filesystem::exists(rig.dir / "credential")) write('b');
      };
    }
    run_rig(rig, [&]() -> Awaitable<void> {
      // Adoption shows as the duty's second run. Otherwise both the flag and the bridge's stop are
      // awaited, so the checks below see service fully ended.
      co_await rig.serve([&] { return c.adopted ? runs == 2 : rig.supervisor->revoked() && bridge.stops == 1; });
      if (!c.adopted) {
        // The prefix is kept in the store, where the next start finds it and idles.
        const Json fact = co_await rig.store.get("revoked");
        EXPECT_EQ(fact, OWN_PREFIX);
      }
    });
    // Meeting a revoked token is not counted as a duty failure, so it is neither logged as one nor
    // retried after 5 seconds.
    EXPECT_TRUE(logs.events("agent.duty_failed").empty());
    if (c.adopted) {
      EXPECT_EQ(rig.client.credential()->prefix(), "hv_ag_bbbbbb");
      ASSERT_EQ(logs.events("agent.credential_reloaded").size(), 1u);
      EXPECT_EQ(logs.events("agent.credential_reloaded")[0]["prefix"], "hv_ag_bbbbbb");
      EXPECT_FALSE(rig.supervisor->revoked());
      continue;
    }
    // Eleven looks over five seconds, then the end of service: the tasks, the duty and the bridge are
    // stopped while run idles until it is stopped itself (which the rig checks).
    EXPECT_EQ(rig.sleeps.requested(), std::vector<double>(10, 0.5));
    const auto said = logs.events("agent.revoked");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["prefix"], OWN_PREFIX);
    EXPECT_EQ(said[0]["next"], "stopped firing and the bridge; the cache is kept. Enrol again from This home's hub");
    EXPECT_TRUE(said[0].contains("error"));
    // The duty has no entry because its only run threw before reaching the hold.
    EXPECT_EQ(rig.trace, (Trace{"wait 0", "follow cancelled", "bridge.stop"}));
  }
}

TEST(Supervisor, TheLoopsAreRunAgainAfterAFailureTheyDoNotMeet) {
  SupervisorRig rig;
  LogCapture logs;
  // The first wait fails with an error that follow does not handle itself.
  rig.client.waits = {halvane::test::failing<halvane_agent::client::WaitAnswer>(halvane::RuntimeError("a fault"))};
  run_rig(rig, [&]() -> Awaitable<void> { co_await rig.serve(); });
  // The restarted loop asks from 0 again, since the failed wait gave it nothing to advance on.
  EXPECT_EQ(rig.client.calls, (Names{"wait 0", "wait 0"}));
  EXPECT_EQ(rig.sleeps.requested(), std::vector<double>{5.0});
  const auto failed = logs.events("agent.task_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["task"], "follow");
  EXPECT_EQ(failed[0]["error"], "a fault");
  EXPECT_EQ(failed[0]["retry_in_s"], 5.0);
}

TEST(Supervisor, RunEndedByAFailureOrACancellationStillEndsEverything) {
  // A fact run reads that cannot be read; then a run cancelled from outside.
  for (const bool cancelled : {false, true}) {
    SupervisorRig rig;
    RecordingBridge bridge(rig.trace);
    Names started;
    rig.slots.duties = {holding_duty(rig, started, "duty-0")};
    rig.slots.bridge = &bridge;
    // Holds what ended the run, as join gives it; null would mean that run returned normally.
    std::exception_ptr outcome;
    run_rig(rig, [&]() -> Awaitable<void> {
      if (!cancelled) {
        // Written through a separate connection as raw SQL, so that text which is not JSON gets
        // into the table and reading the fact fails.
        auto connection = halvane_agent::store::sqlite::Connection::open((rig.dir / "agent.sqlite3").string());
        connection.exec("INSERT INTO kv (key, value) VALUES ('agents_off', '{not json')");
      }
      supervisor::Supervisor supervisor(rig.config, rig.platform, rig.store, rig.client, rig.slots, rig.options);
      const auto executor = co_await boost::asio::this_coro::executor;
      async::Task runner = async::Task::spawn(executor, "serve", [&] { return supervisor.run(); });
      // Cancelling waits for follow and the duty to be under way, so that both have something to
      // stop.
      if (cancelled) {
        while (!(rig.client.idle.is_set() && !started.empty())) co_await async::sleep(0.001);
        runner.cancel();
      }
      outcome = co_await runner.join();
    });
    ASSERT_TRUE(outcome);
    // The two endings must stay distinct: the unreadable fact surfaces as its own error and not as
    // a cancellation.
    EXPECT_EQ(halvane::test::is_cancelled(outcome), cancelled);
    // The bridge is stopped once in both cases, even when run failed while reading its facts.
    EXPECT_EQ(bridge.stops, 1);
    if (cancelled) {
      EXPECT_EQ(rig.trace, (Trace{"wait 0", "follow cancelled", "duty-0 cancelled", "bridge.stop"}));
    }
  }
}

}  // namespace
