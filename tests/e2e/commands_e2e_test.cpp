// enrol and rotate as a user runs them, against the fake agent server on loopback.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane_agent/credential.h"
#include "halvane_agent/store.h"
#include "support/async_test.h"
#include "support/fake_agent_server.h"
#include "support/hub_command.h"
#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
using halvane::json::Json;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using testing::HasSubstr;
using testing::StartsWith;

// Runs enrol, rotate and forget as child processes and checks each from up to three sides: the
// text and status the user gets, the requests the fake server recorded, and the files in the state
// directory. The fixture points the hub at its own server, and each test first sets the answers it
// needs. The rule behind most checks is that a spent code or a replaced token cannot be taken
// back, so the hub must be ready to store the result before it asks. Where a test opens the store
// itself, it closes it again before the next hub starts.
const std::string& OLD_TOKEN = halvane::test::MAPLE_TOKEN;
// The first 12 characters, hv_ag_abcdef, are the prefix that messages and the store may show; the
// 58 sevens are the part that stays out of the output.
const std::string NEW_TOKEN = "hv_ag_abcdef" + std::string(58, '7');
const std::string& HOME = halvane::test::MAPLE_HOME;
const std::string& CREDENTIAL_TEXT = halvane::test::MAPLE_CREDENTIAL;
const std::string CAPABILITY_LINES =
    "AirPlay: no \u2014 cliairplay is not installed at /nonexistent/cliairplay\n"
    "Cast: yes\n";

using halvane::test::slurp;

class AdminCommand : public halvane::test::HubCommandTest {
 protected:
  halvane::test::Environment env() const { return HubCommandTest::env(server_.url()); }
  // The second argument is standard input here, not the environment as in the base fixture's
  // `hub`. An empty `server_url` means the fake server; a test gives another address to make the
  // server unreachable.
  halvane::test::HubResult hub(std::vector<std::string> args, std::string input = "",
                               std::string server_url = "") const {
    return halvane::test::run_hub({.args = std::move(args),
                                   .env = server_url.empty() ? env() : HubCommandTest::env(server_url),
                                   .input = std::move(input),
                                   .cwd = dir_.path()});
  }
  // The hub on a disk with no room left: every write that would grow a file fails (EFBIG, as ENOSPC would).
  halvane::test::HubResult hub_without_room(const std::vector<std::string>& args, std::string input = "") const {
    // Passing the size limit normally kills the process with SIGXFSZ. The trap ignores that
    // signal, ignored signals stay ignored across exec, and so the write fails with EFBIG instead.
    // The first argument after the script becomes $0, the hub, and the rest its arguments. Pipes
    // have no such limit, so the hub can still print its report.
    std::vector<std::string> shell = {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                                      halvane::test::hub_binary()};
    shell.insert(shell.end(), args.begin(), args.end());
    return halvane::test::run_hub(
        {.args = shell, .env = env(), .input = std::move(input), .program = "/bin/sh", .cwd = dir_.path()});
  }
  FakeAgentServer server_;
};

TEST_F(AdminCommand, EnrolSpendsTheTrimmedCodeAndStartsTheStoreAfresh) {
  server_.on("POST", "/agent/v1/enrol",
             Answer::json(
                 {{"token", NEW_TOKEN}, {"home_id", HOME}, {"home_name", "Maple House"}, {"accepts", Json::array()}}));
  // What an earlier enrolment left: its facts go, the last contact stays.
  fs::create_directories(state());
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    co_await store.set("revoked", Json("hv_ag_999999"));
    co_await store.set("last_contact", Json("2025-03-01T12:00:00Z"));
    co_await store.close();
  });

  // The blanks around the code and the line feed must be gone from the request: the server is to
  // receive "ABCD-1234".
  const auto result = hub({"enrol", "--code-stdin"}, "  ABCD-1234 \n");
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Enrolled: this hub now serves Maple House (hv_ag_abcdef\u2026).\n"
            "On a Raspberry Pi it runs as the systemd unit halvane-hub.service (systemctl status "
            "halvane-hub); in a container, as the halvane-hub service of "
            "packaging/agent/docker-compose.yml.\n" +
                CAPABILITY_LINES);
  const auto sent = server_.requests("POST", "/agent/v1/enrol");
  // Exactly one request, as a code is good for one enrolment. The check stops the test here,
  // because the next lines index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["code"], "ABCD-1234");
  // The hub holds no token before it is enrolled, so the request carries the code alone.
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_THAT(sent[0].header("User-Agent").value_or(""), StartsWith("halvane-agent/"));

  // The file is read back with the agent's own reader, which shows that later commands can load
  // what enrol wrote.
  const auto stored = halvane_agent::credential::read_credential(state());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->prefix(), "hv_ag_abcdef");
  EXPECT_EQ(stored->home_id().text(), HOME);
  Json revoked, contact;
  std::string enrolment;
  // `revoked` belonged to an earlier token and would speak against the new one, so it must read as
  // null, while `last_contact` survives. The store is also tied to the new credential by its
  // prefix.
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    revoked = co_await store.get("revoked");
    contact = co_await store.get("last_contact");
    enrolment = store.enrolment();
    co_await store.close();
  });
  EXPECT_TRUE(revoked.is_null());
  EXPECT_EQ(contact, "2025-03-01T12:00:00Z");
  EXPECT_EQ(enrolment, "hv_ag_abcdef");
}

