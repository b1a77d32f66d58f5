// `halvane-hub enrol` as a user runs it at a terminal: the code is typed at a prompt that does not echo it, and the
// terminal is left as it was found, also when the user gives up at the prompt or the command is stopped there.
#include <signal.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane_agent/credential.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/supervisor_fakes.h"
#include "support/terminal_process.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::TerminalProcess;
using testing::HasSubstr;
using testing::Not;

const std::string ENROLLED_TOKEN = "hv_ag_abcdef" + std::string(58, '7');

class EnrolAtATerminal : public testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }
  std::unique_ptr<TerminalProcess> start() const {
    return std::make_unique<TerminalProcess>(
        halvane::test::TerminalOptions{.args = {"enrol"},
                                       .env = {{"HALVANE_AGENT_SERVER", server_.url()},
                                               {"HALVANE_AGENT_STATE_DIR", state().string()},
                                               {"HALVANE_AGENT_CLIAIRPLAY_PATH", "/nonexistent/cliairplay"},
                                               {"HALVANE_AGENT_LOG_LEVEL", "info"}},
                                       .cwd = dir_.path()});
  }

  halvane::test::TempDir dir_;
  halvane::test::FakeAgentServer server_;
};

TEST_F(EnrolAtATerminal, TheCodeIsTypedUnseenAndTheTerminalEchoesAgainAfterwards) {
  server_.on("POST", "/agent/v1/enrol",
             Answer::json({{"token", ENROLLED_TOKEN},
                           {"home_id", halvane::test::HOME_ID},
                           {"home_name", "Maple House"},
                           {"accepts", Json::array()}}));
  auto enrol = start();
  ASSERT_TRUE(enrol->echoing()) << "a fresh terminal echoes";
  ASSERT_TRUE(enrol->read_until("Code: ")) << enrol->screen();
  // Echo goes off before the prompt shows, so a code typed the moment it appears is never echoed.
  ASSERT_FALSE(enrol->echoing());
  enrol->type("  ABCD-1234 \n");

  const int status = enrol->wait();
  ASSERT_EQ(status, 0) << enrol->screen();
  EXPECT_TRUE(enrol->echoing()) << "the terminal is left echoing";
  EXPECT_THAT(enrol->screen(), Not(HasSubstr("ABCD")));
  // Only the line end is shown back, so what follows starts on a line of its own.
  EXPECT_THAT(enrol->screen(),
              HasSubstr("Code: \r\nEnrolled: this hub now serves Maple House (hv_ag_abcdef\u2026).\r\n"));
  const auto sent = server_.requests("POST", "/agent/v1/enrol");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["code"], "ABCD-1234");
  const auto stored = halvane_agent::credential::read_credential(state());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->prefix(), "hv_ag_abcdef");
}

TEST_F(EnrolAtATerminal, AStopAtThePromptEndsTheCommandWithEchoBackOn) {
  struct Case {
    const char* name;
    std::function<void(TerminalProcess&)> stop;
    int signal;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C typed after part of a code", [](TerminalProcess& t) { t.type("AB12\x03"); }, SIGINT},
      {"SIGTERM", [](TerminalProcess& t) { t.signal(SIGTERM); }, SIGTERM},
      {"the terminal hung up", [](TerminalProcess& t) { t.signal(SIGHUP); }, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enrol = start();
    ASSERT_TRUE(enrol->read_until("Code: ")) << enrol->screen();
    ASSERT_TRUE(halvane::test::eventually([&] { return !enrol->echoing(); }));
    c.stop(*enrol);
    const int status = enrol->wait(std::chrono::seconds(5));
    EXPECT_EQ(status, 128 + c.signal) << enrol->screen();
    EXPECT_TRUE(enrol->echoing()) << "the terminal is left without echo";
    EXPECT_THAT(enrol->screen(), Not(HasSubstr("AB12")));
    EXPECT_THAT(enrol->screen(), Not(HasSubstr("Enrolled")));
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(state() / "credential"));
}

}  // namespace
