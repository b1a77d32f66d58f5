/*
 * Checks the ring that remembers recent warnings and errors for the support report: which names
 * and codes it accepts, how many it keeps, and what it does once installed in the logging
 * pipeline. Entries reach it either by a direct record call or through the log calls that pass the
 * installed step. The pipeline is shared by the whole process, so the test that installs a ring
 * must take it out again before the ring is destroyed.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvane/errors.h"
#include "halvane/logging.h"
#include "halvane_agent/diagnostics.h"
#include "support/log_capture.h"

namespace halvane_agent::diagnostics {
namespace {

using halvane::json::Json;

TEST(RecentErrors, KeepsWellFormedNamesAndCodesOnly) {
  struct Case {
    Json event;
    Json code;
    ErrorEntry kept;
  };
  // Both longest values are 64 characters, the code being one A and 63 Bs; one character more and
  // they are refused.
  const std::string longest_event(64, 'a');
  const std::string longest_code = "A" + std::string(63, 'B');
  // A bad event becomes "other", so the entry still counts, while a bad code is dropped and its
  // event kept. A value that is not a string, such as 42 or 7, is treated as badly formed and does
  // not throw.
  const std::vector<Case> cases = {
      {"agent.clock_untrusted", "AGENT_CLOCK_UNTRUSTED", {"agent.clock_untrusted", "AGENT_CLOCK_UNTRUSTED"}},
      {"A sentence with spaces", nullptr, {"other", std::nullopt}},
      {"agent.Beat", nullptr, {"other", std::nullopt}},
      {longest_event, nullptr, {longest_event, std::nullopt}},
      {longest_event + "a", nullptr, {"other", std::nullopt}},
      {nullptr, nullptr, {"other", std::nullopt}},
      {42, "X", {"other", std::nullopt}},
      {"e", 7, {"e", std::nullopt}},
      {"e", "lower_case", {"e", std::nullopt}},
      {"e", longest_code, {"e", longest_code}},
      {"e", longest_code + "C", {"e", std::nullopt}},
      {"e", "AB-C", {"e", std::nullopt}},
  };
  for (const Case& c : cases) {
    RecentErrors ring;
    ring.record(c.event, c.code);
    EXPECT_EQ(ring.entries(), std::vector<ErrorEntry>{c.kept}) << c.event.dump() << " " << c.code.dump();
  }
  EXPECT_EQ(ErrorEntry({"e", std::nullopt}).to_json().dump(), R"({"event":"e","code":null})");
}

TEST(RecentErrors, HoldsTheNewestTwentyOldestFirst) {
  RecentErrors ring;
  // One more than fits: the twenty-first pushes out warning.1, so the oldest left is warning.2.
  for (int i = 1; i <= 21; ++i) ring.record("warning." + std::to_string(i));
  const auto kept = ring.entries();
  ASSERT_EQ(kept.size(), ERRORS_KEPT);
  EXPECT_EQ(kept.front().event, "warning.2");
  EXPECT_EQ(kept.back().event, "warning.21");
}

TEST(RecentErrors, InstalledFirstRecordsWarningsAndLeavesEveryLineAsItWas) {
  // Only error lines and above are written, so the first half leaves a single line to compare
  // with, the one for agent.failed.
  halvane::test::LogCapture capture("error");
  const auto log = halvane::logging::get_logger("halvane_agent.test");
  log.warning("agent.before", {{"code", halvane::ErrorCode::NOT_FOUND}, {"error", "at 192.168.1.9"}});
  log.error("agent.failed", {{"code", "AGENT_PLAN_REFUSED"}});
  const auto without = capture.lines();
  capture.clear();

  RecentErrors ring;
  struct TakenOut {  // the pipeline must not keep this test's ring past its end, whatever fails
    ~TakenOut() { halvane::logging::call_pipeline().replace(halvane::logging::configured_steps()); }
  } taken_out;
  // Installing twice must leave one step, or each warning would be recorded twice.
  ring.install();
  ring.install();
  const auto names = halvane::logging::call_pipeline().names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), names.front()), 1);
  EXPECT_NE(names.front().find("recent_errors"), std::string::npos);

  log.info("agent.fine", {{"code", "AGENT_OK"}});
  log.debug("agent.detail");
  log.warning("agent.before", {{"code", halvane::ErrorCode::NOT_FOUND}, {"error", "at 192.168.1.9"}});
  log.error("agent.failed", {{"code", "AGENT_PLAN_REFUSED"}});
  log.log("critical", "agent.fatal", {});
  // A warning is recorded even though only error lines are written.
  EXPECT_EQ(ring.entries(),
            (std::vector<ErrorEntry>{
                {"agent.before", "NOT_FOUND"}, {"agent.failed", "AGENT_PLAN_REFUSED"}, {"agent.fatal", std::nullopt}}));
  auto with = capture.lines();
  // The error and the critical line. The warning was recorded by the ring but is still not
  // written.
  ASSERT_EQ(with.size(), 2u);
  with.pop_back();  // the critical line, which the first half did not log
  ASSERT_EQ(without.size(), 1u);
  // Timestamps differ between the two halves; everything before them is the same.
  EXPECT_EQ(with[0].substr(0, with[0].find("\"timestamp\"")), without[0].substr(0, without[0].find("\"timestamp\"")));
}

TEST(RecentErrors, RecordsFromManyThreadsWhileRead) {
  RecentErrors ring(5);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&ring] {
      // 8000 records go through a ring of five, so entries are pushed out constantly while the
      // main thread copies them; a torn entry would differ from the one value written.
      for (int i = 0; i < 2000; ++i) ring.record("agent.busy", "AGENT_BUSY");
    });
  }
  for (int i = 0; i < 200; ++i) {
    for (const auto& entry : ring.entries()) ASSERT_EQ(entry, (ErrorEntry{"agent.busy", "AGENT_BUSY"}));
  }
  // The writers hold a reference to the ring, so they are joined before it goes out of scope.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(ring.entries().size(), 5u);
}

}  // namespace
}  // namespace halvane_agent::diagnostics
