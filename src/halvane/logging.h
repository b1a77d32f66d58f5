// One log stream of one shape for the whole program: every event is one JSON object on a line of standard
// output, with the call's fields in order, the event name, the context bound to the current task, the level
// and a UTC timestamp. Program code logs through Logger (get_logger); libraries' own messages enter through the
// named standard loggers and end in the same line form. The module also owns the locked standard-output writer
// that result lines share, and the server's request ids.
//
// Calling a logger (ModuleLogger below is how a file names its module's):
//   using log = halvane::logging::ModuleLogger<"halvane_agent.client">;
//   log().info("agent.enrolled");
//   log().warning("agent.revoked", {{"next", "claim"}, {"retry_in_s", 5}});
//   try { ... } catch (const std::exception&) { log().exception("agent.beat_failed", {{"code", code}}); }
// Field values are JSON values (an ErrorCode becomes its name). A text that may carry a secret goes through
// redact() (halvane/redact.h) before it becomes a field; the `exception` text is redacted here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/json/json.h"
#include "halvane/text/text.h"

namespace halvane::logging {

// ---- Levels -----------------------------------------------------------------------------------------------
inline constexpr int LEVEL_CRITICAL = 50;
inline constexpr int LEVEL_ERROR = 40;
inline constexpr int LEVEL_WARNING = 30;
inline constexpr int LEVEL_INFO = 20;
inline constexpr int LEVEL_DEBUG = 10;
inline constexpr int LEVEL_NOTSET = 0;

// A level name (surrounding white space and letter case ignored; WARN and FATAL included) to its number.
// Throws ValueError "unknown log level: " + repr_text(name) for any other text, a number written out included.
int numeric_level(std::string_view name);
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET", or "Level <n>" for any other number.
std::string level_name(int level);
// A text as a Python literal shows it: the text's repr (halvane/text/text.h).
inline std::string repr_text(std::string_view text) { return text::repr(text); }

// ---- Event records ------------------------------------------------------------------------------------------
struct Field {
  std::string key;
  json::Json value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

// The fields of one event in the order they entered it. Setting a key that is already there replaces its
// value and keeps its place.
class EventRecord {
 public:
  EventRecord() = default;
  explicit EventRecord(Fields fields);  // a repeated key keeps its first place and its last value

  const Fields& fields() const noexcept { return fields_; }
  const json::Json* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  void set(std::string_view key, json::Json value);
  void set_default(std::string_view key, json::Json value);  // only when the key is not there yet
  bool erase(std::string_view key);

  // The marker of an exception being handled (null: none), and where the log call was made.
  std::exception_ptr exception;
  std::source_location where;

 private:
  Fields fields_;
};

// ---- Program loggers ------------------------------------------------------------------------------------------
class StandardLogger;

// A program logger, bound to the standard logger of the same name. Cheap to copy; take it once per module.
// Each method runs the live call pipeline with the method's name and a record holding the fields, then
// `event`; whether a line is written is decided by the standard logger's effective level at the end.
class Logger {
 public:
  const std::string& name() const noexcept;
  StandardLogger& standard() const noexcept { return *standard_; }

  void debug(std::string_view event, Fields fields = {},
             std::source_location where = std::source_location::current()) const;
  void info(std::string_view event, Fields fields = {},
            std::source_location where = std::source_location::current()) const;
  void warning(std::string_view event, Fields fields = {},
               std::source_location where = std::source_location::current()) const;
  void error(std::string_view event, Fields fields = {},
             std::source_location where = std::source_location::current()) const;
  // Logs like error(), marked with the exception being handled (or the one given, for a caller that had to
  // leave its catch block first); the line then ends with `exception`. Without one, no `exception` is written.
  void exception(std::string_view event, Fields fields = {}, std::exception_ptr error = std::current_exception(),
                 std::source_location where = std::source_location::current()) const;
  // Any method name: "debug", "info", "warning"/"warn", "error", "exception", "critical"/"fatal".
  void log(std::string_view method, std::string_view event, Fields fields, std::exception_ptr error = nullptr,
           std::source_location where = std::source_location::current()) const;

