#include "halvane_agent/cli.h"

#include <boost/asio/io_context.hpp>
#include <optional>
#include <variant>

#include "halvane/argparse.h"
#include "halvane/async/async.h"
#include "halvane/fs/files.h"
#include "halvane/logging.h"
#include "halvane/redact.h"
#include "halvane/text/hex.h"
#include "halvane/text/text.h"
#include "halvane_agent/commands.h"
#include "halvane_agent/config.h"
#include "halvane_agent/credential.h"
#include "halvane_agent/one_hub_lock.h"
#include "halvane_agent/platform/platform.h"
#include "halvane_agent/platform/this_process.h"
#include "halvane_agent/version.h"

namespace halvane_agent::cli {

namespace {

// Standard error is unbuffered: each text goes out whole before the call returns.
void write_stderr(std::string_view bytes) { halvane::fs::write_to_stderr(bytes); }

// ---- The parser ----------------------------------------------------------------------------------------------

halvane::argparse::Parser command_line() {
  halvane::argparse::Parser parser("halvane-hub", "A home's hub for a halvane server (docs/agent.md).");
  parser.add_version("halvane-hub " + version());
  parser.add_command("run", "serve the home this hub is enrolled for");
  parser.add_command("enrol", "enrol with a code from This home's hub")
      .add_flag("--code-stdin", "read the code from standard input instead of a prompt");
  parser.add_command("status", "what this hub knows, without its token");
  parser.add_command("rotate", "replace the token now");
  parser.add_command("forget", "remove the credential from this machine")
      .add_flag("--purge", "remove the hub's installation id too, so it is claimed again as a new hub");
  return parser;
}

// ---- The sub-commands ----------------------------------------------------------------------------------------

int dispatch(const halvane::argparse::Args& args, const config::AgentConfig& config, platform::Platform& platform) {
  // Only serving takes stop signals through its loop; every other command keeps the system's default handling.
  if (args.command != "run") platform::release_stop_signals();
  if (args.command == "enrol") return commands::enrol(config, platform, args.flag("code_stdin"));
  if (args.command == "forget") return commands::forget(config, platform, args.flag("purge"));
  if (args.command == "run") return commands::run_alone(config, platform);
  if (args.command == "status" && !credential::read_credential(config.state_dir)) {
    return commands::status_unenrolled(config, platform);
  }
  const auto held = commands::enrolled(config);
  if (!held) return 1;
  if (args.command == "status") {
    halvane::async::Loop loop;
    return halvane::async::run_until_complete(loop, commands::status(config, platform, *held));
  }
  halvane::async::Loop loop;
  return halvane::async::run_until_complete(loop, commands::rotate(config, platform, *held));
}

}  // namespace

void prepare_process() { platform::prepare_standard_streams(); }

int main(const std::vector<std::string>& args) {
  // Standard output and standard error are written as raw UTF-8 by write_out and write_err: there is no
  // encoding layer to switch, and nothing they are given can make a write fail.
  const halvane::argparse::Parser parser = command_line();
  const halvane::argparse::Outcome outcome = parser.parse(args);
  if (const auto* ended = std::get_if<halvane::argparse::Exit>(&outcome)) {
    write_out(ended->out);
    write_err(ended->err);
    return ended->status;
  }
  const auto& parsed = std::get<halvane::argparse::Args>(outcome);

  platform::make_new_files_owner_only();
  const std::unique_ptr<platform::Platform> platform = platform::current();
  const config::AgentConfig config = config::load_config(*platform);
  halvane::logging::configure_logging(config.log_level);
  platform->prepare_state_dir(config.state_dir);

  try {
    return dispatch(parsed, config, *platform);
  } catch (const credential::CredentialUnreadableError& error) {
    write_err(std::string(error.what()) + "\n");
    return 1;
  }
}

std::string failure_report(const std::exception& error) {
  // The same care as a log line's error text: whatever the failure carried of a secret is masked.
  return "halvane-hub: " + halvane::logging::failure_text(error) + "\n";
}

std::string failure_report_unknown() { return "halvane-hub: the command failed for an unknown reason\n"; }

// Through the logging's writer, so that result lines and log lines never interleave.
void write_out(std::string_view text) { halvane::logging::write_stdout(printable(text)); }

void write_err(std::string_view text) { write_stderr(printable(text)); }

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = halvane::text::decode_step(text, i, halvane::text::Surrogates::passed);
    if (!step.valid) {
      // Not UTF-8: each byte as the escape of the surrogate that stands for it.
      halvane::text::u_escape::append(out, halvane::text::escaped_byte(text[i]));
      ++i;
      continue;
    }
    if (halvane::text::is_surrogate(step.code_point)) {
      // An encoded surrogate, which UTF-8 cannot carry.
      halvane::text::u_escape::append(out, step.code_point);
    } else {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

namespace messages {

std::string enrolled(std::string_view home_name, std::string_view prefix) {
  return "Enrolled: this hub now serves " + std::string(home_name) + " (" + std::string(prefix) + "\u2026).";
}

std::string already_enrolled(std::string_view home_name, std::string_view prefix) {
  return "This hub is already enrolled for " + std::string(home_name) + " (" + std::string(prefix) +
         "\u2026). Run `halvane-hub forget` first to enrol it again.";
}

std::string not_enrolled(std::string_view error) { return "Not enrolled: " + std::string(error); }

std::string rotated(std::string_view prefix) {
  return "Rotated: the token is now " + std::string(prefix) + "\u2026; the old one no longer works.";
}

std::string not_rotated_unreachable(std::string_view error) {
  return "Not rotated, the server could not be reached: " + std::string(error);
}

std::string not_rotated(std::string_view error) { return "Not rotated: " + std::string(error); }

}  // namespace messages

std::string status_line(std::string_view label, std::string_view value) {
  std::string line = std::string(label) + ":";
  const std::size_t width = halvane::text::count_characters(line);
  if (width < 17) line.append(17 - width, ' ');
  return line + std::string(value);
}

std::string capability_line(std::string_view label, std::string_view value) {
  return std::string(label) + ": " + std::string(value);
}

}  // namespace halvane_agent::cli
