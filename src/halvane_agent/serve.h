// Running one enrolled hub until the platform says stop: serve() owns the store, the serving client and the
// wired parts for the whole run, hands the supervisor's stop to the platform's stop hook, runs the supervisor
// inside the platform's keep-awake, and closes what it opened in a fixed order on every way out.
#pragma once

#include <functional>
#include <memory>

#include "halvane/async/async.h"
#include "halvane_agent/config.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::serve {

// Carries a stop request that came before serve() set its own hook: `run` catches the stop signal from the moment
// it holds the state directory's lock, so that a stop while the store opens still ends the hub cleanly. Called on
// the loop's thread.
struct StopRelay {
  bool requested = false;
  std::function<void()> forward;  // set by serve() once the supervisor exists
  void operator()() {
    requested = true;
    if (forward) forward();
  }
};

// Serves with `credential` until a stop request has ended the supervisor's run, then closes the parts, the
// client and the store, in this order. Must run on an io_context's executor (the stop hook is delivered there).
// Catches nothing: any failure or cancellation goes on after the closing.
halvane::async::Awaitable<void> serve(const config::AgentConfig& config, platform::Platform& platform,
                                      credential::Credential credential,
                                      std::shared_ptr<StopRelay> early_stop = nullptr);

}  // namespace halvane_agent::serve