TEST_F(AdminCommand, EnrolRefusalsKeepNothing) {
  // This answer is for the real code further down. The empty inputs must be turned away before any
  // request is made, which the empty request list shows.
  server_.on("POST", "/agent/v1/enrol", Answer::error(400, "AGENT_CODE_INVALID", "the code is not valid"));
  // Input of blanks alone is trimmed to nothing and gets the same sentence as no input.
  for (const std::string input : {"", "   \n"}) {
    const auto empty = hub({"enrol", "--code-stdin"}, input);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "No code was given. Make one on This home's hub in the app.\n");
  }
  EXPECT_TRUE(server_.requests().empty());

  const auto refused = hub({"enrol", "--code-stdin"}, "WXYZ-9876\n");
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_THAT(refused.err, StartsWith("Not enrolled: "));
  EXPECT_THAT(refused.err, testing::Not(HasSubstr("WXYZ-9876")));
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(fs::exists(state() / "credential"));
  // The store opened for the enrolment goes with it, journal files and all.
  for (const char* file : {"agent.sqlite3", "agent.sqlite3-wal", "agent.sqlite3-shm"}) {
    EXPECT_FALSE(fs::exists(state() / file)) << file;
  }

  // A store that was there before stays as it was.
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    co_await store.set("last_contact", Json("2025-03-01T12:00:00Z"));
    co_await store.close();
  });
  // The same refusal as before, but now the store is older than the attempt. Removing it, or
  // clearing it as a successful enrolment does, would lose the contact time read below.
  const auto again = hub({"enrol", "--code-stdin"}, "WXYZ-9876\n");
  EXPECT_EQ(again.status, 1) << describe(again);
  Json contact;
  halvane::test::run_async([&]() -> halvane::async::Awaitable<void> {
    auto store = co_await halvane_agent::store::Store::open(state() / "agent.sqlite3");
    contact = co_await store.get("last_contact");
    co_await store.close();
  });
  EXPECT_EQ(contact, "2025-03-01T12:00:00Z");
}

// The server drops the old token as it answers: a hub that could not then write the new one would be locked out.
// The enrolment code, too, is spent only once the store is open and the credential's room is taken.
TEST_F(AdminCommand, WithoutRoomForTheNewFilesTheServerIsNeverAsked) {
  // The server would accept the code, so an empty request list means that the hub did not ask, not
  // that it was refused.
  server_.on("POST", "/agent/v1/enrol",
             Answer::json(
                 {{"token", NEW_TOKEN}, {"home_id", HOME}, {"home_name", "Maple House"}, {"accepts", Json::array()}}));
  const auto no_store = hub_without_room({"enrol", "--code-stdin"}, "ABCD-1234\n");
  EXPECT_EQ(no_store.status, 1) << describe(no_store);
  EXPECT_THAT(no_store.err, StartsWith("Not enrolled: "));

  fs::remove_all(state());
  // The size limit is off for this run, so the store can be opened and the failure comes from the
  // credential's place alone. Opening a directory for writing gives error 21, EISDIR.
  fs::create_directories(state() / ".credential.new");  // stands where the credential's room would be taken
  const auto no_room = hub({"enrol", "--code-stdin"}, "ABCD-1234\n");
  EXPECT_EQ(no_room.status, 1) << describe(no_room);
  EXPECT_EQ(no_room.err, "Not enrolled: [Errno 21] Is a directory: '" + (state() / ".credential.new").string() + "'\n");
  EXPECT_FALSE(fs::exists(state() / "credential"));
  // Covers both attempts above: the one that failed at the store and the one that failed at the
  // credential.
  EXPECT_TRUE(server_.requests("POST", "/agent/v1/enrol").empty());

  // Clears the directory that blocked the credential, which would otherwise make rotate fail for
  // the wrong reason.
  fs::remove_all(state());
  enrol_on_disk();
  server_.on("POST", "/agent/v1/rotate", Answer::json({{"token", NEW_TOKEN}}));
  const auto rotate = hub_without_room({"rotate"});
  EXPECT_EQ(rotate.status, 1) << describe(rotate);
  // An empty file can still be created under a limit of 0, so error 27, EFBIG, shows that room is
  // taken by really writing to .credential.new. It happens before the request, and the old
  // credential stays byte for byte while the half-made file is removed.
  EXPECT_EQ(rotate.err, "Not rotated: [Errno 27] File too large: '" + (state() / ".credential.new").string() + "'\n");
  EXPECT_EQ(rotate.out, "");
  EXPECT_TRUE(server_.requests("POST", "/agent/v1/rotate").empty());
  EXPECT_EQ(slurp(state() / "credential"), CREDENTIAL_TEXT);
  EXPECT_FALSE(fs::exists(state() / ".credential.new"));
}

