#if !defined(_WIN32)

#include "halvane_agent/platform/macos.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "halvane/fs/durable.h"
#include "halvane/text/ascii.h"
#include "halvane/text/hex.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"
#include "halvane_agent/platform/system_text.h"
#include "halvane_agent/platform/warning.h"

namespace halvane_agent::platform {
namespace {

using halvane::text::strip;
namespace ascii = halvane::text::ascii;

constexpr std::string_view MACOS_LOGGER = "halvane_agent.platform.macos";
constexpr const char* AVAILABLE_PAGES[] = {"Pages free", "Pages inactive", "Pages speculative"};
constexpr std::string_view WIFI_PORTS[] = {"AirPort", "Wi-Fi"};

template <class Function>
Function bind(SystemLibrary& library, const char* name) {
  return reinterpret_cast<Function>(library.entry_point(name));
}

// The digits of the first place where `prefix`, one or more digits and `suffix` follow each other (the prefix
// starting a word when `word_start`), or null.
std::optional<std::string_view> digits_between(std::string_view text, std::string_view prefix, std::string_view suffix,
                                               bool word_start) {
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    if (word_start && at > 0 && ascii::is_word_byte(text[at - 1])) continue;
    const std::size_t start = at + prefix.size();
    std::size_t end = start;
    while (end < text.size() && ascii::is_digit(text[end])) ++end;
    if (end > start && text.substr(end, suffix.size()) == suffix) return text.substr(start, end - start);
  }
  return std::nullopt;
}

// IOKit's power assertion: the id IOKit wrote, or halvane::OSError / MissingEntryPoint.
std::uint32_t create_assertion(const MacSystem& system) {
  auto iokit = system.load_framework(macos::IOKIT);
  auto core_foundation = system.load_framework(macos::CORE_FOUNDATION);
  const auto make_string = bind<macos::CFStringCreateWithCString>(*core_foundation, "CFStringCreateWithCString");
  const auto release = bind<macos::CFRelease>(*core_foundation, "CFRelease");
  const auto create = bind<macos::IOPMAssertionCreateWithName>(*iokit, "IOPMAssertionCreateWithName");

  void* type = make_string(nullptr, macos::ASSERTION_TYPE, macos::CF_STRING_ENCODING_UTF8);
  void* name = make_string(nullptr, macos::ASSERTION_NAME, macos::CF_STRING_ENCODING_UTF8);
  // No string outlives the attempt, whatever comes of it.
  struct Strings {
    macos::CFRelease release;
    void* type;
    void* name;
    ~Strings() {
      if (type != nullptr) release(type);
      if (name != nullptr) release(name);
    }
  } strings{release, type, name};
  if (type == nullptr || name == nullptr) {
    throw halvane::OSError("CoreFoundation could not make the assertion's strings");
  }
  std::uint32_t assertion = 0;
  const std::int32_t answer = create(type, macos::ASSERTION_LEVEL_ON, name, &assertion);
  if (answer != macos::IO_RETURN_SUCCESS) {
    throw halvane::OSError("IOPMAssertionCreateWithName answered " + macos_detail::signed_hex(answer));
  }
  return assertion;
}

void release_assertion(const MacSystem& system, std::uint32_t assertion) {
  auto iokit = system.load_framework(macos::IOKIT);
  const auto release = bind<macos::IOPMAssertionRelease>(*iokit, "IOPMAssertionRelease");
  const std::int32_t answer = release(assertion);
  if (answer != macos::IO_RETURN_SUCCESS) {
    platform_warning(MACOS_LOGGER, "agent.keep_awake_release_refused",
                     "IOPMAssertionRelease answered " + macos_detail::signed_hex(answer));
  }
}

std::unique_ptr<HelperProcess> start_caffeinate(const MacSystem& system) {
  try {
    return system.start_helper({macos::CAFFEINATE, "-i", "-w", std::to_string(system.process_id)});
  } catch (const halvane::OSError& error) {
    platform_warning(MACOS_LOGGER, "agent.keep_awake_unavailable", std::string("caffeinate: ") + error.what());
    return nullptr;
  }
}

void stop_caffeinate(HelperProcess& child) {
  child.terminate();
  if (!child.wait_for(macos::CAFFEINATE_STOP)) child.kill_and_wait();
}

// One hold: an assertion's id, a caffeinate child, or nothing, chosen once when taken.
class AwakeHold : public KeepAwake {
 public:
  explicit AwakeHold(MacSystem system) : system_(std::move(system)) {
    try {
      held_ = create_assertion(system_);
      return;
    } catch (const halvane::OSError& error) {
      platform_warning(MACOS_LOGGER, "agent.keep_awake_assertion_failed", error.what());
    } catch (const MissingEntryPoint& error) {
      platform_warning(MACOS_LOGGER, "agent.keep_awake_assertion_failed", error.what());
    }
    if (auto child = start_caffeinate(system_)) held_ = std::move(child);
  }

