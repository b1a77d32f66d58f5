// A small command-line parser for our programs, whose texts (program name, description, help, version) are
// fixed by us and whose behaviour users know from the usual Unix tools: "-h"/"--help" at every level, an
// optional "--version", one-word flags, options with one value, mutually exclusive options, and sub-commands.
// Parsing never prints or exits: it answers either the parsed arguments or what to print and the exit status
// (0 with help or the version on standard output, 2 with the usage and an error line on standard error).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvane::argparse {

// What a parse that ends the program leaves to print, and its exit status.
struct Exit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
  bool operator==(const Exit&) const = default;
};

// The arguments of a successful parse. Options are keyed by their destination: the long name without its
// leading dashes, with "-" turned into "_" ("--code-stdin" -> "code_stdin").
struct Args {
  std::string command;  // the chosen sub-command; empty for a parser without sub-commands
  std::set<std::string> flags;
  std::map<std::string, std::string> values;

  bool flag(std::string_view dest) const;
  std::optional<std::string> value(std::string_view dest) const;
  bool operator==(const Args&) const = default;
};

using Outcome = std::variant<Args, Exit>;

class Parser {
 public:
  explicit Parser(std::string prog, std::string description = {});
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  ~Parser();

  // A flag: present or not ("--purge").
  void add_flag(std::string name, std::string help);
  // An option taking one value, given as "--write PATH" or "--write=PATH".
  void add_option(std::string name, std::string metavar, std::string help);
  // "--version": prints `text` and a line feed on standard output, exit status 0.
  void add_version(std::string text);
  // At most one of the named options (already added) may be given; with `required`, exactly one.
  void add_exclusive_group(std::vector<std::string> names, bool required);
  // A sub-command. Once one is added, a sub-command is required; it is reported as the argument "command".
  // The returned parser (program name "<prog> <name>") takes the sub-command's own options.
  Parser& add_command(std::string name, std::string help);

  std::string usage() const;  // "usage: ..." and a line feed
  std::string help() const;
  Outcome parse(const std::vector<std::string>& args) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::argparse
