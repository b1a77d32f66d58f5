// The hub's settings: eight HALVANE_AGENT_ environment variables read once at start into AgentConfig, with the
// three facts of the running system the platform gives. Every problem of the environment is collected, not
// raised one at a time, so one failed start names every wrong variable in one startup block on standard error.
// None of the variables carries a secret: the credential is a file (credential.h).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/config/constants.h"
#include "halvane/delivery/records.h"
#include "halvane/error_types.h"
#include "halvane_agent/platform/platform.h"

namespace halvane_agent::config {

using halvane::config::ConfigProblem;
using halvane::config::DEFAULT_CLIAIRPLAY_PATH;
using halvane::config::DEFAULT_HOMEKIT_PORT;
using halvane::config::STATUS_INVALID;
using halvane::config::STATUS_MISSING;
inline constexpr int DEFAULT_MEDIA_PORT = 8723;
inline constexpr int PORT_MIN = 1;
inline constexpr int PORT_MAX = 65535;

// Variable name to value, as the process environment holds them (bytes, not necessarily UTF-8).
using Environment = std::map<std::string, std::string>;

// Every problem from_env found, in the order of the variables. Message: "configuration invalid - N problem(s)".
class AgentConfigError : public halvane::Error {
 public:
  explicit AgentConfigError(std::vector<ConfigProblem> problems);
  std::string_view kind() const noexcept override { return "AgentConfigError"; }
  const std::vector<ConfigProblem>& problems() const { return problems_; }
  // startup_block of "halvane-hub" and the problems.
  std::string format_startup_block() const;

 private:
  std::vector<ConfigProblem> problems_;
};

struct AgentConfig {
  std::string server;                        // the server's base address, no trailing "/"
  std::filesystem::path state_dir;
  std::optional<std::string> publish_ip;     // this machine's LAN address in canonical text, or none
  int media_port = DEFAULT_MEDIA_PORT;
  int homekit_port = DEFAULT_HOMEKIT_PORT;
  std::string cliairplay_path;               // empty where the system has no AirPlay sender
  std::vector<std::string> speaker_subnets;  // canonical CIDR texts, each once
  std::string log_level;                     // lower case
  std::string platform_name;
  bool airplay = false;
  bool loopback_sender = false;

  // Reads nothing but `environment` and the platform's answers. Raises AgentConfigError with every problem found.
  static AgentConfig from_env(const Environment& environment, const platform::Platform& platform);

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// What every play reads of the settings (the sender, the address it publishes, its kind, the sweep's subnets).
halvane::delivery::SenderSettings sender_settings(const AgentConfig& config);

// from_env of `environment`; on AgentConfigError writes the startup block and one line feed to standard error and
// ends the process with status 1 (nothing else runs after the block).
AgentConfig load_config(const Environment& environment, const platform::Platform& platform);
// The same with the process environment, read here once.
AgentConfig load_config(const platform::Platform& platform);

// Why `url` cannot be the server's address, or none when it can: an https address, or an http address of this
// machine, alone (no user, query or fragment, not even an empty mark), holding no control character, DEL or
// space, and naming no port 0.
std::optional<std::string> server_url_problem(std::string_view url);

}  // namespace halvane_agent::config
