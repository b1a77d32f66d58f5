/*
 * Turns the environment and the platform's answers into one checked AgentConfig, or into the full
 * list of what is wrong with them. from_env passes the variables through one Readers object, whose
 * methods append to a shared problem vector and return a fallback on failure, so that a bad value
 * does not hide the next one. Only after the last reader does from_env throw, if anything was
 * recorded. load_config turns that exception into text on standard error and an exit.
 * server_url_problem holds the address rules apart from the readers and reports a reason without
 * throwing.
 */
#include "halvane_agent/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "halvane/config/reader_rules.h"
#include "halvane/net/address.h"
#include "halvane/net/reach.h"
#include "halvane/net/url.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"
#include "halvane_agent/platform/this_process.h"

namespace halvane_agent::config {
namespace {

using halvane::net::Address;
using halvane::net::Network;

constexpr const char* SERVER = "HALVANE_AGENT_SERVER";
constexpr const char* STATE_DIR = "HALVANE_AGENT_STATE_DIR";
constexpr const char* PUBLISH_IP = "HALVANE_AGENT_PUBLISH_IP";
constexpr const char* MEDIA_PORT = "HALVANE_AGENT_MEDIA_PORT";
constexpr const char* HOMEKIT_PORT = "HALVANE_AGENT_HOMEKIT_PORT";
constexpr const char* CLIAIRPLAY_PATH = "HALVANE_AGENT_CLIAIRPLAY_PATH";
constexpr const char* SPEAKER_SUBNETS = "HALVANE_AGENT_SPEAKER_SUBNETS";
constexpr const char* LOG_LEVEL = "HALVANE_AGENT_LOG_LEVEL";

constexpr const char* NOT_A_URL = "is not a URL";
// A speaker subnet overlapping a network the hub itself reaches (loopback, link-local, ...) is refused with this.
constexpr std::string_view HUB_OVERLAP_REASON = ", which is never a household's speakers";

// These texts are built by dynamic initialisation, so load_config must not be called from another
// file's static initialiser: they might still be empty then.
const std::string FIX_SERVER =
    "set HALVANE_AGENT_SERVER to the server's public address, such as https://server.example.com";
const std::string FIX_STATE_DIR =
    "set HALVANE_AGENT_STATE_DIR to an absolute directory the hub's user can write, or leave it unset for the "
    "system's own";
const std::string FIX_PUBLISH_IP =
    "set HALVANE_AGENT_PUBLISH_IP to this machine's own LAN address, such as 192.168.20.5, or leave it unset";
const std::string FIX_SPEAKER_SUBNETS =
    "set HALVANE_AGENT_SPEAKER_SUBNETS to the speakers' own LAN subnets, comma-separated, each /22 or narrower, "
    "such as 192.168.20.0/24, or leave it empty for mDNS alone";
const std::string FIX_LOG_LEVEL = "set HALVANE_AGENT_LOG_LEVEL to debug, info, warning or error, or leave it unset";

// The advice names the limits and defaults in force.
std::string port_fix(const char* name, int default_port) {
  return std::string("set ") + name + " to a free TCP port from " + std::to_string(PORT_MIN) + " to " +
         std::to_string(PORT_MAX) + ", or leave it unset for " + std::to_string(default_port);
}
const std::string FIX_MEDIA_PORT = port_fix(MEDIA_PORT, DEFAULT_MEDIA_PORT);
const std::string FIX_HOMEKIT_PORT = port_fix(HOMEKIT_PORT, DEFAULT_HOMEKIT_PORT);
const std::string FIX_CLIAIRPLAY_PATH =
    "set HALVANE_AGENT_CLIAIRPLAY_PATH to the absolute path of the cliairplay binary, or leave it unset for " +
    std::string(DEFAULT_CLIAIRPLAY_PATH);

// ---- The readers -------------------------------------------------------------------------------------------

class Readers {
 public:
  // Both arguments are kept as references: the environment and the problem vector must outlive the
  // reader.
  Readers(const Environment& environment, std::vector<ConfigProblem>& problems)
      : environment_(environment), problems_(problems) {}

  std::string server() {
    std::string value(read(SERVER));
    if (value.empty()) {
      add(SERVER, "is not set", STATUS_MISSING, FIX_SERVER);
      return {};
    }
    if (auto problem = server_url_problem(value)) {
      add(SERVER, *problem, STATUS_INVALID, FIX_SERVER);
      return {};
    }
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  }

  // An unset or blank variable gives the platform's directory, which is not checked here. A set
  // one is checked for its form alone; nothing is created or opened.
  std::filesystem::path state_dir(const platform::Platform& platform) {
    std::string_view value = read(STATE_DIR);
    if (value.empty()) return platform.state_dir();
    if (absolute_path(value, platform)) return std::filesystem::path(std::string(value));
    add(STATE_DIR, "must be an absolute path", STATUS_INVALID, FIX_STATE_DIR);
    return {};
  }

