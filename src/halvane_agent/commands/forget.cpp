// `halvane-hub forget`: removes the credential from this machine; the store, the audio cache and the hub's
// installation id stay (`--purge` removes the id and any claim shown too, so the machine is claimed as a new
// hub). A running service is not told and goes on with the token it holds in memory.
#include "halvane_agent/claim.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/commands.h"

namespace halvane_agent::commands {

int forget(const config::AgentConfig& config, const platform::Platform& platform, bool purge) {
  // The credential first: a failure on the installation id then leaves the token gone and nothing said.
  const bool forgotten = credential::forget(config.state_dir, platform);
  const bool purged = purge && claim::forget_installation(config.state_dir, platform);
  std::string said;
  if (purged) said.append(cli::messages::FORGOTTEN_ID).append("\n");
  if (forgotten) said.append(cli::messages::FORGOTTEN).append("\n");
  if (!forgotten && !purged) said.append(cli::messages::NOTHING_TO_FORGET).append("\n");
  cli::write_out(said);
  return 0;
}

}  // namespace halvane_agent::commands
