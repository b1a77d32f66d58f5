#include "support/log_capture.h"

#include <mutex>

#include "halvane/logging.h"

namespace halvane::test {

struct LogCapture::Sink : logging::Handler {
  mutable std::mutex mutex;
  std::vector<std::string> lines;

  void handle(const logging::LogRecord& record) override {
    std::string line = logging::format_line(record);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

struct LogCapture::Saved {
  std::vector<std::shared_ptr<logging::Handler>> handlers;
  int level;
};

LogCapture::LogCapture(std::string_view level) : sink_(std::make_shared<Sink>()) {
  auto& root = logging::root_logger();
  saved_ = std::make_unique<Saved>(Saved{root.handlers(), root.level()});
  logging::configure_logging(level);
  root.set_handlers({sink_});
}

LogCapture::~LogCapture() {
  auto& root = logging::root_logger();
  root.set_handlers(saved_->handlers);
  root.set_level(saved_->level);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

std::vector<nlohmann::ordered_json> LogCapture::records() const {
  std::vector<nlohmann::ordered_json> parsed;
  for (const auto& line : lines()) parsed.push_back(nlohmann::ordered_json::parse(line));
  return parsed;
}

std::vector<nlohmann::ordered_json> LogCapture::events(std::string_view event) const {
  std::vector<nlohmann::ordered_json> found;
  for (auto& record : records()) {
    if (record.value("event", "") == event) found.push_back(std::move(record));
  }
  return found;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

}  // namespace halvane::test