  std::optional<std::string> publish_ip() {
    std::string_view value = read(PUBLISH_IP);
    if (value.empty()) return std::nullopt;
    // Returns the parsed address written out again, not the text that was typed, so that different
    // spellings of one address compare equal in AgentConfig.
    if (auto address = Address::parse(value)) return address->text();
    add(PUBLISH_IP, "is not an IP address", STATUS_INVALID, FIX_PUBLISH_IP);
    return std::nullopt;
  }

  // A refused value still yields the default, which keeps the result a valid port while the
  // remaining variables are read. The recorded problem stops that default from being used.
  int port(const char* name, int default_port, const std::string& fix) {
    std::string_view value = read(name);
    if (value.empty()) return default_port;
    // As Python's int() reads a setting: a sign, digits of any script, single "_" between digits.
    auto number =
        halvane::text::python_int(value, halvane::text::IntDigits::any_script, halvane::text::IntBeyond::saturated);
    if (!number) {
      add(name, "must be a whole number", STATUS_INVALID, fix);
      return default_port;
    }
    if (*number < PORT_MIN || *number > PORT_MAX) {
      add(name, "must be from " + std::to_string(PORT_MIN) + " to " + std::to_string(PORT_MAX), STATUS_INVALID, fix);
      return default_port;
    }
    // The range check above ran on the value before narrowing, so this cast cannot change it:
    // 65536 was refused there rather than wrapped to 0.
    return static_cast<int>(*number);
  }

  // The media server binds its port only at the first play, so a clash with the bridge would first show at
  // prayer time: it is refused here. The problem goes to the variable that was set (the media port's when both).
  void distinct_ports(int media_port, int homekit_port) {
    if (media_port != homekit_port) return;
    // Reads the variables again because the two numbers alone do not tell a chosen port from a
    // default. If only the HomeKit port was set, to 8723, it is the one named, since the media
    // port merely kept its default.
    const bool media_set = !read(MEDIA_PORT).empty();
    const char* name = media_set ? MEDIA_PORT : HOMEKIT_PORT;
    const char* other = media_set ? HOMEKIT_PORT : MEDIA_PORT;
    add(name,
        "is the same port as " + std::string(other) +
            "; the media server and the HomeKit bridge each need a port of their own",
        STATUS_INVALID, media_set ? FIX_MEDIA_PORT : FIX_HOMEKIT_PORT);
  }

  std::string cliairplay_path(const platform::Platform& platform) {
    // A system that cannot run the sender never refuses to start over its path.
    if (!platform.airplay()) return {};
    auto own = platform.default_cliairplay_path();
    // An empty answer from the platform counts as none, so the built-in path applies to both.
    std::string fallback = own && !own->empty() ? *own : std::string(DEFAULT_CLIAIRPLAY_PATH);
    std::string_view value = read(CLIAIRPLAY_PATH);
    if (value.empty()) return fallback;
    if (absolute_path(value, platform)) return std::string(value);
    add(CLIAIRPLAY_PATH, "must be an absolute path", STATUS_INVALID, FIX_CLIAIRPLAY_PATH);
    return fallback;
  }

  std::vector<std::string> speaker_subnets() {
    auto found = environment_.find(SPEAKER_SUBNETS);
    std::string_view value = found == environment_.end() ? std::string_view() : std::string_view(found->second);
    std::vector<std::string> subnets;
    bool refused = false;
    for (std::size_t start = 0;;) {
      std::size_t comma = value.find(',', start);
      // For the last entry comma is npos; npos - start is still at least the length left, and
      // substr cuts it to the end of the value.
      std::string_view entry = halvane::text::strip(value.substr(start, comma - start));
      if (!entry.empty()) {
        if (auto problem = halvane::config::reading::speaker_subnet_problem(entry, HUB_OVERLAP_REASON)) {
          add(SPEAKER_SUBNETS, *problem, STATUS_INVALID, FIX_SPEAKER_SUBNETS);
          refused = true;
        } else {
          // The dereference relies on speaker_subnet_problem having accepted the entry just
          // before. Duplicates are found on the canonical text, not on what was typed.
          std::string text = Network::parse(entry)->text();
          if (std::find(subnets.begin(), subnets.end(), text) == subnets.end()) subnets.push_back(text);
        }
      }
      if (comma == std::string_view::npos) break;
      // After a trailing comma start equals the value's size, which substr allows: the entry is
      // empty and is skipped.
      start = comma + 1;
    }
    if (refused) return {};
    return subnets;
  }

  std::string log_level() {
    std::string word = halvane::text::ascii::lower(read(LOG_LEVEL));
    if (word.empty()) return "info";
    static constexpr std::string_view LEVELS[] = {"critical", "fatal", "error", "warn",
                                                  "warning",  "info",  "debug", "notset"};
    // The word is kept as given apart from its case: "WARN" is stored as "warn", not turned into
    // "warning".
    if (std::find(std::begin(LEVELS), std::end(LEVELS), word) != std::end(LEVELS)) return word;
    add(LOG_LEVEL, halvane::text::repr(word) + " is not a log level", STATUS_INVALID, FIX_LOG_LEVEL);
    return "info";
  }

