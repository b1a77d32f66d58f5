// Claiming an unenrolled hub against the fake server, with a sleep that returns at once and records its spans;
// and the installation and claim files around it.
#include "halvane_agent/claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"
#include "halvane_agent/version.h"
#include "support/enrolment.h"
#include "support/fake_agent_server.h"
#include "support/fake_platform.h"
#include "support/hub_process.h"
#include "support/log_capture.h"
#include "support/recording_sleep.h"
#include "support/unblocked_read.h"

namespace halvane_agent::claim {
namespace {

namespace async = halvane::async;
namespace fs = std::filesystem;
using client::Json;
using halvane::test::Answer;
using halvane::test::FakeAgentServer;
using halvane::time::parse_instant;
using halvane::time::Uuid;
using testing::DoubleNear;
using testing::ElementsAre;
using testing::HasSubstr;

using halvane::test::HOME_ID;
const std::string CLAIM_1 = "11111111-1111-4111-8111-111111111111";
const std::string CLAIM_2 = "22222222-2222-4222-8222-222222222222";
const std::string CLAIM_3 = "33333333-3333-4333-8333-333333333333";

std::string sha256_hex(std::string_view text) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), sum, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[sum[i] >> 4];
    out += digits[sum[i] & 15];
  }
  return out;
}

using halvane::test::TOKEN;
using halvane::test::slurp;

void claim_put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

mode_t claim_mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

Json claim_answer(const std::string& id, const std::string& code, Json accepts = Json::array(), double poll = 2) {
  return {{"claim_id", id},
          {"code", code},
          {"expires_at", "2026-03-01T10:15:00Z"},
          {"poll_after_s", poll},
          {"accepts", std::move(accepts)}};
}
Answer waiting(const std::string& until) { return Answer::json({{"state", "waiting"}, {"expires_at", until}}); }
Answer claimed_with(const std::string& code) { return Answer::json({{"state", "claimed"}, {"enrol_code", code}}); }
Answer enrolment() { return Answer::json({{"token", TOKEN}, {"home_id", HOME_ID}, {"home_name", "Home"}}); }

// Standard output redirected to a file while it lives: the claim block is printed there, among the log lines.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 1);
  }
  ~StdoutCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

class ClaimFlowTest : public testing::Test {
 protected:
  ClaimFlowTest() : client(server.url()) {
    platform.platform_name = "linux";
    config.server = server.url();
    config.state_dir = dir.path() / "state";
  }
  ~ClaimFlowTest() override { async::run_until_complete(loop, client.aclose()); }

  // Runs the whole flow with the recording sleep; `keep` is called as the flow calls it.
  client::CredentialPtr claim(Keep keep) {
    StdoutCapture capture;
    client::CredentialPtr credential;
    try {
      credential = async::run_until_complete(
          loop, claim_until_enrolled(config, platform, client, {.keep = std::move(keep), .sleep = sleeps.sleep()}));
    } catch (...) {
      printed = capture.text();
      throw;
    }
    printed = capture.text();
    return credential;
  }

  Keep counting_keep() {
    return [this](client::CredentialPtr credential) -> async::Awaitable<void> {
      kept.push_back(credential);
      claim_file_at_keep = slurp(config.state_dir / CLAIM_FILE);
      co_return;
    };
  }

  std::vector<std::string> secret_hashes() const {
    std::vector<std::string> hashes;
    for (const auto& request : server.requests("POST", "/agent/v1/claims")) {
      hashes.push_back(request.json()["secret_hash"].get<std::string>());
    }
    return hashes;
  }

  halvane::test::TempDir dir;
  halvane::test::FakePlatform platform;
  config::AgentConfig config;
  halvane::async::Loop loop;
  FakeAgentServer server;
  client::Client client;
  halvane::test::RecordingSleep sleeps;
  halvane::test::LogCapture logs{"info"};
  std::string printed;
  std::vector<client::CredentialPtr> kept;
  std::string claim_file_at_keep;
};

