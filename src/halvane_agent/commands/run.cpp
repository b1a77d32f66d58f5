// `halvane-hub run`: what the hub's service runs. It holds the state directory's lock for its whole life, so two
// hubs never answer for one home with one token, and serves the enrolled home until the platform says stop.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "halvane/async/async.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/commands/commands.h"
#include "halvane_agent/instance.h"
#include "halvane_agent/serve.h"

namespace halvane_agent::commands {

int run_alone(const config::AgentConfig& config, platform::Platform& platform) {
  boost::asio::io_context loop;
  // Caught from before the lock is taken, and handed on to the supervisor once serving begins, so that a stop
  // asked for while the hub starts still ends it cleanly.
  auto early_stop = std::make_shared<serve::StopRelay>();
  platform.on_stop(loop, [early_stop] { (*early_stop)(); });
  try {
    const instance::InstanceLock lock = instance::only_instance(config.state_dir);
    const auto held = credential::read_credential(config.state_dir);
    if (!held) {
      cli::write_err(
          "halvane-hub: claiming a hub that holds no credential is not part of this build yet; run "
          "`halvane-hub enrol` with a code from This home's hub\n");
      return 1;
    }
    halvane::async::run_until_complete(loop, serve::serve(config, platform, *held, early_stop));
  } catch (const instance::AlreadyRunningError& error) {
    cli::write_err(std::string(error.what()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace halvane_agent::commands
