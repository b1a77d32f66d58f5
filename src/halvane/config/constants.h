// Values of the settings model that code outside the server reads too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::config {

// Variable name to value, as the process environment holds them (bytes, not necessarily UTF-8).
using Environment = std::map<std::string, std::string, std::less<>>;

// The AirPlay sender program a play runs when it is given no settings.
inline constexpr std::string_view DEFAULT_CLIAIRPLAY_PATH = "/usr/local/bin/cliairplay";
// The port the HomeKit bridge listens on when none is set.
inline constexpr int DEFAULT_HOMEKIT_PORT = 51826;
// The most addresses a speaker subnet may hold, for the server's setting and the hub's alike.
inline constexpr int SPEAKER_SUBNET_MAX_ADDRESSES = 1024;

// ---- Status words ------------------------------------------------------------------------------------------
inline constexpr std::string_view STATUS_MISSING = "missing";  // unset, or missing from a group set together
inline constexpr std::string_view STATUS_INVALID = "invalid";  // set, but breaking a rule

// One thing wrong with the environment. `name` is the variable's name, never its value.
struct ConfigProblem {
  std::string name;
  std::string problem;
  std::string status;  // STATUS_MISSING or STATUS_INVALID
  std::string fix;
  friend bool operator==(const ConfigProblem&, const ConfigProblem&) = default;
};

// What a program that will not start prints: "<program>: configuration invalid - N problem(s), not starting",
// then per problem an empty line and its name, problem, status and fix lines, each value from column 12; joined
// by line feeds, with none after the last.
std::string startup_block(std::string_view program, const std::vector<ConfigProblem>& problems);

}  // namespace halvane::config
