// Small helpers the benchmark programs share: deterministic hexadecimal text, a scratch directory on the storage
// chosen by $HALVANE_BENCH_DIR (else the system's temporary directory), the plan of a busy home, the processors
// this program may use and programs that keep some of them busy.
#pragma once

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/json/json.h"

namespace halvane::bench {

// The processors this program may run on, in order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

inline void pin(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ::sched_setaffinity(pid, sizeof set, &set);
}

// `each` processes that only spin on each of `cpus`, each pinned to its processor, at the ordinary weight; killed
// at destruction.
struct BusyPrograms {
  std::vector<pid_t> spinning;
  BusyPrograms(const std::vector<int>& cpus, int each) {
    for (const int cpu : cpus) {
      for (int n = 0; n < each; ++n) {
        const pid_t child = ::fork();
        if (child == 0) {
          pin(0, {cpu});
          for (;;) __asm__ volatile("");  // spins, and is never taken for a loop without effect
        }
        spinning.push_back(child);
      }
    }
  }
  ~BusyPrograms() {
    for (const pid_t child : spinning) ::kill(child, SIGKILL);
    for (const pid_t child : spinning) ::waitpid(child, nullptr, 0);
  }
  BusyPrograms(const BusyPrograms&) = delete;
  BusyPrograms& operator=(const BusyPrograms&) = delete;
};

inline std::string hex(std::mt19937_64& random, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += HEX[random() & 0xF];
  return out;
}

// A new directory named after `name`; the caller removes it.
inline std::filesystem::path bench_dir(std::string_view name) {
  const char* chosen = std::getenv("HALVANE_BENCH_DIR");
  std::filesystem::path base =
      chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory under " + base.string());
  return pattern;
}

// A fortnight's plan for a busy home: `count` entries with their times, rules, targets and labels, the sounds
// they play, each with a digest and a signed download URL, and a HomeKit bridge. Always the same bytes.
inline halvane::json::Json busy_home_plan(std::string_view home, int revision, int count = 1500) {
  using halvane::json::Json;
  std::mt19937_64 random(20250310);
  Json entries = Json::array();
  Json audio = Json::array();
  for (int i = 0; i < count; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-03-%02dT%02d:%02d:00Z", 10 + i % 14, i % 24, (i * 7) % 60);
    const std::string ref = "sound-" + std::to_string(i);
    Json entry = Json::object();
    entry["rule_id"] =
        hex(random, 8) + "-" + hex(random, 4) + "-4" + hex(random, 3) + "-a" + hex(random, 3) + "-" + hex(random, 12);
    entry["fire_at"] = at;
    entry["action"] = "announce";
    entry["skip"] = nullptr;
    entry["audio_ref"] = ref;
    entry["volume"] = 5 * (i % 20);  // a percentage, as the hub reads it
    entry["duration_s"] = static_cast<double>(random() % 10000000) / 44100.0;
    entry["speakers"] = Json::array({"kitchen", "living room"});
    entry["label"] =
        "Fajr \xc3\xa0 la mosqu\xc3\xa9"
        "e " +
        std::to_string(i);
    entries.push_back(std::move(entry));
    Json sound = Json::object();
    sound["ref"] = ref;
    sound["sha256"] = hex(random, 64);
    sound["bytes"] = 100000 + static_cast<std::int64_t>(random() % 5000000);
    sound["url"] = "https://cdn.halvane.example/a/" + ref + "?expires=1740000000&sig=" + hex(random, 43);
    audio.push_back(std::move(sound));
  }
  Json plan = Json::object();
  plan["format"] = 2;
  plan["revision"] = revision;
  plan["built_at"] = "2025-03-10T00:00:00Z";
  plan["home"] = Json{{"home_id", std::string(home)}, {"timezone", "Europe/London"}, {"dnd_until", nullptr}};
  plan["days"] = Json::array({"2025-03-10", "2025-03-11"});
  plan["entries"] = std::move(entries);
  plan["speakers"] = Json::array();
  plan["audio"] = std::move(audio);
  // A bridge the hub can read and run: its three accessories of every day.
  auto accessory = [&random](int aid, const char* kind, const char* name) {
    return Json{{"id", hex(random, 32)}, {"aid", aid},         {"kind", kind},      {"name", name},
                {"scene", nullptr},      {"room_id", nullptr}, {"rule_id", nullptr}};
  };
  plan["homekit"] = Json{{"pairing_code", "111-22-333"},
                         {"setup_id", "HV7Q"},
                         {"accessories", Json::array({accessory(2, "prayer_occupancy", "Prayer Time"),
                                                      accessory(3, "dnd_switch", "Halvane Quiet Mode")})},
                         {"prayer_windows", Json::array()},
                         {"reset_token", nullptr}};
  return plan;
}

// The value below which `percent` of `values` lie (0 for none).
inline double percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

}  // namespace halvane::bench
