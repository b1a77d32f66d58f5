// Table helpers for the settings readers' tests: a reader run over an environment, its answer shown as text and
// the problems it appended compared whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvane/config/readers.h"

namespace halvane::config {
inline void PrintTo(const ConfigProblem& p, std::ostream* out) {
  *out << "{" << p.name << " | " << p.problem << " | " << p.status << " | " << p.fix << "}";
}
}  // namespace halvane::config

namespace config_test {

using halvane::config::ConfigProblem;
using halvane::config::Environment;
using halvane::config::readers::Problems;

inline ConfigProblem invalid(std::string name, std::string problem, std::string fix) {
  return {std::move(name), std::move(problem), "invalid", std::move(fix)};
}
inline ConfigProblem missing(std::string name, std::string problem, std::string fix) {
  return {std::move(name), std::move(problem), "missing", std::move(fix)};
}

inline std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }
inline std::string shown(const std::string& value) { return value; }
inline std::string shown(bool value) { return value ? "true" : "false"; }
inline std::string shown(std::int64_t value) { return std::to_string(value); }
inline std::string shown(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return "[" + out + "]";
}

// One variable's value (none: unset), the answer expected and the problem text expected (none: no problem).
struct Single {
  std::optional<std::string> value;
  std::string answer;
  std::optional<std::string> problem;
};

// Runs `read` for each case with `name` set to the case's value; every problem is "invalid" with `fix`.
template <class Read>
void check_single(const char* name, const std::string& fix, const std::vector<Single>& cases, Read read) {
  for (const auto& c : cases) {
    Environment environ;
    if (c.value) environ[name] = *c.value;
    Problems problems;
    std::string answer = shown(read(environ, problems));
    std::string label = c.value ? "value '" + *c.value + "'" : std::string("unset");
    EXPECT_EQ(answer, c.answer) << name << " " << label;
    std::vector<ConfigProblem> expected;
    if (c.problem) expected.push_back(invalid(name, *c.problem, fix));
    EXPECT_EQ(problems, expected) << name << " " << label;
  }
}

// A whole environment, the answer expected and every problem expected, in order.
struct Group {
  Environment environ;
  std::string answer;
  std::vector<ConfigProblem> problems;
};

template <class Read>
void check_group(const std::vector<Group>& cases, Read read) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Problems problems;
    std::string answer = shown(read(cases[i].environ, problems));
    EXPECT_EQ(answer, cases[i].answer) << "case " << i;
    EXPECT_EQ(problems, cases[i].problems) << "case " << i;
  }
}

// Runs openssl with `arguments`, its output discarded; a failure ends the test (the exception fails it).
inline void openssl(const std::string& arguments) {
  std::string command = "openssl " + arguments + " >/dev/null 2>&1 </dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace config_test
