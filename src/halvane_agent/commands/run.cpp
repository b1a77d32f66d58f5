// `halvane-hub run`: what the hub's service runs. It holds the state directory's lock for its whole life, so two
// hubs never answer for one home with one token, and serves the enrolled home until the platform says stop.
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/async/async.h"
#include "halvane_agent/claim.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/client.h"
#include "halvane_agent/commands.h"
#include "halvane_agent/one_hub_lock.h"
#include "halvane_agent/serve.h"

namespace halvane_agent::commands {

namespace {

// Claims the hub when it holds no credential (keeping the new one store-first), then serves. A stop asked for
// while the hub claims ends the claim, and the command, without serving.
halvane::async::Awaitable<void> run(const config::AgentConfig& config, platform::Platform& platform,
                                    std::optional<credential::Credential> held,
                                    std::shared_ptr<serve::StopRelay> early_stop) {
  if (!held) {
    cli::write_err(std::string(cli::messages::CLAIMING) + "\n");
    client::CredentialPtr enrolled;
    auto claim_body = [&config, &platform, &enrolled]() -> halvane::async::Awaitable<void> {
      // Ready before the claim, so that nothing on this machine can fail once the claim's code is spent.
      Keeping keeping = co_await Keeping::prepare(config);
      claim::ClaimHooks hooks;
      hooks.keep = [&platform, &keeping](client::CredentialPtr fresh) -> halvane::async::Awaitable<void> {
        co_await keeping.keep(platform, *fresh);
      };
      client::Client client(config.server);
      auto claiming = claim::claim_until_enrolled(config, platform, client, std::move(hooks));
      halvane::async::Cleanup close_client = [&client] { return client.aclose(); };
      halvane::async::Cleanup close_keeping = [&keeping] { return keeping.close(); };
      enrolled =
          co_await halvane::async::co_finally(std::move(claiming), std::move(close_client), std::move(close_keeping));
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    const halvane::async::Task claiming = halvane::async::Task::spawn(executor, "claim", std::move(claim_body));
    early_stop->forward = [claiming] { claiming.cancel(); };
    if (early_stop->requested) claiming.cancel();
    const std::exception_ptr ended = co_await claiming.join();
    early_stop->forward = nullptr;
    if (ended) {
      if (early_stop->requested) {
        try {
          std::rethrow_exception(ended);
        } catch (const halvane::async::Cancelled&) {
          co_return;  // stopped before it was enrolled
        } catch (...) {  // any other end of the claim goes on as it is
          throw;
        }
      }
      std::rethrow_exception(ended);
    }
    cli::write_out(cli::messages::enrolled(enrolled->home_name(), enrolled->prefix()) + "\n");
    held = *enrolled;
  }
  co_await serve::serve(config, platform, *held, std::move(early_stop));
}

}  // namespace

int run_alone(const config::AgentConfig& config, platform::Platform& platform) {
  halvane::async::Loop loop;
  // Caught from before the lock is taken, and handed on to the supervisor once serving begins, so that a stop
  // asked for while the hub starts (or claims) still ends it cleanly.
  auto early_stop = std::make_shared<serve::StopRelay>();
  platform.on_stop(loop, [early_stop] { (*early_stop)(); });
  try {
    const one_hub_lock::HubLock lock = one_hub_lock::lock_state_dir(config.state_dir);
    const auto held = credential::read_credential(config.state_dir);
    halvane::async::run_until_complete(loop, run(config, platform, held, early_stop));
  } catch (const one_hub_lock::AlreadyRunningError& error) {
    cli::write_err(std::string(error.what()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace halvane_agent::commands