 private:
  friend Logger get_logger(std::string_view name);
  explicit Logger(StandardLogger& standard) : standard_(&standard) {}
  StandardLogger* standard_;
};

// The program logger called `name` (a module's dotted name, e.g. "halvane_agent.client").
Logger get_logger(std::string_view name);

// A module's dotted name as a template argument (a string literal).
template <std::size_t N>
struct ModuleName {
  consteval ModuleName(const char (&name)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

// How a file names its module's logger, once, and then calls it `log()`:
//   namespace { using log = halvane::logging::ModuleLogger<"halvane_agent.client">; }
//   log().info("agent.enrolled");
// It is a type rather than a function because an alias may be declared again, identically, in one translation
// unit: the files of one module that a unity build compiles together each say the same line without clashing,
// where two file-local functions would. log() is a Logger bound to the module's standard logger, which is looked
// up at the first call (never during static initialisation) and kept.
template <ModuleName Name>
class ModuleLogger : public Logger {
 public:
  ModuleLogger() : Logger(bound()) {}

 private:
  static const Logger& bound() {
    static const Logger logger = get_logger(Name.view());
    return logger;
  }
};

// ---- The call pipeline ----------------------------------------------------------------------------------------
// A step sees every call of every program logger, at every level, before the level decides whether a line is
// written; it may change the record in place.
using StepFunction = std::function<void(const Logger& logger, std::string_view method, EventRecord& record)>;
struct Step {
  std::string name;  // identifies the step for contains()
  StepFunction function;
};

// The one list of steps that every program logger runs, live: a change reaches every logger at its next call.
// configure_logging() fills it with the shared steps and the hand-over; a caller may put its own step at the
// head (insert(0, ...)). Safe to change while other threads log: a call runs the contents it found at its start.
class Pipeline {
 public:
  Pipeline();
  bool contains(std::string_view name) const;
  void insert(std::size_t position, Step step);  // a position past the end appends
  void replace(std::vector<Step> steps);
  std::vector<std::string> names() const;

  struct Contents {
    std::vector<Step> steps;
    bool built_in_only = true;  // nothing but this module's own steps, which have no effect below the level
  };
  std::shared_ptr<const Contents> contents() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Contents> contents_;
};
Pipeline& call_pipeline();

// The steps configure_logging() puts in the pipeline, in this order, and their names.
inline constexpr std::string_view MERGE_CONTEXT_STEP = "merge_context";
inline constexpr std::string_view ADD_LEVEL_STEP = "add_level";
inline constexpr std::string_view ADD_TIMESTAMP_STEP = "add_timestamp";
inline constexpr std::string_view HAND_OVER_STEP = "hand_over";
std::vector<Step> configured_steps();

// ---- Standard loggers, handlers, the line ------------------------------------------------------------------------
// One record as handlers receive it: either an event finished by the call pipeline, or a library's message.
struct LogRecord {
  std::string_view logger_name;
  int level = 0;
  const EventRecord* event = nullptr;  // set for program calls
  std::string_view message;            // a library's message, when event is null
  std::exception_ptr exception;        // a library record's exception, when it carries one
  std::source_location where;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void handle(const LogRecord& record) = 0;
};

// Formats each record as a line and writes it with write_stdout() to whatever file descriptor 1 is at that
// moment. A line that cannot be written is lost; logging never fails for it.
class StdoutHandler final : public Handler {
 public:
  void handle(const LogRecord& record) override;
};

// The named loggers of a dotted tree under one root. A logger's level 0 means "take the nearest ancestor's".
// A record is made when its level reaches the effective level; it goes to the handlers of the logger and each
// ancestor up to the root, stopping after the first whose propagate flag is off. Loggers live for the process.
class StandardLogger {
 public:
  StandardLogger(const StandardLogger&) = delete;
  StandardLogger& operator=(const StandardLogger&) = delete;

  const std::string& name() const noexcept { return name_; }
  int level() const noexcept;
  void set_level(int level) noexcept;
  int effective_level() const noexcept;
  bool enabled_for(int level) const noexcept { return level >= effective_level(); }
  bool propagate() const noexcept;
  void set_propagate(bool on) noexcept;
  std::vector<std::shared_ptr<Handler>> handlers() const;
  void set_handlers(std::vector<std::shared_ptr<Handler>> handlers);
  void add_handler(std::shared_ptr<Handler> handler);

  // A library's message (its arguments already merged into it), written when `level` passes.
  void log(int level, std::string_view message, std::exception_ptr error = nullptr,
           std::source_location where = std::source_location::current());
  void debug(std::string_view message) { log(LEVEL_DEBUG, message); }
  void info(std::string_view message) { log(LEVEL_INFO, message); }
  void warning(std::string_view message) { log(LEVEL_WARNING, message); }
  void error(std::string_view message) { log(LEVEL_ERROR, message); }
  void critical(std::string_view message) { log(LEVEL_CRITICAL, message); }

  // Offers a made record to the handlers, as above.
  void handle(const LogRecord& record) const;

 private:
  friend struct Registry;
  explicit StandardLogger(std::string name, int level = LEVEL_NOTSET);

  std::string name_;
  std::atomic<int> level_;
  std::atomic<bool> propagate_{true};
  std::atomic<StandardLogger*> parent_{nullptr};
  mutable std::mutex handlers_mutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_;
};

// The standard logger called `name`; "" is the root.
StandardLogger& standard_logger(std::string_view name);
StandardLogger& root_logger();

// The loggers that configure_logging() treats specially: the web server's per-request access log (silenced:
// the request middleware writes that line itself, with the request id) and the HTTP client library's two
// loggers (at WARNING: their debug and info records are noise in the hub's stream).
inline constexpr std::string_view ACCESS_LOGGER = "http.server.access";
inline constexpr std::array<std::string_view, 2> HTTP_CLIENT_LOGGERS = {"http.client", "http.client.connection"};

// The line of one record, line break included: a program event's record as the pipeline finished it, or for a
// library's message a new record of `event` (redacted), the bound context, `level` and `timestamp`; then
// `exception` when the record carries one; in JSON with Python's default separators and ASCII escapes.
std::string format_line(const LogRecord& record);

// "<kind>: <redacted what()> (raised at <file>:<line>)" for our own errors, which know where they were made;
// "<demangled type>: <redacted what()> (logged at <file>:<line>)" for any other, with the log call's place.
std::string exception_text(const std::exception_ptr& error, const std::source_location& logged_at);

// ---- Configuration --------------------------------------------------------------------------------------------
// Called once at start-up with the configured level name (again is allowed): fails with ValueError before
// changing anything for an unknown name; otherwise refills the call pipeline, gives the root exactly one
// StdoutHandler behind any other handlers it has, sets the root's level and the special loggers above.
// Before it runs, the pipeline already holds its steps, the root is at WARNING and has no handler (nothing is
// written).
void configure_logging(std::string_view level);

// ---- Bound context --------------------------------------------------------------------------------------------
// Keys bound here are added to every line logged from the same task until clear_context(). The context belongs
// to the current task (a task starts with a copy of its spawner's); outside any task, to the current thread.
void bind_request_id(std::string_view value);
void bind_job_id(std::string_view value);
void clear_context();
std::vector<std::pair<std::string, std::string>> bound_context();

// ---- Output, time, ids ----------------------------------------------------------------------------------------
// Writes `bytes` to file descriptor 1 as looked up now, under the one standard-output lock that log lines use,
// so result lines and log lines never interleave. Retries interrupted and partial writes; waits a bounded time
// on a full non-blocking pipe. A closed or broken stdout loses the bytes and returns false; never throws.
bool write_stdout(std::string_view bytes) noexcept;

// The wall clock of timestamps; tests swap in a fixed one (nullptr restores the system clock).
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock) noexcept;
// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC, without ".ffffff" when the microseconds are zero.
std::string timestamp_text(std::chrono::system_clock::time_point moment);

// "req_" and 12 lower-case hexadecimal digits from the system's strong random source.
std::string new_request_id();

}  // namespace halvane::logging
