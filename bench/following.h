// What the benchmarks that run the built hub against the tests' fake agent server share: the server's answers
// around a plan (the status beat and the acknowledgement) and the plan of a busy home served whole, a figure of
// the hub's /proc status, what a hub that never acknowledged said, for the bench's error, and the bench's own
// threads kept out of the hub's way.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "halvane/hash/sha256.h"
#include "halvane/json/json.h"
#include "halvane/time/instant.h"
#include "support/fake_agent_server.h"
#include "support/hub_process.h"
#include "support/supervisor_fakes.h"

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

// The server holds `revision`, the plan of a busy home (bench_support.h), for the hub to fetch: every sound is the one
// the server serves, and every moment is still to come (an hour from now on, one every ten minutes), so the hub
// fetches the sound once and then holds the whole plan's sounds; the beat and the acknowledgement are answered.
inline void serve_busy_home(halvane::test::FakeAgentServer& server, int revision) {
  using halvane::json::Json;
  using halvane::test::Answer;
  const std::string sound(4096, 'S');
  Json plan = halvane::bench::busy_home_plan(halvane::test::HOME_ID, revision);
  server.on("GET", "/media/a1.mp3", Answer::text(200, sound, "audio/mpeg"));
  for (Json& item : plan["audio"]) {
    item["url"] = server.url() + "/media/a1.mp3?sig=1";
    item["sha256"] = halvane::hash::sha256_hex(sound);
    item["bytes"] = sound.size();
  }
  const auto now = std::chrono::system_clock::now();
  int minutes = 60;
  for (Json& entry : plan["entries"]) {
    entry["fire_at"] = halvane::time::utc_text(
        std::chrono::time_point_cast<halvane::time::Instant::duration>(now + std::chrono::minutes(minutes)));
    minutes += 10;
  }
  server.on("GET", "/agent/v1/plan", Answer::json(halvane::test::signed_plan_answer(revision, plan)));
  answer_beat_and_ack(server, revision);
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

// Every thread of this process but the calling one (the fake server's, which stands in for a machine elsewhere)
// into the idle class, so that only the hub's own threads compete with it. The caller, which starts the hub and
// watches it, keeps the ordinary class, and the hub with it.
inline void idle_other_threads() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  while (const dirent* task = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task->d_name));
    if (tid <= 0 || tid == self) continue;
    const sched_param none{};
    ::sched_setscheduler(tid, SCHED_IDLE, &none);
  }
  ::closedir(tasks);
}

}  // namespace halvane::bench
