// The scene runner: a scene switch or the Quiet Mode switch written in the Home app, sent to the server.
#include "halvane_agent/homekit/bridge_impl.h"

#include "halvane/errors.h"
#include "halvane/redact.h"

namespace halvane_agent::homekit {

// ---- scenes and Quiet Mode
// ------------------------------------------------------------------------------------------------
async::Awaitable<bool> AgentBridge::Core::run_on_server(std::string scene, std::int64_t aid) {
  std::function<async::Awaitable<bool>()> ask = [self = shared_from_this(), scene, aid]() {
    return self->ask_server(scene, aid);
  };
  auto door = [this](std::function<async::Awaitable<void>()> call) {
    return to_agent<StopRule::CANCEL>("homekit-scene", std::move(call));
  };
  CallAnswer<bool> answer =
      co_await call_on<StopRule::CANCEL>(door, std::move(ask), options.timings.server_wait_s);
  if (!answer.handed) co_return false;
  std::string error;
  if (!answer.in_time) {
    error = "no answer in time";
  } else if (!answer.error) {
    co_return *answer.value;
  } else {
    try {
      std::rethrow_exception(answer.error);
    } catch (const async::Cancelled&) {
      error = "cancelled";
    } catch (const std::exception& failure) {
      error = halvane::logging::failure_text(failure);
    } catch (...) {  // not a std::exception: its kind is unknown
      error = "unknown error";
    }
  }
  log().warning("homekit.press_failed", {{"scene", scene}, {"aid", aid}, {"error", error}});
  co_return false;
}

async::Awaitable<bool> AgentBridge::Core::ask_server(std::string scene, std::int64_t aid) {
  bool taken = false;
  try {
    if (scene == DND_ON || scene == DND_OFF) {
      client::QuietAnswer answer = co_await client.homekit_quiet(scene == DND_ON);
      if (answer.ok) {
        dnd_until_ = answer.dnd_until;
        bool quiet = quiet_at(answer.dnd_until, clock.now());
        {
          std::lock_guard lock(mutex);
          shown_quiet_ = quiet;
        }
        // The follower's wait was measured to the Quiet Mode end it knew.
        if (wake_) wake_->set();
      }
      taken = answer.ok;
    } else {
      taken = co_await client.homekit_scene(aid);
    }
  } catch (const client::UnreachableError& error) {
    log().warning("homekit.press_offline",
                  {{"scene", scene},
                   {"aid", aid},
                   {"error", halvane::logging::failure_message(error)},
                   {"next",
                    "scenes and Quiet Mode need the server; the switch goes back. Announcements still play "
                    "from the cached plan"}});
    co_return false;
  } catch (const client::RefusedError& error) {
    log().warning("homekit.press_refused", {{"scene", scene}, {"aid", aid}, {"error", halvane::logging::failure_message(error)}});
    co_return false;
  } catch (const client::RevokedError& error) {
    log().warning("homekit.press_refused", {{"scene", scene}, {"aid", aid}, {"error", halvane::logging::failure_message(error)}});
    co_return false;
  }
  if (taken) co_return true;
  log().warning("homekit.press_failed",
                {{"scene", scene}, {"aid", aid}, {"next", "the server's homekit.scene_failed line says why"}});
  co_return false;
}

}  // namespace halvane_agent::homekit
