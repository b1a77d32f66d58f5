#if defined(__linux__)

#include "halvane_agent/platform/linux.h"

#include <net/route.h>
#include <sys/stat.h>
#include <sys/timex.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/json/json.h"
#include "halvane/text/ascii.h"
#include "halvane/text/hex.h"
#include "halvane/text/number.h"
#include "halvane_agent/platform/warning.h"

namespace halvane_agent::platform {
namespace {

using halvane::text::parse_integer;
using halvane::text::ascii::all_digits;
using linux_detail::read_text;
namespace ascii = halvane::text::ascii;

constexpr std::string_view SERVICE_HINT =
    "On a Raspberry Pi it runs as the systemd unit halvane-hub.service (systemctl status halvane-hub); "
    "in a container, as the halvane-hub service of packaging/agent/docker-compose.yml.";

class NothingHeld : public KeepAwake {};

// The white space the system's files separate their words with (all of it ASCII).
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip_blanks(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    if (at > start) found.push_back(text.substr(start, at - start));
  }
  return found;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      found.push_back(text);
      break;
    }
    found.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return found;
}

// A finite decimal number: an optional sign, digits with an optional fraction, an optional exponent.
// Words such as "nan" or "inf" are not numbers a system file would give.
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view body = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (body.empty() || !(ascii::is_digit(body.front()) || body.front() == '.')) return std::nullopt;
  const auto value = halvane::text::parse_double(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// The nearest tenth to the exact binary value, a half going to the even tenth.
double round_to_tenth(double value) { return halvane::json::round_half_even(value, 1); }

// A path test that says no for a missing entry, a path through something that is not a directory, or a
// loop of links, and raises for anything else (a denied permission).
bool entry_exists(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EBADF) {
    return false;
  }
  halvane::fs::raise_system_error(errno, path);
}

bool names_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

LinuxPlatform::LinuxPlatform(std::filesystem::path root, StatusReader adjtimex_status)
    : root_(std::move(root)),
      adjtimex_status_(adjtimex_status ? std::move(adjtimex_status) : StatusReader(linux_detail::adjtimex_status)) {}

std::unique_ptr<KeepAwake> LinuxPlatform::keep_awake() { return std::make_unique<NothingHeld>(); }

bool LinuxPlatform::clock_trusted(const std::optional<LastSync>& last_sync) const {
  if (linux_detail::kernel_synchronised(adjtimex_status_())) return true;
  // The boot id is read only once an agreed last sync is at hand.
  if (!last_sync || !last_sync->agreed()) return false;
  const std::string boot = boot_id();
  const double now_s = monotonic_s();
  const auto wall = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return agreed_this_boot(last_sync, boot, TRUST_AFTER_SYNC, now_s, wall);
}

std::string LinuxPlatform::boot_id() const {
  std::lock_guard guard(boot_id_mutex_);
  if (!boot_id_) boot_id_ = linux_detail::read_boot_id(linux_detail::BOOT_ID_PATH);
  return *boot_id_;
}

std::unique_ptr<StepWatch> LinuxPlatform::step_watch() const {
  try {
    return linux_detail::realtime_step_watch();
  } catch (const halvane::OSError& error) {
    // The firer still plays without it, a step then seen as its tick ends.
    platform_warning("halvane_agent.platform.linux", "agent.clock_steps_unwatched", error.what());
    return nullptr;
  }
}

std::string LinuxPlatform::service_hint() const { return std::string(SERVICE_HINT); }

std::optional<double> LinuxPlatform::uptime_s() const {
  auto text = read_text(root_ / "proc/uptime");
  if (!text) return std::nullopt;
  auto found = words(*text);
  if (found.empty()) return std::nullopt;
  return parse_decimal(found.front());
}

std::optional<MemoryBytes> LinuxPlatform::memory_bytes() const {
  auto text = read_text(root_ / "proc/meminfo");
  if (!text) return std::nullopt;
  std::map<std::string, std::uint64_t, std::less<>> values;
  for (std::string_view line : lines(*text)) {
    std::size_t colon = line.find(':');
    std::string_view label = strip_blanks(line.substr(0, colon));
    std::string_view value_text = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    auto found = words(value_text);
    if (found.empty() || !all_digits(found.front())) continue;
    auto value = parse_integer<std::uint64_t>(found.front());
    if (!value) {
      values.erase(std::string(label));  // too large to hold: this line's value cannot be told
      continue;
    }
    values[std::string(label)] = *value;
  }
  auto available = values.find("MemAvailable");
  auto total = values.find("MemTotal");
  if (available == values.end() || total == values.end()) return std::nullopt;
  constexpr std::uint64_t KIB = 1024;
  if (available->second > UINT64_MAX / KIB || total->second > UINT64_MAX / KIB) return std::nullopt;
  return MemoryBytes{available->second * KIB, total->second * KIB};
}

