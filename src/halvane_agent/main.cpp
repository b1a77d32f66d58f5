// The halvane-hub executable. The lib folder beside it is first on the library search path (set at link
// time); here the process is prepared and the command runs. A failure the command lets through ends the
// process with status 1 and its report on standard error.
#include <malloc.h>

#include <exception>
#include <string>
#include <vector>

#include "halvane/async/async.h"
#include "halvane_agent/cli.h"
#include "halvane_agent/platform/this_process.h"

int main(int argc, char** argv) {
  // Before anything else: a stop asked for while the hub starts waits for the loop's handler instead of ending the
  // process unlogged. `run` lets it through once that handler is in place; every other command at once.
  halvane_agent::platform::hold_stop_signals();
  // Large blocks (a plan's text and its readings, the stored form, the canonical texts of its signature check)
  // are made seldom and freed soon: each gets pages of its own that go back to the system when it is freed.
  // Left to itself the allocator raises this threshold after the first such block is freed, and its pages then
  // stay with the worker thread that freed them for as long as the hub runs.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  halvane_agent::cli::prepare_process();
  halvane_agent::platform::raise_open_files_limit();
  try {
    return halvane_agent::cli::main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const halvane::async::Cancelled&) {
    halvane_agent::cli::write_err("halvane-hub: cancelled\n");
  } catch (const std::exception& error) {
    halvane_agent::cli::write_err(halvane_agent::cli::failure_report(error));
  } catch (...) {
    halvane_agent::cli::write_err(halvane_agent::cli::failure_report_unknown());
  }
  return 1;
}