 private:
  // The variable's value with white space removed at both ends; empty when it is unset.
  std::string_view read(const char* name) const {
    // The view points into the environment map, so a value that must last longer has to be copied.
    // White space alone reads as unset.
    auto found = environment_.find(name);
    return found == environment_.end() ? std::string_view() : halvane::text::strip(found->second);
  }

  void add(const char* name, std::string problem, std::string_view status, const std::string& fix) {
    problems_.push_back(ConfigProblem{name, std::move(problem), std::string(status), fix});
  }

  // An absolute path by the rule of the system the hub runs on, holding no NUL character.
  static bool absolute_path(std::string_view value, const platform::Platform& platform) {
    // System calls that take a C string would stop at the NUL and use a shorter path than the one
    // checked.
    if (value.find('\0') != std::string_view::npos) return false;
    // front() needs a non-empty value; both callers return before this when the variable is empty.
    if (platform.name() != "windows") return value.front() == '/';
    std::string path(value);
    // Only the first three characters decide, so only they are normalised, and in a copy: "C:/hub"
    // passes as "C:\hub" and the caller keeps its own slashes, while "C:hub" fails at the third
    // character.
    for (std::size_t i = 0; i < path.size() && i < 3; ++i) {
      if (path[i] == '/') path[i] = '\\';
    }
    return path.front() == '\\' || (path.size() >= 3 && path[1] == ':' && path[2] == '\\');
  }

  const Environment& environment_;
  std::vector<ConfigProblem>& problems_;
};

}  // namespace

// The base class is initialised first, so the count is taken before the vector is moved into
// problems_.
AgentConfigError::AgentConfigError(std::vector<ConfigProblem> problems)
    : halvane::Error("configuration invalid - " + std::to_string(problems.size()) + " problem(s)"),
      problems_(std::move(problems)) {}

std::string AgentConfigError::format_startup_block() const {
  return halvane::config::startup_block("halvane-hub", problems_);
}

AgentConfig AgentConfig::from_env(const Environment& environment, const platform::Platform& platform) {
  std::vector<ConfigProblem> problems;
  Readers readers(environment, problems);
  AgentConfig config;
  config.server = readers.server();
  config.state_dir = readers.state_dir(platform);
  config.publish_ip = readers.publish_ip();
  // The clash check runs only if both ports were read without a problem. Otherwise a media port of
  // "abc" would fall back to 8723 and be reported again as clashing with a HomeKit port of 8723.
  const std::size_t before_ports = problems.size();
  config.media_port = readers.port(MEDIA_PORT, DEFAULT_MEDIA_PORT, FIX_MEDIA_PORT);
  config.homekit_port = readers.port(HOMEKIT_PORT, DEFAULT_HOMEKIT_PORT, FIX_HOMEKIT_PORT);
  if (problems.size() == before_ports) readers.distinct_ports(config.media_port, config.homekit_port);
  config.cliairplay_path = readers.cliairplay_path(platform);
  config.speaker_subnets = readers.speaker_subnets();
  config.log_level = readers.log_level();
  config.platform_name = platform.name();
  config.airplay = platform.airplay();
  config.loopback_sender = platform.loopback_sender();
  // Past this line no fallback of a refused variable can be in config: any recorded problem throws
  // the whole result away.
  if (!problems.empty()) throw AgentConfigError(std::move(problems));
  return config;
}

AgentConfig load_config(const Environment& environment, const platform::Platform& platform) {
  try {
    return AgentConfig::from_env(environment, platform);
  } catch (const AgentConfigError& error) {
    const std::string block = error.format_startup_block() + "\n";
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run.
    std::exit(1);
  }
}

AgentConfig load_config(const platform::Platform& platform) {
  return load_config(platform::environment_variables(), platform);
}

halvane::delivery::SenderSettings sender_settings(const AgentConfig& config) {
  // Designated initialisers must follow the order in which SenderSettings declares its members.
  return halvane::delivery::SenderSettings{.cliairplay_path = config.cliairplay_path,
                                           .publish_ip = config.publish_ip,
                                           .loopback_sender = config.loopback_sender,
                                           .speaker_subnets = config.speaker_subnets};
}

std::optional<std::string> server_url_problem(std::string_view url) {
  // Control characters, DEL, spaces and undecodable bytes could reach the request line; the split would only
  // hide some of them.
  for (char c : url) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass for a control
    // character; the cast leaves such bytes to the UTF-8 check.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return NOT_A_URL;
  }
  if (!halvane::text::valid_utf8(url)) return NOT_A_URL;
  auto split = halvane::net::split_url(url);
  if (!split) return NOT_A_URL;
  if (split->port == 0) return "names port 0, which nothing listens on";
  // The scheme and host are settled before the later checks, which dereference the host.
  if ((split->scheme != "https" && split->scheme != "http") || !split->host) return "must be an https:// address";
  // A mark that holds nothing counts too: every route would be appended behind it.
  if (split->user || split->password || split->query || split->fragment) {
    return "must be the server's address alone, with no user, query or fragment";
  }
  if (split->scheme == "http" && !halvane::net::names_this_machine(*split->host)) {
    return "must be https; plain http is accepted only for a server on this machine";
  }
  return std::nullopt;
}

}  // namespace halvane_agent::config
