// What the benchmarks that run the built hub against the tests' fake agent server share: the server's answers
// around a plan (the status beat and the acknowledgement), a figure of the hub's /proc status, and what a hub
// that never acknowledged said, for the bench's error.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

#include "halvane/json/json.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"

namespace halvane::bench {

// The beat takes nothing back, and the acknowledgement of `revision` is taken.
inline void answer_beat_and_ack(halvane::test::FakeAgentServer& server, int revision) {
  using halvane::json::Json;
  using halvane::test::Answer;
  server.on("POST", "/agent/v1/status", Answer::json({{"accepts", Json::array()}}));
  server.on("POST", "/agent/v1/plan/ack",
            Answer::json({{"acked_revision", revision},
                          {"serving_since", "2025-03-01T08:00:00Z"},
                          {"handover_at", "2025-03-01T09:01:00Z"}}));
}

// A field of /proc/<pid>/status in kB, as megabytes.
inline double status_mb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0.0;
}

// The end of what the hub wrote and every request the server saw.
inline std::string what_it_said(const halvane::test::HubResult& ended, const halvane::test::FakeAgentServer& server) {
  std::string said = ended.out.substr(ended.out.size() > 4000 ? ended.out.size() - 4000 : 0) + ended.err;
  for (const auto& request : server.requests()) said += request.method + " " + request.target + "\n";
  return said;
}

}  // namespace halvane::bench
