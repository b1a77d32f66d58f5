// A test of one command of the built hub, run as a user would in a folder of the test's own: the state directory
// `state/` in it, settings that pass start-up with that directory and reach no server, and a credential file put
// there as `enrol` leaves it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/enrolment.h"
#include "support/hub_process.h"

namespace halvane::test {

class HubCommandTest : public testing::Test {
 protected:
  std::filesystem::path state() const { return dir_.path() / "state"; }
  Environment env(const std::string& server = "http://127.0.0.1:9") const {
    return {{"HALVANE_AGENT_SERVER", server},
            {"HALVANE_AGENT_STATE_DIR", state().string()},
            {"HALVANE_AGENT_CLIAIRPLAY_PATH", "/nonexistent/cliairplay"},
            {"HALVANE_AGENT_LOG_LEVEL", "error"}};
  }
  // The state directory made, with `text` as its credential file.
  void enrol_on_disk(const std::string& text = MAPLE_CREDENTIAL) const {
    std::filesystem::create_directories(state());
    std::ofstream(state() / "credential", std::ios::binary) << text;
  }
  HubResult hub(std::vector<std::string> args, Environment environment) const {
    return run_hub({.args = std::move(args), .env = std::move(environment), .cwd = dir_.path()});
  }
  HubResult hub(std::vector<std::string> args) const { return hub(std::move(args), env()); }
  static std::string describe(const HubResult& result) {
    return "status " + std::to_string(result.status) + "\nstdout: " + result.out + "\nstderr: " + result.err;
  }

  TempDir dir_;
};

}  // namespace halvane::test
