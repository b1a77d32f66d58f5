#include "halvane/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>

#include "halvane/async/async.h"
#include "halvane/error_types.h"
#include "halvane/fs/files.h"
#include "halvane/random.h"
#include "halvane/redact.h"
#include "halvane/text/ascii.h"
#include "halvane/text/hex.h"
#include "halvane/text/text.h"

namespace halvane::logging {

namespace {

// ---- Levels and methods ----------------------------------------------------------------------------------------

int method_level(std::string_view method) {
  if (method == "debug") return LEVEL_DEBUG;
  if (method == "info") return LEVEL_INFO;
  if (method == "warning" || method == "warn") return LEVEL_WARNING;
  if (method == "error" || method == "exception") return LEVEL_ERROR;
  if (method == "critical" || method == "fatal") return LEVEL_CRITICAL;
  return LEVEL_INFO;
}

std::string_view level_text_for_method(std::string_view method) {
  if (method == "warn") return "warning";
  if (method == "exception") return "error";
  if (method == "fatal") return "critical";
  return method;
}

// ---- Bound context and clock ----------------------------------------------------------------------------------

// The bound context belongs to the task that binds it (each server request and job runs as its own task), so
// two requests interleaved on the one loop thread never see each other's ids; outside tasks it is per thread.
void bind_key(std::string_view key, std::string_view value) {
  async::task_context()[std::string(key)] = std::string(value);
}

std::atomic<WallClock> wall_clock{nullptr};

std::chrono::system_clock::time_point now() {
  WallClock clock = wall_clock.load(std::memory_order_relaxed);
  return clock ? clock() : std::chrono::system_clock::now();
}

// ---- The shared steps ----------------------------------------------------------------------------------------

void merge_context(EventRecord& record) {
  const auto* context = async::bound_task_context();
  if (context == nullptr) return;
  for (const auto& [key, value] : *context) record.set_default(key, value);
}

void add_level(std::string_view method, EventRecord& record) { record.set("level", level_text_for_method(method)); }

void add_timestamp(EventRecord& record) { record.set("timestamp", timestamp_text(now())); }

void hand_over(const Logger& logger, std::string_view method, EventRecord& record) {
  int level = method_level(method);
  StandardLogger& standard = logger.standard();
  if (!standard.enabled_for(level)) return;
  LogRecord made;
  made.logger_name = standard.name();
  made.level = level;
  made.event = &record;
  made.where = record.where;
  standard.handle(made);
}

// ---- Writing --------------------------------------------------------------------------------------------------

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

// How long a full non-blocking stdout may hold one line up before the rest of it is dropped.
constexpr int FULL_PIPE_WAIT_MS = 2000;

// Where a source file sits in the tree, without the build machine's directories.
std::string_view short_file(const char* file) {
  std::string_view path(file ? file : "");
  std::size_t cut = std::string_view::npos;
  for (std::string_view root : {"/src/", "/tests/", "/bench/"}) {
    std::size_t found = path.rfind(root);
    if (found != std::string_view::npos && (cut == std::string_view::npos || found > cut)) cut = found;
  }
  if (cut != std::string_view::npos) return path.substr(cut + 1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string place(const std::source_location& where) {
  return std::string(short_file(where.file_name())) + ":" + std::to_string(where.line());
}

// The value with each text that is not UTF-8 decoded with replacement characters.
json::Json well_formed_value(const json::Json& value) {
  if (value.is_string()) return text::decode_replace(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : value) out.push_back(well_formed_value(item));
    return out;
  }
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [key, item] : value.items()) out[text::decode_replace(key)] = well_formed_value(item);
    return out;
  }
  return value;
}

std::string render(const EventRecord& record) {
  json::Json object = json::Json::object();
  for (const auto& field : record.fields()) object[field.key] = field.value;
  try {
    return json::dumps(object);
  } catch (const std::exception&) {
    // Text that is not UTF-8 (from a peer or the file system) or a value the writer refuses: write what can
    // be written rather than lose the line.
    try {
      return json::dumps(well_formed_value(object));
    } catch (const std::exception& error) {
      json::Json fallback = json::Json::object();
      fallback["event"] = "log.unwritable";
      fallback["error"] = text::decode_replace(error.what());
      for (std::string_view key : {"level", "timestamp"}) {
        if (const json::Json* value = record.find(key)) fallback[std::string(key)] = *value;
      }
      return json::dumps(fallback);
    }
  }
}

}  // namespace

// ---- Levels ---------------------------------------------------------------------------------------------------