TEST_F(ClaimFlowTest, ShowsTheCodePollsEnrolsKeepsAndCleansUp) {
  const std::string code = "HV-\u00dc7";
  const std::string enrol_code = "ENROL-7788-XY";
  server.on("POST", "/agent/v1/claims", Answer::json(claim_answer(CLAIM_1, code, {"installation_id"})));
  server.on("GET", "/agent/v1/claims/" + CLAIM_1,
            std::vector<Answer>{waiting("2026-03-01T11:16:00+01:00"), waiting("2026-03-01T10:17:00Z"),
                                claimed_with(enrol_code)});
  server.on("POST", "/agent/v1/enrol", enrolment());

  client::CredentialPtr credential = claim(counting_keep());

  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0], credential);
  EXPECT_EQ(credential->prefix(), TOKEN.substr(0, 12));
  // The file followed the claim's moved-on end, then went once the credential was kept.
  EXPECT_EQ(claim_file_at_keep, R"({"code": "HV-\u00dc7", "expires_at": "2026-03-01T10:17:00Z"})");
  EXPECT_FALSE(fs::exists(config.state_dir / CLAIM_FILE));
  EXPECT_THAT(sleeps.requested(), ElementsAre(2.0, 2.0));
  EXPECT_EQ(printed, claim_block(code) + "\n");

  const std::string id_text = slurp(config.state_dir / INSTALLATION_FILE);
  ASSERT_EQ(id_text.size(), 37U);
  const std::string id = id_text.substr(0, 36);
  auto start = server.requests("POST", "/agent/v1/claims").at(0);
  EXPECT_EQ(start.json()["installation_id"], id);
  auto polls = server.requests("GET", "/agent/v1/claims/" + CLAIM_1);
  ASSERT_EQ(polls.size(), 3U);
  const std::string secret = polls[0].header("Authorization")->substr(7);
  EXPECT_THAT(secret, testing::MatchesRegex("[0-9a-f]{64}"));
  for (const auto& poll : polls) EXPECT_EQ(poll.header("Authorization"), "Bearer " + secret);
  EXPECT_EQ(start.json()["secret_hash"], sha256_hex(secret));

  Json expected_enrol = {{"code", enrol_code}};
  for (const auto& [key, value] : client::agent_facts("linux")) expected_enrol[key] = value;
  expected_enrol["installation_id"] = id;
  EXPECT_EQ(server.requests("POST", "/agent/v1/enrol").at(0).json(), expected_enrol);

  auto shown = logs.events("agent.claim_shown");
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0]["expires_at"], "2026-03-01T10:15:00Z");
  auto done = logs.events("agent.claimed");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0]["prefix"], TOKEN.substr(0, 12));
  EXPECT_EQ(done[0]["home_id"], HOME_ID);
  std::set<std::string> keys;
  for (const auto& [key, value] : done[0].items()) keys.insert(key);
  keys.erase("event");
  keys.erase("level");
  keys.erase("timestamp");
  keys.erase("logger");
  EXPECT_EQ(keys, (std::set<std::string>{"prefix", "home_id"}));
  EXPECT_EQ(logs.events("agent.installation_made").size(), 1U);
  // Nothing but the one printed block ever shows a secret of the claim.
  for (const auto& line : logs.lines()) {
    for (const std::string& hidden : {code, enrol_code, secret, sha256_hex(secret), TOKEN}) {
      EXPECT_THAT(line, testing::Not(HasSubstr(hidden)));
    }
  }
}

TEST_F(ClaimFlowTest, StartsAgainAfterAnUnreachableOrRefusingServer) {
  server.on("POST", "/agent/v1/claims",
            std::vector<Answer>{Answer::error(503, "SERVICE_BUSY", "busy").header("Retry-After", "120"),
                                Answer::error(404, "NOT_FOUND", "Not Found"), Answer::text(502, "proxy"),
                                Answer::json(claim_answer(CLAIM_1, "C-1")), Answer::text(503, ""),
                                Answer::json(claim_answer(CLAIM_2, "C-2"))});
  server.on("GET", "/agent/v1/claims/" + CLAIM_1, Answer::error(410, "HUB_CLAIM_INVALID", "expired"));
  server.on("GET", "/agent/v1/claims/" + CLAIM_2, claimed_with("ENROL-1"));
  server.on("POST", "/agent/v1/enrol", enrolment());

  claim(counting_keep());

  // Retry-After beats the backoff; the refusal pauses 300 s and leaves the backoff where it was; a started
  // claim resets it.
  EXPECT_THAT(sleeps.requested(), ElementsAre(120.0, 300.0, DoubleNear(2.0, 0.5), DoubleNear(1.0, 0.25)));
  auto unreachable = logs.events("agent.server_unreachable");
  ASSERT_EQ(unreachable.size(), 3U);
  EXPECT_EQ(unreachable[0]["retry_in_s"], 120);
  EXPECT_TRUE(unreachable[0]["retry_in_s"].is_number_integer());
  EXPECT_EQ(unreachable[0]["error"], "POST /agent/v1/claims answered 503 SERVICE_BUSY: busy");
  EXPECT_TRUE(unreachable[1]["retry_in_s"].is_number_integer());
  auto refused = logs.events("agent.claim_refused");
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0]["level"], "warning");
  EXPECT_TRUE(refused[0]["retry_in_s"].is_number_float());
  EXPECT_EQ(refused[0]["retry_in_s"], 300.0);
  EXPECT_EQ(refused[0]["next"],
            "the server offers no claims; run `halvane-hub enrol` with a code from This home's hub, or wait for it "
            "to be switched on");
  auto ended = logs.events("agent.claim_ended");
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0]["level"], "info");
  EXPECT_EQ(ended[0]["error"], "GET /agent/v1/claims/" + CLAIM_1 + " answered 410 HUB_CLAIM_INVALID: expired");
  EXPECT_EQ(ended[0]["next"], "showing a new code");

  auto hashes = secret_hashes();
  EXPECT_EQ(hashes.size(), 6U);
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), 6U);
  EXPECT_EQ(printed, claim_block("C-1") + "\n" + claim_block("C-2") + "\n");
  // Without "installation_id" in the claim's accepts, the enrolment does not carry the id.
  EXPECT_FALSE(server.requests("POST", "/agent/v1/enrol").at(0).json().contains("installation_id"));
}