  // A destructor cannot pass an error on: a release or stop that fails here is logged instead.
  ~AwakeHold() override {
    try {
      if (auto* assertion = std::get_if<std::uint32_t>(&held_)) release_assertion(system_, *assertion);
      if (auto* child = std::get_if<std::unique_ptr<HelperProcess>>(&held_)) stop_caffeinate(**child);
    } catch (const std::exception& error) {
      platform_warning(MACOS_LOGGER, "agent.keep_awake_release_failed", error.what());
    }
  }

 private:
  MacSystem system_;
  std::variant<std::monostate, std::uint32_t, std::unique_ptr<HelperProcess>> held_;
};

}  // namespace

MacPlatform::MacPlatform(MacSystem system) : system_(std::move(system)) {}

std::string MacPlatform::service_hint() const {
  const std::string label(macos::LAUNCHD_LABEL);
  return "On macOS it runs as the launchd daemon " + label + " (sudo launchctl print system/" + label +
         "), installed by the .pkg.";
}

std::unique_ptr<KeepAwake> MacPlatform::keep_awake() { return std::make_unique<AwakeHold>(system_); }

std::optional<std::string> MacPlatform::answer(const std::vector<std::string>& argv) const {
  auto run = system_.run(argv, macos::COMMAND_TIMEOUT);
  if (!run || run->returncode != 0) return std::nullopt;
  return std::move(run->output);
}

bool MacPlatform::network_time_on() const {
  // systemsetup answers only an administrator on recent macOS; any other answer counts as off.
  const auto output = answer({macos::SYSTEMSETUP, "-getusingnetworktime"});
  if (!output) return false;
  for (std::string_view line : halvane::text::split_lines(*output)) {
    const auto labelled = system_text::split_label(line);
    if (labelled.label == "Network Time") return labelled.value == "On";
  }
  return false;
}

bool MacPlatform::clock_trusted(const std::optional<LastSync>& last_sync) const {
  if (network_time_on()) return true;
  const std::string boot = boot_id();
  const double now_s = monotonic_s();
  const halvane::time::Instant wall{std::chrono::microseconds(std::llround(system_.wall_clock_s() * 1e6))};
  return agreed_this_boot(last_sync, boot, macos::TRUST_AFTER_SYNC, now_s, wall);
}

std::string MacPlatform::boot_id() const {
  std::lock_guard guard(boot_id_mutex_);
  if (boot_id_) return *boot_id_;
  const auto output = answer({macos::SYSCTL, "-n", "kern.bootsessionuuid"});
  const std::string_view id = output ? strip(*output) : std::string_view();
  if (id.empty()) throw halvane::OSError("could not read this boot's id (sysctl -n kern.bootsessionuuid)");
  boot_id_ = std::string(id);
  return *boot_id_;
}

std::optional<double> MacPlatform::uptime_s() const {
  const auto output = answer({macos::SYSCTL, "-n", "kern.boottime"});
  if (!output) return std::nullopt;
  const auto seconds = digits_between(*output, "sec = ", "", true);
  const auto booted = seconds ? halvane::text::parse_double(*seconds) : std::nullopt;
  if (!booted) return std::nullopt;
  return std::max(0.0, system_.wall_clock_s() - *booted);
}