int numeric_level(std::string_view name) {
  const std::string upper = text::ascii::upper(text::strip(name));
  static constexpr std::pair<std::string_view, int> table[] = {
      {"CRITICAL", LEVEL_CRITICAL}, {"FATAL", LEVEL_CRITICAL}, {"ERROR", LEVEL_ERROR}, {"WARNING", LEVEL_WARNING},
      {"WARN", LEVEL_WARNING},      {"INFO", LEVEL_INFO},      {"DEBUG", LEVEL_DEBUG}, {"NOTSET", LEVEL_NOTSET},
  };
  for (const auto& [known, number] : table) {
    if (upper == known) return number;
  }
  throw ValueError("unknown log level: " + repr_text(name));
}

std::string level_name(int level) {
  switch (level) {
    case LEVEL_CRITICAL:
      return "CRITICAL";
    case LEVEL_ERROR:
      return "ERROR";
    case LEVEL_WARNING:
      return "WARNING";
    case LEVEL_INFO:
      return "INFO";
    case LEVEL_DEBUG:
      return "DEBUG";
    case LEVEL_NOTSET:
      return "NOTSET";
    default:
      return "Level " + std::to_string(level);
  }
}

// ---- Event records --------------------------------------------------------------------------------------------

EventRecord::EventRecord(Fields fields) {
  fields_.reserve(fields.size() + 4);
  for (auto& field : fields) set(field.key, std::move(field.value));
}

const json::Json* EventRecord::find(std::string_view key) const noexcept {
  for (const auto& field : fields_) {
    if (field.key == key) return &field.value;
  }
  return nullptr;
}

void EventRecord::set(std::string_view key, json::Json value) {
  for (auto& field : fields_) {
    if (field.key == key) {
      field.value = std::move(value);
      return;
    }
  }
  fields_.push_back(Field{std::string(key), std::move(value)});
}

void EventRecord::set_default(std::string_view key, json::Json value) {
  if (!contains(key)) fields_.push_back(Field{std::string(key), std::move(value)});
}

bool EventRecord::erase(std::string_view key) {
  auto found = std::find_if(fields_.begin(), fields_.end(), [&](const Field& field) { return field.key == key; });
  if (found == fields_.end()) return false;
  fields_.erase(found);
  return true;
}

// ---- Standard loggers -----------------------------------------------------------------------------------------

// Every standard logger by name, the root apart. Loggers are never destroyed, so references stay valid.
struct Registry {
  std::mutex mutex;
  StandardLogger root{"", LEVEL_WARNING};
  std::map<std::string, std::unique_ptr<StandardLogger>, std::less<>> named;

  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  StandardLogger& get(std::string_view name) {
    if (name.empty()) return root;
    std::lock_guard lock(mutex);
    if (auto found = named.find(name); found != named.end()) return *found->second;
    auto made = std::unique_ptr<StandardLogger>(new StandardLogger(std::string(name)));
    StandardLogger& logger = *made;
    // The parent is the nearest dotted ancestor that exists; loggers below this one whose parent was an
    // ancestor of it now hang under it.
    StandardLogger* parent = &root;
    for (std::string_view ancestor = name; ancestor.rfind('.') != std::string_view::npos;) {
      ancestor = ancestor.substr(0, ancestor.rfind('.'));
      if (auto found = named.find(ancestor); found != named.end()) {
        parent = found->second.get();
        break;
      }
    }
    logger.parent_.store(parent);
    std::string prefix = std::string(name) + ".";
    for (auto it = named.lower_bound(prefix); it != named.end() && it->first.starts_with(prefix); ++it) {
      StandardLogger* child_parent = it->second->parent_.load();
      if (child_parent == nullptr || child_parent->name().size() < name.size()) it->second->parent_.store(&logger);
    }
    named.emplace(std::string(name), std::move(made));
    return logger;
  }
};

StandardLogger::StandardLogger(std::string name, int level)
    : name_(std::move(name)),
      level_(level),
      handlers_(std::make_shared<const std::vector<std::shared_ptr<Handler>>>()) {}

int StandardLogger::level() const noexcept { return level_.load(std::memory_order_relaxed); }
void StandardLogger::set_level(int level) noexcept { level_.store(level, std::memory_order_relaxed); }

int StandardLogger::effective_level() const noexcept {
  for (const StandardLogger* logger = this; logger != nullptr; logger = logger->parent_.load()) {
    int level = logger->level();
    if (level != LEVEL_NOTSET) return level;
  }
  return LEVEL_NOTSET;
}

bool StandardLogger::propagate() const noexcept { return propagate_.load(std::memory_order_relaxed); }
void StandardLogger::set_propagate(bool on) noexcept { propagate_.store(on, std::memory_order_relaxed); }

std::vector<std::shared_ptr<Handler>> StandardLogger::handlers() const {
  std::lock_guard lock(handlers_mutex_);
  return *handlers_;
}