TEST_F(ClaimFlowTest, PollAndEnrolmentFailuresEitherRetryOrStartANewClaim) {
  server.on("POST", "/agent/v1/claims",
            std::vector<Answer>{Answer::json(claim_answer(CLAIM_1, "C-1", Json::array(), 0.5)),
                                Answer::json(claim_answer(CLAIM_2, "C-2")),
                                Answer::json(claim_answer(CLAIM_3, "C-3"))});
  server.on("GET", "/agent/v1/claims/" + CLAIM_1,
            std::vector<Answer>{Answer::text(503, ""), Answer::json({{"state", "expired"}}),
                                waiting("2026-03-01T10:20:00Z"), Answer::text(503, ""),
                                Answer::json({{"state", "done"}})});
  server.on("GET", "/agent/v1/claims/" + CLAIM_2, claimed_with("ENROL-A"));
  server.on("GET", "/agent/v1/claims/" + CLAIM_3, claimed_with("ENROL-B"));
  server.on("POST", "/agent/v1/enrol",
            std::vector<Answer>{Answer::text(503, ""), Answer::error(400, "AGENT_CODE_INVALID", "used"), enrolment()});

  claim(counting_keep());

  // Unreachable and not-the-protocol polls follow the poll backoff alone; an answered poll resets it; only a
  // waiting answer pauses poll_after_s.
  EXPECT_THAT(sleeps.requested(), ElementsAre(DoubleNear(1.0, 0.25), DoubleNear(2.0, 0.5), 0.5, DoubleNear(1.0, 0.25),
                                              DoubleNear(1.0, 0.25)));
  auto spent = logs.events("agent.claim_spent");
  ASSERT_EQ(spent.size(), 1U);
  EXPECT_EQ(spent[0]["level"], "warning");
  EXPECT_FALSE(spent[0].contains("error"));
  auto refused = logs.events("agent.claim_enrol_refused");
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0]["error"], "POST /agent/v1/enrol answered 400 AGENT_CODE_INVALID: used");
  EXPECT_EQ(refused[0]["next"], "showing a new code");
  // The unreachable enrolment spent the same code again; the refused one led to a new claim.
  std::vector<std::string> codes;
  for (const auto& request : server.requests("POST", "/agent/v1/enrol")) codes.push_back(request.json()["code"]);
  EXPECT_THAT(codes, ElementsAre("ENROL-A", "ENROL-A", "ENROL-B"));
  EXPECT_EQ(server.requests("POST", "/agent/v1/claims").size(), 3U);
}

TEST_F(ClaimFlowTest, AKeepThatFailsLeavesTheClaimFileAndEndsTheFlow) {
  server.on("POST", "/agent/v1/claims", Answer::json(claim_answer(CLAIM_1, "C-1")));
  server.on("GET", "/agent/v1/claims/" + CLAIM_1, claimed_with("ENROL-1"));
  server.on("POST", "/agent/v1/enrol", enrolment());
  EXPECT_THROW(claim([](client::CredentialPtr) -> async::Awaitable<void> {
                 throw halvane::OSError("disk full");
                 co_return;
               }),
               halvane::OSError);
  EXPECT_TRUE(fs::exists(config.state_dir / CLAIM_FILE));
  EXPECT_TRUE(logs.events("agent.claimed").empty());
}

