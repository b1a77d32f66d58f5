// The cost of one typical log line, formatted and written with one write(2), and of the work around it: a call
// below the configured level, and redaction of a typical error text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <benchmark/benchmark.h>

#include "halvane/logging.h"
#include "halvane/redact.h"

namespace {

// File descriptor 1 goes to /dev/null while the timed loop runs; the report is printed afterwards.
class StdoutToNull {
 public:
  StdoutToNull() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutToNull() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_TypicalLine(benchmark::State& state) {
  halvane::logging::configure_logging("info");
  const auto log = halvane::logging::get_logger("halvane_agent.supervisor");
  StdoutToNull null;
  for (auto _ : state) {
    log.info("agent.beat_sent", {{"status", 200}, {"revision", 41}, {"duration_ms", 12.5}, {"accepts", true}});
  }
}
BENCHMARK(BM_TypicalLine);

void BM_WarningWithRedactedError(benchmark::State& state) {
  halvane::logging::configure_logging("info");
  const auto log = halvane::logging::get_logger("halvane_agent.client");
  const std::string error =
      "POST https://hub.example.net/agent/v1/beat?attempt=2 failed: 503 Service Unavailable "
      "(Authorization: Bearer hv_ag_0123456789abcdef); retrying in 5 s";
  StdoutToNull null;
  for (auto _ : state) {
    log.warning("agent.beat_failed", {{"error", halvane::logging::redact(error)}, {"retry_in_s", 5}});
  }
}
BENCHMARK(BM_WarningWithRedactedError);

void BM_CallBelowLevel(benchmark::State& state) {
  halvane::logging::configure_logging("info");
  const auto log = halvane::logging::get_logger("halvane_agent.firing");
  for (auto _ : state) log.debug("moment.tick", {{"speaker", "kitchen"}});
}
BENCHMARK(BM_CallBelowLevel);

void BM_Redact200Bytes(benchmark::State& state) {
  const std::string text =
      "speaker kitchen (192.0.2.14:7000) refused the stream: connection reset by peer after 1.2 s; "
      "sender exited with status 1, last line: 'RTSP/1.0 403 Forbidden' while playing moment 42 of rule 7.";
  for (auto _ : state) benchmark::DoNotOptimize(halvane::logging::redact(text));
}
BENCHMARK(BM_Redact200Bytes);

}  // namespace
