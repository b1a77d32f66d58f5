// Captures the log lines a test causes instead of writing them to standard output: while a LogCapture lives,
// logging is configured at the given level and the root's only handler is the capture, which keeps each line
// exactly as it would have been written. The root's handlers and level are restored afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without its final line break.
  std::vector<std::string> lines() const;
  // The same lines read back as JSON objects, members in their order.
  std::vector<nlohmann::ordered_json> records() const;
  // The records whose "event" is `event`.
  std::vector<nlohmann::ordered_json> events(std::string_view event) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace halvane::test