TEST_F(ClaimFlowTest, ACredentialStoredBesideAHeldPollStopsTheClaimAndIsTakenAsItIs) {
  const credential::Credential typed("hv_ag_" + std::string(64, 'e'), *Uuid::parse(HOME_ID), "Maple House",
                                     parse_instant("2026-03-01T10:00:00Z"));
  server.on("POST", "/agent/v1/claims", Answer::json(claim_answer(CLAIM_1, "C-1")));
  // `enrol` stores its credential while the server holds the claim's poll, which the owner answers later.
  server.on("GET", "/agent/v1/claims/" + CLAIM_1, [&](const halvane::test::RecordedRequest&) {
    credential::write_credential(config.state_dir, typed, platform);
    return claimed_with("ENROL-1").after(3 * STORED_LOOK_EVERY_S + 1.0);
  });
  server.on("POST", "/agent/v1/enrol", enrolment());
  const client::CredentialPtr taken = claim(counting_keep());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, typed);
  EXPECT_TRUE(kept.empty()) << "a credential stored by another command is not kept again";
  EXPECT_TRUE(server.requests("POST", "/agent/v1/enrol").empty());
  EXPECT_FALSE(fs::exists(config.state_dir / CLAIM_FILE));
  const auto found = logs.events("agent.credential_found");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0]["prefix"], typed.prefix());
  EXPECT_TRUE(logs.events("agent.claimed").empty());
}

TEST_F(ClaimFlowTest, ACredentialStoredJustBeforeTheKeepingIsTakenAsItIs) {
  const credential::Credential typed("hv_ag_" + std::string(64, 'e'), *Uuid::parse(HOME_ID), "Maple House",
                                     parse_instant("2026-03-01T10:00:00Z"));
  server.on("POST", "/agent/v1/claims", Answer::json(claim_answer(CLAIM_1, "C-1")));
  server.on("GET", "/agent/v1/claims/" + CLAIM_1, claimed_with("ENROL-1"));
  server.on("POST", "/agent/v1/enrol", enrolment());
  // `enrol` kept its credential after the claim had its own in hand, before the claim's turn to keep came.
  const client::CredentialPtr taken = claim([&](client::CredentialPtr) -> async::Awaitable<void> {
    throw credential::CredentialHeldError(typed);
    co_return;
  });
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, typed);
  EXPECT_FALSE(fs::exists(config.state_dir / CLAIM_FILE));
  const auto found = logs.events("agent.credential_found");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0]["prefix"], typed.prefix());
  EXPECT_TRUE(logs.events("agent.claimed").empty());
}

// ---- the installation file ------------------------------------------------------------------------------------------
class ClaimFilesTest : public testing::Test {
 protected:
  halvane::test::TempDir dir;
  halvane::test::FakePlatform platform;
  halvane::test::LogCapture logs{"info"};
  fs::path id_file() const { return dir.path() / INSTALLATION_FILE; }
};

TEST_F(ClaimFilesTest, TheInstallationIdIsMadeOnceAndKept) {
  claim_put(dir.path() / ".installation.new", "left by a crash");
  Uuid id = installation_id(dir.path(), platform);
  EXPECT_EQ(id.version(), 4);
  EXPECT_EQ(slurp(id_file()), id.text() + "\n");
  EXPECT_EQ(claim_mode_of(id_file()), 0600U);
  EXPECT_FALSE(fs::exists(dir.path() / ".installation.new"));
  EXPECT_EQ(platform.replacements().size(), 1U);
  auto made = logs.events("agent.installation_made");
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0]["installation_id"], id.text());
  EXPECT_TRUE(logs.events("agent.installation_unreadable").empty());

  struct stat before {};
  ::stat(id_file().c_str(), &before);
  EXPECT_EQ(installation_id(dir.path(), platform), id);
  struct stat after {};
  ::stat(id_file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(platform.replacements().size(), 1U);

  // Any form a UUID parser takes, with white space around it, is that id; nothing is rewritten.
  claim_put(id_file(), "  \n{" + std::string("ABCDEF01-2345-6789-ABCD-EF0123456789") + "}\n\n");
  EXPECT_EQ(installation_id(dir.path(), platform).text(), "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(platform.replacements().size(), 1U);
}

TEST_F(ClaimFilesTest, AnUnreadableInstallationFileIsReplacedByANewId) {
  for (const std::string& content : {std::string("not an id"), std::string("\xff\xfe"), std::string("")}) {
    logs.clear();
    claim_put(id_file(), content);
    Uuid id = installation_id(dir.path(), platform);
    EXPECT_EQ(slurp(id_file()), id.text() + "\n");
    auto warned = logs.events("agent.installation_unreadable");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0]["path"], id_file().string());
    EXPECT_EQ(warned[0]["next"], "made a new id");
    EXPECT_EQ(logs.events("agent.installation_made").size(), 1U);
  }
  // Anything else that stops the read is raised, and nothing is written.
  fs::remove(id_file());
  fs::create_directory(id_file());
  EXPECT_THROW(installation_id(dir.path(), platform), halvane::OSError);
  EXPECT_TRUE(fs::is_directory(id_file()));
}