TEST_F(AdminCommand, RotateStoresTheNewTokenBeforeSayingSo) {
  enrol_on_disk();
  server_.on("POST", "/agent/v1/rotate", Answer::json({{"token", NEW_TOKEN}}));
  const auto result = hub({"rotate"});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(result.out, "Rotated: the token is now hv_ag_abcdef\u2026; the old one no longer works.\n");
  const auto sent = server_.requests("POST", "/agent/v1/rotate");
  ASSERT_EQ(sent.size(), 1u);
  // The old token authorises its own replacement.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + OLD_TOKEN);
  const auto stored = halvane_agent::credential::read_credential(state());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->prefix(), "hv_ag_abcdef");
  // The server's answer holds only a token, so the home's name has to be carried over from the old
  // credential. The time of issue is compared with a fixed past instant, which needs no allowance
  // for how long the run takes.
  EXPECT_EQ(stored->home_name(), "Maple House");
  EXPECT_GT(stored->issued_at(), halvane::time::parse_instant("2025-03-01T12:00:00Z"));
}

TEST_F(AdminCommand, RotateRefusedOrUnreachableLeavesTheCredentialAlone) {
  enrol_on_disk();
  struct Case {
    std::string name;
    std::optional<Answer> answer;  // none: nothing listens at the address
    std::string line;
  };
  // A 401 is the server's refusal and is reported as such. A 503 gives no verdict on the token, so
  // it reads like a server that does not answer at all.
  const std::vector<Case> cases = {
      {"revoked", Answer::error(401, "AGENT_TOKEN_INVALID", "unknown token"), "Not rotated: "},
      {"busy", Answer::error(503, "SERVICE_BUSY", "busy"), "Not rotated, the server could not be reached: "},
      {"nothing there", std::nullopt, "Not rotated, the server could not be reached: "},
  };
  for (const Case& c : cases) {
    std::string url;
    if (c.answer) {
      server_.on("POST", "/agent/v1/rotate", *c.answer);
    } else {
      url = "http://127.0.0.1:9";
    }
    const auto result = hub({"rotate"}, "", url);
    EXPECT_EQ(result.status, 1) << c.name << "\n" << describe(result);
    EXPECT_THAT(result.err, StartsWith(c.line)) << c.name;
    // From the 13th character on the token is secret; its prefix may appear in a message, the rest
    // may not.
    EXPECT_THAT(result.err, testing::Not(HasSubstr(OLD_TOKEN.substr(12)))) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(slurp(state() / "credential"), CREDENTIAL_TEXT) << c.name;
  }
}

TEST_F(AdminCommand, ForgetTellsWhatWentAndPurgeTakesTheHubIdToo) {
  struct Case {
    bool credential;
    bool installation;
    bool purge;
    std::string out;
  };
  const std::string id_gone = "Forgotten: this machine's hub id is gone; claimed again, it is a new hub.\n";
  const std::string token_gone =
      "Forgotten: this machine no longer holds the hub's token. Remove the hub on This home's hub in the app as "
      "well, and stop the service if it is running.\n";
  const std::string nothing = "This hub holds no credential; nothing to forget.\n";
  // When both go, the hub id is reported before the token. In the third case purge still removes
  // the claim file, yet the text says there was nothing to forget, since only the credential and
  // the hub id are reported.
  const std::vector<Case> cases = {
      {true, true, true, id_gone + token_gone},
      {false, true, true, id_gone},
      {false, false, true, nothing},
      {true, true, false, token_gone},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty state directory, so nothing kept by the case before can
    // change the text.
    fs::remove_all(state());
    fs::create_directories(state());
    if (c.credential) enrol_on_disk();
    if (c.installation) std::ofstream(state() / "installation") << "0b5d2f7e-1c3a-4e6b-9d8f-7a6b5c4d3e2f\n";
    std::ofstream(state() / "claim") << R"({"code": "K7Q2-9XJD", "expires_at": "2099-01-01T10:15:00Z"})";
    const auto result =
        hub(c.purge ? std::vector<std::string>{"forget", "--purge"} : std::vector<std::string>{"forget"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, c.out);
    EXPECT_FALSE(fs::exists(state() / "credential"));
    // The hub id is left only where it was made and no purge was asked for, which is the last case
    // alone.
    EXPECT_EQ(fs::exists(state() / "installation"), c.installation && !c.purge);
    EXPECT_EQ(fs::exists(state() / "claim"), !c.purge) << "a purge takes the claim being shown too";
  }
}

}  // namespace