void StandardLogger::set_handlers(std::vector<std::shared_ptr<Handler>> handlers) {
  auto replaced = std::make_shared<const std::vector<std::shared_ptr<Handler>>>(std::move(handlers));
  std::lock_guard lock(handlers_mutex_);
  handlers_ = std::move(replaced);
}

void StandardLogger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(handlers_mutex_);
  auto grown = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
  grown->push_back(std::move(handler));
  handlers_ = std::move(grown);
}

void StandardLogger::log(int level, std::string_view message, std::exception_ptr error, std::source_location where) {
  if (!enabled_for(level)) return;
  LogRecord made;
  made.logger_name = name_;
  made.level = level;
  made.message = message;
  made.exception = std::move(error);
  made.where = where;
  handle(made);
}

void StandardLogger::handle(const LogRecord& record) const {
  for (const StandardLogger* logger = this; logger != nullptr; logger = logger->parent_.load()) {
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers;
    {
      std::lock_guard lock(logger->handlers_mutex_);
      handlers = logger->handlers_;
    }
    for (const auto& handler : *handlers) handler->handle(record);
    if (!logger->propagate()) break;
  }
}

StandardLogger& standard_logger(std::string_view name) { return Registry::instance().get(name); }
StandardLogger& root_logger() { return Registry::instance().root; }

// ---- The call pipeline ----------------------------------------------------------------------------------------

namespace {

bool is_built_in(std::string_view name) {
  return name == MERGE_CONTEXT_STEP || name == ADD_LEVEL_STEP || name == ADD_TIMESTAMP_STEP || name == HAND_OVER_STEP;
}

std::shared_ptr<const Pipeline::Contents> make_contents(std::vector<Step> steps) {
  auto contents = std::make_shared<Pipeline::Contents>();
  contents->built_in_only =
      std::all_of(steps.begin(), steps.end(), [](const Step& step) { return is_built_in(step.name); });
  contents->steps = std::move(steps);
  return contents;
}

}  // namespace

std::vector<Step> configured_steps() {
  return {
      Step{std::string(MERGE_CONTEXT_STEP),
           [](const Logger&, std::string_view, EventRecord& record) { merge_context(record); }},
      Step{std::string(ADD_LEVEL_STEP),
           [](const Logger&, std::string_view method, EventRecord& record) { add_level(method, record); }},
      Step{std::string(ADD_TIMESTAMP_STEP),
           [](const Logger&, std::string_view, EventRecord& record) { add_timestamp(record); }},
      Step{std::string(HAND_OVER_STEP), hand_over},
  };
}

bool Pipeline::contains(std::string_view name) const {
  auto now = contents();
  return std::any_of(now->steps.begin(), now->steps.end(), [&](const Step& step) { return step.name == name; });
}

void Pipeline::insert(std::size_t position, Step step) {
  std::lock_guard lock(mutex_);
  std::vector<Step> steps = contents_->steps;
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(std::min(position, steps.size())), std::move(step));
  contents_ = make_contents(std::move(steps));
}

void Pipeline::replace(std::vector<Step> steps) {
  auto replaced = make_contents(std::move(steps));
  std::lock_guard lock(mutex_);
  contents_ = std::move(replaced);
}

std::vector<std::string> Pipeline::names() const {
  std::vector<std::string> names;
  for (const auto& step : contents()->steps) names.push_back(step.name);
  return names;
}

Pipeline::Pipeline() : contents_(make_contents(configured_steps())) {}

std::shared_ptr<const Pipeline::Contents> Pipeline::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

Pipeline& call_pipeline() {
  static Pipeline pipeline;
  return pipeline;
}

// ---- Program loggers ------------------------------------------------------------------------------------------

Logger get_logger(std::string_view name) { return Logger(standard_logger(name)); }

const std::string& Logger::name() const noexcept { return standard_->name(); }

void Logger::log(std::string_view method, std::string_view event, Fields fields, std::exception_ptr error,
                 std::source_location where) const {
  auto contents = call_pipeline().contents();
  // Nothing but our own steps runs, and they leave no trace below the level: skip the work.
  if (contents->built_in_only && !standard_->enabled_for(method_level(method))) return;
  EventRecord record(std::move(fields));
  record.set("event", event);
  record.exception = std::move(error);
  record.where = where;
  for (const auto& step : contents->steps) step.function(*this, method, record);
}

void Logger::debug(std::string_view event, Fields fields, std::source_location where) const {
  log("debug", event, std::move(fields), nullptr, where);
}
void Logger::info(std::string_view event, Fields fields, std::source_location where) const {
  log("info", event, std::move(fields), nullptr, where);
}
void Logger::warning(std::string_view event, Fields fields, std::source_location where) const {
  log("warning", event, std::move(fields), nullptr, where);
}
void Logger::error(std::string_view event, Fields fields, std::source_location where) const {
  log("error", event, std::move(fields), nullptr, where);
}
void Logger::exception(std::string_view event, Fields fields, std::exception_ptr error,
                       std::source_location where) const {
  log("exception", event, std::move(fields), std::move(error), where);
}