std::optional<MemoryBytes> MacPlatform::memory_bytes() const {
  const auto total_text = answer({macos::SYSCTL, "-n", "hw.memsize"});
  const auto vm_stat = answer({macos::VM_STAT});
  if (!total_text || !vm_stat) return std::nullopt;
  const std::string_view digits = strip(*total_text);
  if (!ascii::all_digits(digits)) return std::nullopt;
  const auto total = halvane::text::decimal_u64(digits);
  const auto available = macos_detail::available_memory(*vm_stat);
  if (!total || !available) return std::nullopt;
  return MemoryBytes{*available, *total};
}

std::map<std::string, std::string, std::less<>> MacPlatform::default_route() const {
  const auto output = answer({macos::ROUTE, "-n", "get", "default"});
  if (!output) return {};
  return macos_detail::labelled(*output);
}

std::optional<std::string> MacPlatform::default_gateway() const {
  auto route = default_route();
  const auto gateway = route.find("gateway");
  if (gateway == route.end()) return std::nullopt;
  return gateway->second;
}

NetworkLink MacPlatform::network_link() const {
  const auto route = default_route();
  const auto device = route.find("interface");
  if (device == route.end()) return {};
  const auto ports = answer({macos::NETWORKSETUP, "-listallhardwareports"});
  if (!ports) return {};
  const auto port = macos_detail::port_of(device->second, *ports);
  if (!port) return {};
  const bool wifi = std::find(std::begin(WIFI_PORTS), std::end(WIFI_PORTS), *port) != std::end(WIFI_PORTS);
  return NetworkLink{wifi ? NetworkLink::WIFI : NetworkLink::WIRED};
}

namespace macos_detail {

std::map<std::string, std::string, std::less<>> labelled(std::string_view text) {
  std::map<std::string, std::string, std::less<>> found;
  for (std::string_view line : halvane::text::split_lines(text)) {
    const auto split = system_text::split_label(line);
    if (split.has_colon) found[std::string(split.label)] = std::string(split.value);
  }
  return found;
}

std::optional<std::string> port_of(std::string_view device, std::string_view ports) {
  std::optional<std::string> port;
  for (std::string_view line : halvane::text::split_lines(ports)) {
    const auto split = system_text::split_label(line);
    if (split.label == "Hardware Port") {
      port = std::string(split.value);
    } else if (split.label == "Device" && split.value == device) {
      return port;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_memory(std::string_view vm_stat) {
  const auto size_digits = digits_between(vm_stat, "page size of ", " bytes", false);
  if (!size_digits) return std::nullopt;
  const auto page_size = halvane::text::decimal_u64(*size_digits);
  if (!page_size) return std::nullopt;
  const auto counts = labelled(vm_stat);
  std::uint64_t pages = 0;
  for (const char* label : AVAILABLE_PAGES) {
    const auto entry = counts.find(label);
    std::string_view count = entry == counts.end() ? std::string_view() : std::string_view(entry->second);
    while (!count.empty() && count.back() == '.') count.remove_suffix(1);
    if (!ascii::all_digits(count)) return std::nullopt;
    const auto value = halvane::text::decimal_u64(count);
    if (!value || *value > std::numeric_limits<std::uint64_t>::max() - pages) return std::nullopt;
    pages += *value;
  }
  if (*page_size != 0 && pages > std::numeric_limits<std::uint64_t>::max() / *page_size) return std::nullopt;
  return pages * *page_size;
}

std::string signed_hex(std::int32_t code) {
  const bool negative = code < 0;
  std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(code)) : static_cast<std::uint64_t>(code);
  return (negative ? "-0x" : "0x") + halvane::text::hex::number(magnitude);
}

}  // namespace macos_detail

}  // namespace halvane_agent::platform

#endif  // !_WIN32
