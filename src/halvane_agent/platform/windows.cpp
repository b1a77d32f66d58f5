/*
 * Answers the agent's questions about a Windows machine, its paths, clock, boot, memory and
 * network, by calling the functions of one WindowsSystem record and turning their text and numbers
 * into plain values. Command output goes from run() to parsers in windows_detail that work on text
 * alone. Memory, uptime, gateway and link queries give null or an empty link when the system does
 * not answer, while the lock, the rename and the state folder let halvane::OSError reach the
 * caller. Two pieces of changing state have a mutex each: the loop pointer that stop signals use
 * and the boot id worked out from the clock.
 */
#include "halvane_agent/platform/windows.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "halvane/error_types.h"
#include "halvane/fs/durable.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"
#include "halvane_agent/platform/system_text.h"
#include "halvane_agent/platform/warning.h"

namespace halvane_agent::platform {
namespace {

using halvane::text::strip;
namespace ascii = halvane::text::ascii;

constexpr std::string_view WINDOWS_LOGGER = "halvane_agent.platform.windows";

// u8string() gives char8_t characters in C++20, which std::string does not accept, so the UTF-8
// bytes are copied across one by one.
std::string path_text(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Unset, empty and blank values all give the fallback. `stripped` is a view into `value`, so
// `value` has to live until the result is built.
std::string environment_or(const WindowsSystem& system, const std::string& name, std::string_view fallback) {
  const auto value = system.environment(name);
  const std::string_view stripped = value ? strip(*value) : std::string_view();
  return std::string(stripped.empty() ? fallback : stripped);
}

// The loop that stop signals are handed to, for as long as it lives: the signal handler stays installed for the
// rest of the process, and a signal after the loop is gone reaches nothing.
class StopTarget : public boost::asio::execution_context::service {
 public:
  using key_type = StopTarget;
  // Asio tells services apart by the address of this object, so use_service finds the same
  // StopTarget each time it is asked on one io_context.
  static inline boost::asio::execution_context::id id;

  // Owned jointly by the service and the signal handler, so the mutex and the pointer outlive the
  // io_context; a null `loop` means that the context is gone.
  struct Loop {
    std::mutex mutex;
    boost::asio::io_context* loop = nullptr;

    void hand(const std::function<void()>& stop) {
      std::lock_guard guard(mutex);
      // Posted with the mutex held: shutdown() needs the same mutex, so the loop cannot be torn
      // down between the null check and the post.
      if (loop != nullptr) boost::asio::post(*loop, stop);
    }
  };

  explicit StopTarget(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), loop_(std::make_shared<Loop>()) {
    // The downcast holds because on_stop, which asks for this service, passes an io_context;
    // asking for it on another kind of execution context would make the cast undefined.
    loop_->loop = static_cast<boost::asio::io_context*>(&context);
  }
  std::shared_ptr<Loop> loop() const { return loop_; }

 private:
  // Asio calls this while the io_context is being destroyed.
  void shutdown() override {
    std::lock_guard guard(loop_->mutex);
    loop_->loop = nullptr;
  }
  std::shared_ptr<Loop> loop_;
};

// The execution-state request belongs to the thread that made it, so the hold is taken and let go on one thread.
class ExecutionStateHold : public KeepAwake {
 public:
  // Failing to hold the machine awake is logged, not thrown. Without kernel32 the pointer stays
  // null, which tells the destructor that there is nothing to let go.
  explicit ExecutionStateHold(const WindowsSystem& system) {
    try {
      kernel32_ = system.kernel32();
    } catch (const halvane::OSError& error) {
      platform_warning(WINDOWS_LOGGER, "agent.keep_awake_unavailable", error.what());
      return;
    }
    // The continuous flag keeps the request in force until the next call that carries it; without
    // it the call would only restart the idle timer once. The error number has to be read before
    // this thread makes another kernel32 call.
    if (kernel32_->SetThreadExecutionState(windows::FLAG_ES_CONTINUOUS | windows::FLAG_ES_SYSTEM_REQUIRED) == 0) {
      // A machine that sleeps misses moments, but one that cannot be held awake still plays those it is awake for.
      platform_warning(WINDOWS_LOGGER, "agent.keep_awake_refused",
                       "SetThreadExecutionState answered 0 (Windows error " + std::to_string(system.last_error()) +
                           ")");
    }
  }
  ~ExecutionStateHold() override {
    // The continuous flag on its own replaces the earlier request and so drops the system-required
    // part.
    if (kernel32_) kernel32_->SetThreadExecutionState(windows::FLAG_ES_CONTINUOUS);
  }

 private:
  std::shared_ptr<const Kernel32> kernel32_;
};

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
void civil_from_days(long long days, int& year, unsigned& month, unsigned& day) {
  // Counts from 1 March of year 0 instead, so that a leap day falls at the end of a counted year.
  // Day 0 becomes 719468: era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // shifted_month 10, which comes out as 1 January 1970.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so a negative count is
  // first moved down to get the floor: -1 gives era -1 and day_of_era 146096, not era 0 and a
  // negative day.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years, 0 to 399.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March on have 153 days (31, 30, 31, 30, 31), and this fraction spreads them
  // so that month 0 is March and month 11 February.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close a year counted from March, so they belong to the next civil year.
  year = static_cast<int>(static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0));
}

// Digits compared by value, however many there are.
bool less_by_value(std::string_view left, std::string_view right) {
  while (left.size() > 1 && left.front() == '0') left.remove_prefix(1);
  while (right.size() > 1 && right.front() == '0') right.remove_prefix(1);
  // With leading zeros gone, the longer number is the larger, and equal lengths compare as text.
  // So 9 is less than 25, which plain text order would get wrong, and no length can overflow.
  if (left.size() != right.size()) return left.size() < right.size();
  return left < right;
}

// Tells a gateway address from a word such as "On-link" by its form alone: four parts of digits
// between dots.
bool dotted_quad(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    // With no dot left, substr takes the rest of the text, so the last part is checked too before
    // the loop ends.
    if (!ascii::all_digits(text.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

WindowsPlatform::WindowsPlatform(WindowsSystem system) : system_(std::move(system)) {}

std::optional<std::string> WindowsPlatform::default_cliairplay_path() const {
  // Trailing backslashes are cut before joining: "D:\Apps\" gives
  // "D:\Apps\halvane-hub\bin\cliairplay.exe". The path is only worked out; nothing here checks
  // that the file exists.
  std::string folder = environment_or(system_, "ProgramFiles", windows::DEFAULT_PROGRAM_FILES);
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return folder + "\\" + std::string(windows::PROGRAM_DIRECTORY) + "\\bin\\cliairplay.exe";
}

std::filesystem::path WindowsPlatform::state_dir() const {
  return std::filesystem::path(environment_or(system_, "ProgramData", windows::DEFAULT_PROGRAM_DATA)) /
         std::filesystem::path(windows::STATE_DIRECTORY);
}

std::string WindowsPlatform::service_hint() const {
  const std::string service(windows::SERVICE_NAME);
  return "On Windows it runs as the service " + service + " (sc query " + service + "), installed by install. " +
         std::string(windows::AIRPLAY_LINE);
}

void WindowsPlatform::replace_durably(const std::filesystem::path& source, const std::filesystem::path& target) const {
  // The callers' texts name the target and the bare Windows error number, whichever step (the write-through
  // rename or the flush after it) the system refused.
  try {
    // The full qualification matters: the bare name would find this member function and call it
    // again without end.
    halvane::fs::replace_durably(source, target);
  } catch (const halvane::fs::WindowsError& refused) {
    // Only WindowsError is reworded; other exceptions from the file layer pass through unchanged.
    throw halvane::OSError("could not replace " + path_text(target) + " (Windows error " +
                           std::to_string(refused.windows_error()) + ")");
  }
}

void WindowsPlatform::lock_exclusive(int descriptor) const { system_.lock_first_byte(descriptor); }

void WindowsPlatform::on_stop(boost::asio::io_context& loop, std::function<void()> stop) {
  // The handler captures the shared Loop, not the service or the io_context, so it may be called
  // after both are gone.
  auto target = boost::asio::use_service<StopTarget>(loop).loop();
  // The handler never calls `stop` itself: it runs outside the loop's steps, maybe on another thread.
  system_.install_stop_signals([target, stop = std::move(stop)] { target->hand(stop); });
}

// Gives an object even when the machine could not be held awake, so a caller gets no null to
// handle.
std::unique_ptr<KeepAwake> WindowsPlatform::keep_awake() { return std::make_unique<ExecutionStateHold>(system_); }

// Null stands for a command that did not start, ran past COMMAND_TIMEOUT or ended with a non-zero
// status; output from a failed command is dropped, so the parsers never see it.
std::optional<std::string> WindowsPlatform::run(std::vector<std::string> argv) const {
  auto done = system_.run(argv, windows::COMMAND_TIMEOUT);
  if (!done || done->exit_code != 0) return std::nullopt;
  return std::move(done->output);
}

// The system's own commands are run from the system folder by full path: found by name, a program of that name
// in the current folder would run first.
std::string WindowsPlatform::system_program(std::string_view name) const {
  std::string folder = system_.system_directory();
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return folder + "\\" + std::string(name) + ".exe";
}

// The first "Leap Indicator" line decides by its leading digit: "0(no warning)" is true, "3(not
// synchronized)" false. When the label is not found the answer is false, which leaves the
// same-boot rule to decide.
bool WindowsPlatform::time_service_synchronised() const {
  const auto output = run({system_program("w32tm"), "/query", "/status"});
  if (!output) return false;
  for (std::string_view line : halvane::text::split_lines(*output)) {
    const auto split = system_text::split_label(line);
    if (split.label != "Leap Indicator") continue;
    // front() on an empty view is undefined, so an empty value is replaced by a character that is
    // no digit.
    const char first = split.value.empty() ? '\0' : split.value.front();
    return ascii::is_digit(first) && first != windows::LEAP_NOT_SYNCHRONISED;
  }
  return false;
}

std::unique_ptr<StepWatch> WindowsPlatform::step_watch() const {
  // Calling an empty std::function would throw std::bad_function_call, which the catch below does
  // not take, so a record without this function gives null with no warning.
  if (!system_.step_watch) return nullptr;
  try {
    return system_.step_watch();
  } catch (const halvane::OSError& error) {
    // The firer still plays without it, a step then seen as its tick ends.
    platform_warning(WINDOWS_LOGGER, "agent.clock_steps_unwatched", error.what());
    return nullptr;
  }
}

// The time service is asked first, which runs a command. Only when it does not vouch for the clock
// are the boot id and both clocks read and weighed against the last agreement and its 72-hour
// limit.
bool WindowsPlatform::clock_trusted(const std::optional<LastSync>& last_sync) const {
  if (time_service_synchronised()) return true;
  const std::string boot = boot_id();
  const double now_s = monotonic_s();
  // Rounded to the nearest microsecond, not cut off: 1.9999996 s becomes 2000000.
  const halvane::time::Instant wall{std::chrono::microseconds(std::llround(system_.wall_clock_s() * 1e6))};
  return agreed_this_boot(last_sync, boot, windows::TRUST_AFTER_SYNC, now_s, wall);
}

// Null sends boot_id() to the clock instead. A REG_DWORD may still come without a number, as the
// native reader leaves it when the data is not four bytes long.
std::optional<std::uint32_t> WindowsPlatform::registry_boot_count() const {
  RegistryValue value;
  try {
    value = system_.read_registry(windows::BOOT_ID_KEY, windows::BOOT_ID_VALUE);
  } catch (const halvane::OSError&) {
    return std::nullopt;
  }
  if (value.type != windows::TYPE_REG_DWORD) return std::nullopt;
  return value.number;
}

// The 64-bit count does not wrap after some 49 days as the 32-bit one does. Without kernel32 this
// throws halvane::OSError, which uptime_s() turns into null and boot_id() passes on.
std::uint64_t WindowsPlatform::milliseconds_since_boot() const { return system_.kernel32()->GetTickCount64(); }

// A count of 41 in the registry gives "boot-41"; the clock is used only when the registry gives no
// count.
std::string WindowsPlatform::boot_id() const {
  if (const auto count = registry_boot_count()) return "boot-" + std::to_string(*count);
  // Worked out afresh, wall clock less tick count could round to the next minute near the half-minute and
  // make this boot look like another; the first answer is kept for the process's life.
  std::lock_guard guard(clock_boot_id_mutex_);
  if (!clock_boot_id_) {
    const double booted = system_.wall_clock_s() - static_cast<double>(milliseconds_since_boot()) / 1000.0;
    clock_boot_id_ = windows_detail::clock_boot_id(booted);
  }
  return *clock_boot_id_;
}

std::optional<double> WindowsPlatform::uptime_s() const {
  try {
    return static_cast<double>(milliseconds_since_boot()) / 1000.0;
  } catch (const halvane::OSError&) {
    return std::nullopt;
  }
}

std::optional<MemoryBytes> WindowsPlatform::memory_bytes() const {
  std::shared_ptr<const Kernel32> kernel32;
  try {
    kernel32 = system_.kernel32();
  } catch (const halvane::OSError&) {
    return std::nullopt;
  }
  // The default dwLength, 64, has to be in place before the call: the system refuses a structure
  // whose size is not filled in.
  MemoryStatusEx status;
  if (!kernel32->GlobalMemoryStatusEx(status)) return std::nullopt;
  return MemoryBytes{status.ullAvailPhys, status.ullTotalPhys};
}

std::optional<std::string> WindowsPlatform::default_gateway() const {
  const auto output = run({system_program("route"), "print", "-4", std::string(windows::DEFAULT_ROUTE)});
  if (!output) return std::nullopt;
  return windows_detail::gateway_from_route_print(*output);
}

// A failed command gives the same empty link as an adapter that is not connected.
NetworkLink WindowsPlatform::network_link() const {
  const auto output = run({system_program("netsh"), "wlan", "show", "interfaces"});
  if (!output) return {};
  return windows_detail::wifi_from_netsh(*output);
}

// A folder open to more accounts is only warned about: its access list stays as it is and the
// caller goes on.
void WindowsPlatform::prepare_state_folder(const std::filesystem::path& folder) const {
  if (system_.make_state_folder(folder) == StateFolder::open_wider) {
    platform_warning(WINDOWS_LOGGER, "agent.state_dir_open",
                     path_text(folder) + " is open to accounts besides this service's, SYSTEM and Administrators");
  }
}

namespace windows_detail {

std::optional<std::string> gateway_from_route_print(std::string_view text) {
  std::optional<std::string_view> gateway;
  std::string_view metric;
  for (std::string_view line : halvane::text::split_lines(text)) {
    const auto words = system_text::split_words(line);
    if (words.size() < 5 || words[0] != windows::DEFAULT_ROUTE || words[1] != windows::DEFAULT_ROUTE) continue;
    if (!dotted_quad(words[2]) || !ascii::all_digits(words[4])) continue;
    // Only a strictly lower metric replaces the row kept so far: of 25, 9 and 9, the first 9 wins.
    if (gateway && !less_by_value(words[4], metric)) continue;
    // Both are used after `words` is gone, so split_words has to give views into `text`, not
    // strings of its own.
    gateway = words[2];
    metric = words[4];
  }
  if (!gateway) return std::nullopt;
  return std::string(*gateway);
}

NetworkLink wifi_from_netsh(std::string_view text) {
  bool connected = false;
  for (std::string_view line : halvane::text::split_lines(text)) {
    const auto split = system_text::split_label(line);
    if (split.label == "State") {
      // Set anew at each State line, so a Signal line counts only after a State that said
      // connected. The whole value is compared, so "disconnected" does not match.
      connected = ascii::lower(split.value) == "connected";
    } else if (split.label == "Signal" && connected) {
      std::string_view value = split.value;
      while (!value.empty() && value.back() == '%') value.remove_suffix(1);
      value = strip(value);
      // A signal that cannot be read still leaves a known Wi-Fi link, given without a strength.
      if (!ascii::all_digits(value)) return NetworkLink{NetworkLink::WIFI};
      // Compared as digits before parsing, so parse_integer sees only values below 100: "87%"
      // gives 87, and "250%" or a number too long for an int gives 100.
      const int signal = less_by_value(value, "100") ? *halvane::text::parse_integer<int>(value) : 100;
      return NetworkLink{NetworkLink::WIFI, signal};
    }
  }
  // Reached when no Signal line followed a connected State; the last State line then decides.
  return connected ? NetworkLink{NetworkLink::WIFI} : NetworkLink{};
}

// A boot moment of 90 s is 1.5 minutes and one of 150 s is 2.5; both round to minute 2 and give
// "boot-19700101T0002Z".
std::string clock_boot_id(double booted_s) {
  // To the nearest minute, an exact half to the even one.
  const auto minute = static_cast<long long>(std::nearbyint(booted_s / 60.0));
  long long days = minute / 1440;
  long long in_day = minute % 1440;
  // The remainder of a negative number is negative, so a moment before 1970 borrows a day: minute
  // -1 becomes day -1, minute 1439, which is 23:59.
  if (in_day < 0) {
    in_day += 1440;
    --days;
  }
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char text[40];
  std::snprintf(text, sizeof text, "boot-%04d%02u%02uT%02lld%02lldZ", year, month, day, in_day / 60, in_day % 60);
  return text;
}

}  // namespace windows_detail

// ---- Where there is no Windows ------------------------------------------------------------------------------
#if !defined(_WIN32)

WindowsSystem WindowsSystem::native() {
  // Each function is set, since an empty one would throw std::bad_function_call, not the
  // halvane::OSError that callers handle.
  WindowsSystem system;
  // The return type is written out because a body that only throws would be deduced as void, which
  // does not fit this member.
  system.kernel32 = []() -> std::shared_ptr<const Kernel32> {
    throw halvane::OSError("kernel32 exists only on Windows");
  };
  system.last_error = [] { return std::uint32_t{0}; };
  system.read_registry = [](std::string_view, std::string_view) -> RegistryValue {
    throw halvane::OSError("the registry exists only on Windows");
  };
  system.lock_first_byte = [](int) { throw halvane::OSError("msvcrt exists only on Windows"); };
  // Null reads as a command that could not start, so the gateway comes out null and the network
  // link empty.
  system.run = [](const std::vector<std::string>&, halvane::time::Span) {
    return std::optional<WindowsCommandRun>();
  };
  system.system_directory = [] { return std::string("C:\\Windows\\system32"); };
  system.environment = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  system.wall_clock_s = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  system.monotonic_s = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  system.install_stop_signals = [](std::function<void()>) {
    throw halvane::OSError("SIGBREAK exists only on Windows");
  };
  system.make_state_folder = [](const std::filesystem::path&) -> StateFolder {
    throw halvane::OSError("access lists exist only on Windows");
  };
  system.system_facts = [] { return SystemFacts{}; };
  // WindowsPlatform::step_watch() turns this error into a warning and null.
  system.step_watch = []() -> std::unique_ptr<StepWatch> {
    throw halvane::OSError("waitable timers exist only on Windows");
  };
  return system;
}

#endif  // !_WIN32

}  // namespace halvane_agent::platform