std::optional<double> LinuxPlatform::temperature_c() const {
  const std::filesystem::path thermal = root_ / "sys/class/thermal";
  std::vector<std::string> zones;
  std::error_code error;
  for (std::filesystem::directory_iterator it(thermal, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("thermal_zone") && names_directory(it->path())) zones.push_back(std::move(name));
  }
  std::sort(zones.begin(), zones.end());  // by character codes: thermal_zone10 before thermal_zone2
  for (const std::string& zone : zones) {
    auto text = read_text(thermal / zone / "temp");
    if (!text) continue;
    std::string_view reading = strip_blanks(*text);
    std::string_view digits = !reading.empty() && reading.front() == '-' ? reading.substr(1) : reading;
    if (!all_digits(digits)) continue;
    auto millidegrees = parse_integer<long long>(reading);
    if (!millidegrees) continue;  // far beyond any believable reading
    double degrees = static_cast<double>(*millidegrees) / 1000.0;
    if (degrees < linux_detail::PLAUSIBLE_TEMPERATURE_MIN_C || degrees > linux_detail::PLAUSIBLE_TEMPERATURE_MAX_C) {
      continue;
    }
    return round_to_tenth(degrees);
  }
  return std::nullopt;
}

std::optional<LinuxPlatform::Route> LinuxPlatform::default_route() const {
  auto text = read_text(root_ / "proc/net/route");
  if (!text) return std::nullopt;
  auto all = lines(*text);
  std::optional<Route> held;
  unsigned long long held_metric = 0;
  for (std::size_t index = 1; index < all.size(); ++index) {
    auto fields = words(all[index]);
    if (fields.size() < 7 || fields[1] != "00000000") continue;
    auto flags = parse_integer<unsigned long long>(fields[3], 16);
    if (!flags) continue;
    const auto bytes = halvane::text::hex::decode(fields[2]);
    if (!bytes) continue;
    if (!all_digits(fields[6])) continue;
    auto metric = parse_integer<unsigned long long>(fields[6]);
    if (!metric) continue;
    if ((*flags & RTF_UP) == 0 || (*flags & RTF_GATEWAY) == 0) continue;
    if (held && *metric >= held_metric) continue;
    std::string gateway;
    for (auto byte = bytes->rbegin(); byte != bytes->rend(); ++byte) {
      if (!gateway.empty()) gateway += '.';
      gateway += std::to_string(*byte);
    }
    held = Route{std::string(fields[0]), std::move(gateway)};
    held_metric = *metric;
  }
  return held;
}

std::optional<int> LinuxPlatform::wireless_signal(const std::string& interface) const {
  auto text = read_text(root_ / "proc/net/wireless");
  if (!text) return std::nullopt;
  auto all = lines(*text);
  for (std::size_t index = 2; index < all.size(); ++index) {
    std::string_view line = all[index];
    std::size_t colon = line.find(':');
    std::string_view name = strip_blanks(line.substr(0, colon));
    if (name != interface || colon == std::string_view::npos) continue;
    auto found = words(line.substr(colon + 1));
    if (found.size() < 2) continue;
    std::string_view quality_text = found[1];
    while (!quality_text.empty() && quality_text.back() == '.') quality_text.remove_suffix(1);
    auto quality = parse_decimal(quality_text);
    if (!quality) return std::nullopt;
    double percent = std::nearbyint(*quality * 100.0 / linux_detail::WIRELESS_QUALITY_MAX);
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
  }
  return std::nullopt;
}

std::optional<std::string> LinuxPlatform::default_gateway() const {
  auto route = default_route();
  if (!route) return std::nullopt;
  return route->gateway;
}

NetworkLink LinuxPlatform::network_link() const {
  auto route = default_route();
  if (!route) return {};
  const std::filesystem::path directory = root_ / "sys/class/net" / route->interface;
  if (!entry_exists(directory)) return {};
  if (entry_exists(directory / "wireless") || entry_exists(directory / "phy80211")) {
    return NetworkLink{NetworkLink::WIFI, wireless_signal(route->interface)};
  }
  return NetworkLink{NetworkLink::WIRED, std::nullopt};
}

namespace linux_detail {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = halvane::fs::read_file_if_exists(path);
  } catch (const halvane::fs::SystemError&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  std::string text;
  text.reserve(bytes->size());
  for (std::size_t at = 0; at < bytes->size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>((*bytes)[at]);
    if (byte == '\r') {
      text += '\n';
      if (at + 1 < bytes->size() && (*bytes)[at + 1] == '\n') ++at;
    } else if (byte > 0x7F) {
      text += "\xEF\xBF\xBD";
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

std::string read_boot_id(const std::filesystem::path& path) {
  auto bytes = halvane::fs::read_file_if_exists(path);
  if (!bytes) halvane::fs::raise_system_error(ENOENT, path);
  for (char c : *bytes) {
    if (static_cast<unsigned char>(c) > 0x7F) throw halvane::ValueError("the boot id is not ASCII text");
  }
  return std::string(strip_blanks(*bytes));
}

std::optional<int> adjtimex_status() {
  struct timex clock {};  // modes 0: report only, change nothing
  if (::adjtimex(&clock) < 0) return std::nullopt;
  return clock.status;
}

// STA_UNSYNC (64) is the one status bit that says the kernel clock is not synchronised; no other bit counts.
bool kernel_synchronised(std::optional<int> status) { return status && (*status & STA_UNSYNC) == 0; }

}  // namespace linux_detail

}  // namespace halvane_agent::platform

#endif  // __linux__
