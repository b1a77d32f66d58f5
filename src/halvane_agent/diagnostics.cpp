/*
 * Feeds a bounded ring of recent warnings and errors from the logging pipeline. install() places a
 * step at the pipeline's front; step() picks out the warning and error calls and hands their two
 * fields to record(), which reduces them to checked words and appends them. record() and entries()
 * share one mutex, so a copy is taken between appends.
 */
#include "halvane_agent/diagnostics.h"

#include <array>
#include <cstdio>

#include "halvane/text/ascii.h"

namespace halvane_agent::diagnostics {

namespace {

using halvane::json::Json;
namespace ascii = halvane::text::ascii;

// The log methods whose events count as warnings or errors.
constexpr std::array<std::string_view, 6> ERROR_LEVELS = {"warning", "warn", "error", "exception", "critical", "fatal"};

bool event_name(std::string_view text) {
  // The size is checked in bytes, so "speaker.lost_2" passes, while "Speaker lost" fails below on
  // its capital and its space.
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (!(ascii::is_lower(c) || ascii::is_digit(c) || c == '_' || c == '.')) return false;
  }
  return true;
}

bool service_code(std::string_view text) {
  // The first character must be a letter and one more must follow: "E1" passes, "E" and "1E" do
  // not.
  if (text.size() < 2 || text.size() > 64 || !ascii::is_upper(text[0])) return false;
  for (const char c : text.substr(1)) {
    if (!(ascii::is_upper(c) || ascii::is_digit(c) || c == '_')) return false;
  }
  return true;
}

}  // namespace

RecentErrors RECENT_ERRORS;

Json ErrorEntry::to_json() const {
  Json entry = Json::object();
  entry["event"] = event;
  entry["code"] = code ? Json(*code) : Json(nullptr);
  return entry;
}

// A ring of 0 becomes 1, since record() would otherwise call pop_front() on an empty deque.
RecentErrors::RecentErrors(std::size_t keep) : keep_(keep == 0 ? 1 : keep) {}

void RecentErrors::record(const Json& event, const Json& code) {
  ErrorEntry entry;
  entry.event = event.is_string() && event_name(event.get_ref<const std::string&>()) ? event.get<std::string>()
                                                                                     : std::string("other");
  // An ErrorCode field reaches the record as its name already, so text is the only form a code takes here.
  if (code.is_string() && service_code(code.get_ref<const std::string&>())) entry.code = code.get<std::string>();
  std::lock_guard lock(mutex_);
  if (ring_.size() >= keep_) ring_.pop_front();
  ring_.push_back(std::move(entry));
}

std::vector<ErrorEntry> RecentErrors::entries() const {
  std::lock_guard lock(mutex_);
  return {ring_.begin(), ring_.end()};
}

void RecentErrors::step(std::string_view method, const halvane::logging::EventRecord& record) {
  bool counts = false;
  for (const auto level : ERROR_LEVELS) counts = counts || level == method;
  if (!counts) return;
  const Json* event = record.find("event");
  const Json* code = record.find("code");
  // `this->` is needed because the parameter `record` hides the method. An absent field goes on as
  // null, giving "other" or no code.
  this->record(event ? *event : Json(nullptr), code ? *code : Json(nullptr));
}

std::string RecentErrors::step_name() const {
  if (this == &RECENT_ERRORS) return "recent_errors";
  // The address keeps the names of live rings apart, so install() can add several to one pipeline.
  char name[48];
  std::snprintf(name, sizeof name, "recent_errors@%p", static_cast<const void*>(this));
  return name;
}

void RecentErrors::install() {
  auto& pipeline = halvane::logging::call_pipeline();
  const std::string name = step_name();
  if (pipeline.contains(name)) return;
  // The step holds a bare `this`, so the ring must outlive its place in the pipeline.
  pipeline.insert(
      0, halvane::logging::Step{name, [this](const halvane::logging::Logger&, std::string_view method,
                                             halvane::logging::EventRecord& record) { step(method, record); }});
}

}  // namespace halvane_agent::diagnostics
