// What a support report says about the hub. Here, for now, the ring of recent errors: the last warnings and
// errors the hub logged, each kept by its event name and service code alone, so that a report shows what went
// wrong without the words of the log lines, which may carry an address or a name.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/json/json.h"
#include "halvane/logging.h"

namespace halvane_agent::diagnostics {

// How many entries the ring holds.
inline constexpr std::size_t ERRORS_KEPT = 20;

// One recorded warning or error.
struct ErrorEntry {
  std::string event;                // a well-formed event name, or "other"
  std::optional<std::string> code;  // a well-formed service code, or none
  // {"event": ..., "code": ... or null}, in that order.
  halvane::json::Json to_json() const;
  friend bool operator==(const ErrorEntry&, const ErrorEntry&) = default;
};

// The last `keep` warnings and errors, oldest first. Safe to record into from any thread.
class RecentErrors {
 public:
  explicit RecentErrors(std::size_t keep = ERRORS_KEPT);
  RecentErrors(const RecentErrors&) = delete;
  RecentErrors& operator=(const RecentErrors&) = delete;

  // Keeps one entry: `event` when it is text of 1 to 64 characters from [a-z0-9_.], else "other"; `code` when it
  // is text of an upper-case letter and 1 to 63 more from [A-Z0-9_], else none. The oldest goes first when full.
  void record(const halvane::json::Json& event, const halvane::json::Json& code = nullptr);
  // A copy of the ring, oldest first.
  std::vector<ErrorEntry> entries() const;

  // The ring as a step of the logging pipeline: events of the warning and error methods are recorded by their
  // `event` and `code` fields; the record itself is never changed.
  void step(std::string_view method, const halvane::logging::EventRecord& record);
  // Puts this ring first in the live logging pipeline, so that every program logger feeds it from now on; a
  // second call changes nothing. Logging configured again afterwards removes it.
  void install();

 private:
  std::string step_name() const;

  std::size_t keep_;
  mutable std::mutex mutex_;
  std::deque<ErrorEntry> ring_;
};

// The one ring of the program; serve() installs it as the first thing of a run.
extern RecentErrors RECENT_ERRORS;

}  // namespace halvane_agent::diagnostics