// ---- The line -------------------------------------------------------------------------------------------------

std::string exception_text(const std::exception_ptr& error, const std::source_location& logged_at) {
  auto join = [](std::string kind, std::string_view what, std::string_view at, const std::source_location& where) {
    std::string text = std::move(kind);
    if (!what.empty()) text += ": " + redact(what);
    text += " (";
    text += at;
    text += " at " + place(where) + ")";
    return text;
  };
  try {
    std::rethrow_exception(error);
  } catch (const Error& ours) {
    return join(std::string(ours.kind()), ours.what(), "raised", ours.where());
  } catch (const std::exception& other) {
    return join(kind_of(other), other.what(), "logged", logged_at);
  } catch (const async::Cancelled& cancelled) {
    return join("Cancelled", cancelled.what(), "logged", logged_at);
  } catch (...) {
    return join("unknown exception", "", "logged", logged_at);
  }
}

std::string format_line(const LogRecord& record) {
  if (record.event != nullptr && !record.event->exception) {
    std::string line = render(*record.event);  // nothing to add: no copy of the record needed
    line += '\n';
    return line;
  }
  EventRecord copy;
  if (record.event != nullptr) {
    copy = *record.event;
  } else {
    // A library's message: its own record, through the shared steps (never the call pipeline).
    copy.set("event", redact(record.message));
    copy.exception = record.exception;
    copy.where = record.where;
    const std::string method = text::ascii::lower(level_name(record.level));
    merge_context(copy);
    add_level(method, copy);
    add_timestamp(copy);
  }
  if (copy.exception) copy.set("exception", exception_text(copy.exception, copy.where));
  std::string line = render(copy);
  line += '\n';
  return line;
}

void StdoutHandler::handle(const LogRecord& record) {
  std::string line;
  try {
    line = format_line(record);
  } catch (const std::exception&) {
    return;  // a line that cannot be made is lost like one that cannot be written
  }
  write_stdout(line);
}

bool write_stdout(std::string_view bytes) noexcept {
  std::lock_guard lock(stdout_mutex());
  return halvane::fs::write_to_stdout(bytes, FULL_PIPE_WAIT_MS);
}

// ---- Configuration --------------------------------------------------------------------------------------------

void configure_logging(std::string_view level) {
  int number = numeric_level(level);
  call_pipeline().replace(configured_steps());

  StandardLogger& root = root_logger();
  std::vector<std::shared_ptr<Handler>> handlers;
  for (auto& handler : root.handlers()) {
    if (dynamic_cast<StdoutHandler*>(handler.get()) == nullptr) handlers.push_back(std::move(handler));
  }
  handlers.push_back(std::make_shared<StdoutHandler>());
  root.set_handlers(std::move(handlers));
  root.set_level(number);

  StandardLogger& access = standard_logger(ACCESS_LOGGER);
  access.set_handlers({});
  access.set_propagate(false);
  access.set_level(LEVEL_CRITICAL);
  for (std::string_view name : HTTP_CLIENT_LOGGERS) standard_logger(name).set_level(LEVEL_WARNING);
}

// ---- Bound context --------------------------------------------------------------------------------------------

void bind_request_id(std::string_view value) { bind_key("request_id", value); }
void bind_job_id(std::string_view value) { bind_key("job_id", value); }
void clear_context() { async::clear_task_context(); }
std::vector<std::pair<std::string, std::string>> bound_context() {
  const auto* context = async::bound_task_context();
  if (context == nullptr) return {};
  return {context->begin(), context->end()};
}

// ---- Time and ids ---------------------------------------------------------------------------------------------

void set_wall_clock(WallClock clock) noexcept { wall_clock.store(clock); }

std::string timestamp_text(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(moment).time_since_epoch().count();
  constexpr std::int64_t per_day = 86'400'000'000;
  std::int64_t days = micros / per_day;
  std::int64_t in_day = micros % per_day;
  if (in_day < 0) in_day += per_day, --days;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::int64_t seconds = in_day / 1'000'000;
  std::int64_t fraction = in_day % 1'000'000;
  char text[48];
  int length;
  if (fraction == 0) {
    length = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                           static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
                           static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                           static_cast<long long>(seconds % 60));
  } else {
    length = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ",
                           static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
                           static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                           static_cast<long long>(seconds % 60), static_cast<long long>(fraction));
  }
  return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

std::string new_request_id() {
  unsigned char bytes[6];
  random_bytes(bytes);
  return "req_" + text::hex::encode(bytes);
}

}  // namespace halvane::logging
