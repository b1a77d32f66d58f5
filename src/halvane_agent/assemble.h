// Wiring one enrolled run: from the settings, the platform, the open store, the serving client and, optionally,
// the home's HomeKit bridge, assemble() builds the hub's working parts once, shares them where they must be
// shared, fills the supervisor's slots and hands everything back as one Assembled record, whose close() releases
// what the parts hold open. Parts this build does not carry yet are absent: the supervisor's matching slot stays
// empty, with the meaning the supervisor gives an empty slot.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/http/http.h"
#include "halvane_agent/audio.h"
#include "halvane_agent/capabilities.h"
#include "halvane_agent/client.h"
#include "halvane_agent/config.h"
#include "halvane_agent/diagnostics.h"
#include "halvane_agent/firing/clock_trust.h"
#include "halvane_agent/firing/firer.h"
#include "halvane_agent/firing/speakers.h"
#include "halvane_agent/media_server.h"
#include "halvane_agent/memory_return.h"
#include "halvane_agent/orders.h"
#include "halvane_agent/plans.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/reconcile.h"
#include "halvane_agent/refind_outcomes.h"
#include "halvane_agent/store.h"
#include "halvane_agent/supervisor.h"

namespace halvane_agent::assemble {

// One part's release, run by close().
struct Closing {
  std::string part;
  std::function<halvane::async::Awaitable<void>()> close;
};

// The parts of one run. The supervisor holds references into the others, so the record is moved, never copied,
// and the supervisor is declared last: it goes first.
struct Assembled {
  std::unique_ptr<capabilities::MeasuringWatch> capabilities;  // the firer, the orders and the supervisor read it
  std::unique_ptr<supervisor::ClientAdapter> serving;             // the client as the supervisor calls it
  std::unique_ptr<audio::AudioCache> audio;                    // the plan's sounds, fetched ahead
  std::unique_ptr<media_server::MediaServer> media;            // the cached sounds served to the speakers
  std::unique_ptr<firing::Speakers> speakers;                  // one play at a time on each speaker, whoever asks
  std::unique_ptr<Refinds> refinds;                            // a moment's re-finds until its report is answered
  std::unique_ptr<firing::ClockTrustWatch> clock_trust;        // whether the clock may decide, kept fresh
  std::unique_ptr<platform::StepWatch> clock_steps;            // ends the firer's tick at a step of the wall clock
  std::unique_ptr<firing::Firer> firer;                        // plays each moment of the plans on time
  std::unique_ptr<reconcile::Reconciler> reconciler;           // reports every finished moment once
  std::unique_ptr<diagnostics::Diagnostics> diagnostics;       // the support report the orders collect
  std::unique_ptr<orders::Orders> orders;                      // carries out what the app asks of the hub
  std::shared_ptr<supervisor::Supervisor> supervisor;
  // What close() releases, in order; a part that is absent has no entry.
  std::vector<Closing> closings;

  // Releases every part in order. Each release is attempted even when an earlier one failed; the first failure
  // is then passed on. Runs once, after the supervisor's run has returned.
  halvane::async::Awaitable<void> close();
};

struct AssembleOptions {
  // The home's HomeKit bridge (owned by the caller, outliving the run), or none. A FollowingBridge also runs as a
  // duty and is told of every acknowledgement.
  supervisor::Bridge* bridge = nullptr;
  // The clocks of the parts (owned by the caller, outliving the run); null: the system's.
  const halvane::async::Clock* clock = nullptr;
  // The transport under the audio cache's downloads; none: the network.
  std::shared_ptr<halvane::http::Transport> audio_transport = nullptr;
  // One speaker's play with its one re-find, for the firer and the orders; empty: the delivery's play_or_refind.
  firing::Player play = {};
  // The HomeKit bridge's press, for the firer; empty: the firer answers that the bridge is down.
  firing::Press press = {};
  // Whether the clock can be trusted now, kept fresh by its owner; empty: the platform's answer, kept at hand by a
  // watch that runs as a duty of its own.
  firing::ClockTrusted clock_trusted = {};
  // Asked by the audio cache, the firer and the supervisor to hand freed memory back (owned by the caller,
  // outliving the run, closed after the parts); null: nothing is handed back.
  MemoryReturn* memory_return = nullptr;
  // The wait of every duty (the firer's tick paced over it, pacing.h); empty: the event loop's sleep.
  halvane::async::Sleep sleep = {};
  // The key plans must be signed under; tests may name another.
  std::string_view server_key = trust::SERVER_PUBLIC_KEY;
};

// Builds and wires the parts; starts nothing (no task, thread or socket) and logs nothing.
Assembled assemble(const config::AgentConfig& config, platform::Platform& platform, store::Store& store,
                   client::Client& client, AssembleOptions options = {});

}  // namespace halvane_agent::assemble
