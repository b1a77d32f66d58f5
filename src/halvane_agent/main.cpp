// The halvane-hub executable. The lib folder beside it is first on the library search path (set at link
// time); here the process is prepared and the command runs. A failure the command lets through ends the
// process with status 1 and its report on standard error.
#include <exception>

#include "halvane/async/async.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/platform/this_process.h"

int main(int argc, char** argv) {
  // Before anything else: a stop asked for while the hub starts waits for the loop's handler instead of ending the
  // process unlogged. `run` lets it through once that handler is in place; every other command at once.
  halvane_agent::platform::hold_stop_signals();
  halvane_agent::platform::tune_allocator();
  halvane_agent::cli::prepare_process();
  halvane_agent::platform::raise_open_files_limit();
  try {
    return halvane_agent::cli::main(halvane_agent::platform::command_arguments(argc, argv));
  } catch (const halvane::async::Cancelled&) {
    halvane_agent::cli::write_err("halvane-hub: cancelled\n");
  } catch (const std::exception& error) {
    halvane_agent::cli::write_err(halvane_agent::cli::failure_report(error));
  } catch (...) {
    halvane_agent::cli::write_err(halvane_agent::cli::failure_report_unknown());
  }
  return 1;
}