// A FIFO would hold the reader for ever, a link to an endless device would fill its memory: neither is a file of
// this hub.
TEST_F(ClaimFilesTest, AFifoOrADeviceInPlaceOfEitherFileIsNeverWaitedOn) {
  const auto now = parse_instant("2026-03-01T10:00:00Z");
  for (const bool fifo : {true, false}) {
    logs.clear();
    for (const fs::path& path : {id_file(), dir.path() / CLAIM_FILE}) {
      fs::remove(path);
      if (fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", path);
      }
    }
    EXPECT_EQ(halvane::test::unblocked_read(dir.path() / CLAIM_FILE, [&] { return shown_claim(dir.path(), now); }),
              std::nullopt);
    const Uuid id = halvane::test::unblocked_read(id_file(), [&] { return installation_id(dir.path(), platform); });
    EXPECT_EQ(slurp(id_file()), id.text() + "\n");
    EXPECT_EQ(logs.events("agent.installation_unreadable").size(), 1U);
  }
}

TEST_F(ClaimFilesTest, ForgettingRemovesBothFilesAndSaysWhetherAnIdWasThere) {
  claim_put(id_file(), "x");
  claim_put(dir.path() / CLAIM_FILE, "y");
  EXPECT_TRUE(forget_installation(dir.path(), platform));
  EXPECT_FALSE(fs::exists(id_file()));
  EXPECT_FALSE(fs::exists(dir.path() / CLAIM_FILE));
  EXPECT_EQ(platform.synced_directories(), std::vector<fs::path>{dir.path()});

  claim_put(dir.path() / CLAIM_FILE, "y");
  EXPECT_FALSE(forget_installation(dir.path(), platform));
  EXPECT_FALSE(fs::exists(dir.path() / CLAIM_FILE));
  EXPECT_FALSE(forget_installation(dir.path(), platform));
  EXPECT_EQ(platform.synced_directories().size(), 1U);
}

// ---- the claim file and block ---------------------------------------------------------------------------------------
TEST_F(ClaimFilesTest, AShownClaimIsReadBackOnlyWhileItHolds) {
  const auto now = parse_instant("2026-03-01T10:00:00Z");
  fs::path file = dir.path() / CLAIM_FILE;
  EXPECT_EQ(shown_claim(dir.path(), now), std::nullopt);  // no file

  claim_put(file, R"({"code": "AB-12", "expires_at": "2026-03-01T11:00:01+01:00", "more": 1})");
  EXPECT_EQ(shown_claim(dir.path(), now), (ShownClaim{"AB-12", parse_instant("2026-03-01T10:00:01Z")}));

  for (const std::string& content :
       {std::string(R"({"code": "AB-12", "expires_at": "2026-03-01T10:00:00Z"})"),
        std::string(R"({"code": "AB-12", "expires_at": "2026-03-01T09:59:59Z"})"),
        std::string(R"({"code": "AB-12", "expires_at": "2026-03-01T10:30:00"})"),
        std::string(R"({"code": 12, "expires_at": "2026-03-01T10:30:00Z"})"),
        std::string(R"({"expires_at": "2026-03-01T10:30:00Z"})"), std::string(R"(["AB-12"])"), std::string("{"),
        std::string("{\"code\": \"\xff\", \"expires_at\": \"2026-03-01T10:30:00Z\"}")}) {
    claim_put(file, content);
    EXPECT_EQ(shown_claim(dir.path(), now), std::nullopt) << content;
  }
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(shown_claim(dir.path(), now), std::nullopt);
}

TEST(ClaimBlock, IsOneFixedLineAroundTheCode) {
  EXPECT_EQ(claim_block("X"),
            "This hub's claim code: X \u2014 in Halvane, More \u2192 This home's hub \u2192 Connect your hub. Valid "
            "for 15 minutes; a new code is shown when it runs out.");
}

}  // namespace
}  // namespace halvane_agent::claim
