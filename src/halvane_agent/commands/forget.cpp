// `halvane-hub forget`: removes the credential from this machine; the store, the audio cache and the hub's
// installation id stay. A running service is not told and goes on with the token it holds in memory.
#include "halvane_agent/cli.h"
#include "halvane_agent/commands/commands.h"

namespace halvane_agent::commands {

int forget(const config::AgentConfig& config, const platform::Platform& platform, bool purge) {
  // The installation id belongs to claiming, which this build does not carry yet; refused before anything is
  // removed, so that a purge never stops half way.
  if (purge) {
    cli::write_err("halvane-hub: forgetting the installation id (--purge) is not part of this build yet\n");
    return 1;
  }
  const bool forgotten = credential::forget(config.state_dir, platform);
  cli::write_out(std::string(forgotten ? cli::messages::FORGOTTEN : cli::messages::NOTHING_TO_FORGET) + "\n");
  return 0;
}

}  // namespace halvane_agent::commands
