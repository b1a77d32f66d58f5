// The scene runner: a scene switch or the Quiet Mode switch written in the Home app, sent to the server.
#include "halvane_agent/homekit/bridge_impl.h"

#include <future>

#include "halvane/errors.h"
#include "halvane/redact.h"

namespace halvane_agent::homekit {

// ---- scenes and Quiet Mode
// ------------------------------------------------------------------------------------------------
bool AgentBridge::Core::run_on_server(const std::string& scene, std::int64_t aid) {
  struct Call {
    std::promise<bool> answer;
    std::mutex mutex;
    async::Task task;
    bool abandoned = false;
  };
  auto call = std::make_shared<Call>();
  std::future<bool> answer = call->answer.get_future();
  auto ask = [self = shared_from_this(), call, scene, aid]() -> async::Awaitable<void> {
    {
      std::lock_guard lock(call->mutex);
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
      std::rethrow_exception(failure);
    }
    call->answer.set_value(taken);
  };
  bool handed = to_agent<StopRule::CANCEL>("homekit-scene", std::move(ask));
  if (!handed) return false;
  std::string error;
  if (answer.wait_for(halvane::time::seconds_span(options.timings.server_wait_s)) == std::future_status::ready) {
    try {
      return answer.get();
    } catch (const async::Cancelled&) {
      error = "cancelled";
    } catch (const std::exception& failure) {
      error = halvane::logging::failure_text(failure);
    } catch (...) {  // not a std::exception: its kind is unknown
      error = "unknown error";
    }
  } else {
    error = "no answer in time";
    std::lock_guard lock(call->mutex);
    call->abandoned = true;
    if (call->task) call->task.cancel();
  }
  log().warning("homekit.press_failed", {{"scene", scene}, {"aid", aid}, {"error", error}});
  return false;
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
