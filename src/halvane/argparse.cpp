#include "halvane/argparse.h"

#include <algorithm>
#include <utility>

#include "halvane/text/text.h"

namespace halvane::argparse {

namespace {

// Help is laid out for an 80-column terminal, with the help texts starting at most at column 24.
constexpr std::size_t kWidth = 78;
constexpr std::size_t kMaxHelpPosition = 24;

enum class Kind { help, version, flag, value };

struct Option {
  std::vector<std::string> names;
  std::string dest;
  Kind kind;
  std::string metavar;
  std::string help;
  int group = -1;
};

struct Group {
  std::vector<std::size_t> members;
  bool required = false;
};

struct Command {
  std::string name;
  std::string help;
  std::unique_ptr<Parser> parser;
};

std::string dest_of(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::string dest(name);
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

// Columns taken by a UTF-8 text: one per code point.
std::size_t columns(std::string_view text) { return text::count_characters(text); }

std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t blank = text.find(' ', start);
    const std::string_view word = text.substr(start, blank == std::string_view::npos ? blank : blank - start);
    start = blank == std::string_view::npos ? text.size() : blank + 1;
    if (word.empty()) continue;
    if (!line.empty() && columns(line) + 1 + columns(word) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

struct Entry {
  std::size_t indent;
  std::string invocation;
  std::string help;
};

std::string format_entries(const std::vector<Entry>& entries, std::size_t help_position) {
  std::string out;
  const std::size_t help_width = std::max<std::size_t>(kWidth > help_position ? kWidth - help_position : 0, 11);
  for (const auto& entry : entries) {
    const std::string lead(entry.indent, ' ');
    const std::vector<std::string> lines = wrap(entry.help, help_width);
    if (lines.empty()) {
      out += lead + entry.invocation + "\n";
      continue;
    }
    const std::size_t width = help_position - entry.indent - 2;
    if (columns(entry.invocation) <= width) {
      out += lead + entry.invocation + std::string(width - columns(entry.invocation), ' ') + "  " + lines[0] + "\n";
    } else {
      out += lead + entry.invocation + "\n" + std::string(help_position, ' ') + lines[0] + "\n";
    }
    for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
  }
  return out;
}

}  // namespace

bool Args::flag(std::string_view dest) const { return flags.count(std::string(dest)) != 0; }

std::optional<std::string> Args::value(std::string_view dest) const {
  const auto found = values.find(std::string(dest));
  if (found == values.end()) return std::nullopt;
  return found->second;
}

struct Parser::Impl {
  std::string prog;
  std::string description;
  std::string version_text;
  std::vector<Option> options;
  std::vector<Group> groups;
  std::vector<Command> commands;

  const Option* find(std::string_view name) const {
    for (const auto& option : options) {
      if (std::find(option.names.begin(), option.names.end(), name) != option.names.end()) return &option;
    }
    return nullptr;
  }

  std::string invocation(const Option& option) const {
    if (option.kind == Kind::value) return option.names.front() + " " + option.metavar;
    return joined(option.names, ", ");
  }

  std::string choices() const {
    std::vector<std::string> names;
    for (const auto& command : commands) names.push_back(command.name);
    return "{" + joined(names, ",") + "}";
  }

  std::string usage() const {
    std::vector<std::string> parts;
    std::vector<bool> group_done(groups.size(), false);
    for (const auto& option : options) {
      std::string short_form = option.names.front();
      if (option.kind == Kind::value) short_form += " " + option.metavar;
      if (option.group < 0) {
        parts.push_back("[" + short_form + "]");
        continue;
      }
      const auto group = static_cast<std::size_t>(option.group);
      if (group_done[group]) continue;
      group_done[group] = true;
      std::vector<std::string> members;
      for (std::size_t member : groups[group].members) {
        const Option& other = options[member];
        members.push_back(other.kind == Kind::value ? other.names.front() + " " + other.metavar : other.names.front());
      }
      const std::string inner = joined(members, " | ");
      parts.push_back(groups[group].required ? "(" + inner + ")" : "[" + inner + "]");
    }
    if (!commands.empty()) parts.push_back(choices() + " ...");
    return "usage: " + prog + (parts.empty() ? "" : " " + joined(parts, " ")) + "\n";
  }

  std::string help() const {
    std::vector<Entry> positionals;
    std::vector<Entry> optionals;
    std::size_t longest = 0;
    if (!commands.empty()) {
      positionals.push_back({2, choices(), ""});
      longest = std::max(longest, 2 + columns(choices()));
      for (const auto& command : commands) {
        positionals.push_back({4, command.name, command.help});
        longest = std::max(longest, 4 + columns(command.name));
      }
    }
    for (const auto& option : options) {
      optionals.push_back({2, invocation(option), option.help});
      longest = std::max(longest, 2 + columns(invocation(option)));
    }
    const std::size_t help_position = std::min(longest + 2, kMaxHelpPosition);

    std::string out = usage();
    if (!description.empty()) out += "\n" + joined(wrap(description, kWidth), "\n") + "\n";
    if (!positionals.empty()) out += "\npositional arguments:\n" + format_entries(positionals, help_position);
    out += "\noptions:\n" + format_entries(optionals, help_position);
    return out;
  }

  Exit error(const std::string& message) const { return {2, "", usage() + prog + ": error: " + message + "\n"}; }

  // Parses args[start...] into `into`; answers an Exit when the program is to end here.
  std::optional<Exit> parse(const std::vector<std::string>& args, std::size_t start, Args& into) const {
    std::vector<std::string> extras;
    std::vector<const Option*> given;
    bool options_ended = false;
    for (std::size_t i = start; i < args.size(); ++i) {
      const std::string& arg = args[i];
      const bool positional = options_ended || arg.size() < 2 || arg.front() != '-';
      if (!positional && arg == "--") {
        options_ended = true;
        continue;
      }
      if (positional && !commands.empty() && into.command.empty()) {
        if (auto ended = enter_command(args, i, into)) return ended;
        break;
      }
      const auto [name, attached] = split_attached(arg);
      const Option* option = positional ? nullptr : find(name);
      if (option == nullptr) {
        extras.push_back(arg);
        continue;
      }
      if (auto ended = take(*option, attached, args, i, into, given)) return ended;
    }
    return what_is_missing(into, given, extras);
  }

  // The command named by args[at], whose own parser takes the rest.
  std::optional<Exit> enter_command(const std::vector<std::string>& args, std::size_t at, Args& into) const {
    const std::string& arg = args[at];
    const auto chosen =
        std::find_if(commands.begin(), commands.end(), [&](const Command& command) { return command.name == arg; });
    if (chosen == commands.end()) {
      std::vector<std::string> names;
      for (const auto& command : commands) names.push_back(in_quotes(command.name));
      return error("argument command: invalid choice: " + in_quotes(arg) + " (choose from " + joined(names, ", ") +
                   ")");
    }
    into.command = arg;
    return chosen->parser->impl_->parse(args, at + 1, into);
  }

  // An option's name and the value given after its "=" (long options alone), if any.
  static std::pair<std::string, std::optional<std::string>> split_attached(const std::string& arg) {
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      return {arg.substr(0, equals), arg.substr(equals + 1)};
    }
    return {arg, std::nullopt};
  }

  // Takes one option found at args[at] (and its value, the next argument when none was attached).
  std::optional<Exit> take(const Option& option, std::optional<std::string> attached,
                           const std::vector<std::string>& args, std::size_t& at, Args& into,
                           std::vector<const Option*>& given) const {
    if (option.group >= 0) {
      for (const Option* other : given) {
        if (other != &option && other->group == option.group) {
          return error("argument " + option.names.back() + ": not allowed with argument " + other->names.back());
        }
      }
    }
    given.push_back(&option);
    switch (option.kind) {
      case Kind::help:
        return Exit{0, help(), ""};
      case Kind::version:
        return Exit{0, version_text + "\n", ""};
      case Kind::flag:
        if (attached) {
          return error("argument " + option.names.back() + ": ignored explicit argument " + in_quotes(*attached));
        }
        into.flags.insert(option.dest);
        break;
      case Kind::value:
        if (!attached) {
          if (at + 1 >= args.size() || (args[at + 1].size() > 1 && args[at + 1].front() == '-')) {
            return error("argument " + option.names.back() + ": expected one argument");
          }
          attached = args[++at];
        }
        into.values[option.dest] = *attached;
        break;
    }
    return std::nullopt;
  }

  // What every parse needs at its end: the command, one of each required group, and no argument left over.
  std::optional<Exit> what_is_missing(const Args& into, const std::vector<const Option*>& given,
                                      const std::vector<std::string>& extras) const {
    if (!commands.empty() && into.command.empty()) return error("the following arguments are required: command");
    for (const auto& group : groups) {
      if (!group.required) continue;
      const bool any = std::any_of(given.begin(), given.end(), [&](const Option* option) {
        return std::find(group.members.begin(), group.members.end(),
                         static_cast<std::size_t>(option - options.data())) != group.members.end();
      });
      if (!any) {
        std::vector<std::string> names;
        for (std::size_t member : group.members) names.push_back(options[member].names.back());
        return error("one of the arguments " + joined(names, " ") + " is required");
      }
    }
    if (!extras.empty()) return error("unrecognized arguments: " + joined(extras, " "));
    return std::nullopt;
  }
};

Parser::Parser(std::string prog, std::string description) : impl_(std::make_unique<Impl>()) {
  impl_->prog = std::move(prog);
  impl_->description = std::move(description);
  impl_->options.push_back({{"-h", "--help"}, "help", Kind::help, "", "show this help message and exit"});
}

Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;
Parser::~Parser() = default;

void Parser::add_flag(std::string name, std::string help) {
  impl_->options.push_back({{name}, dest_of(name), Kind::flag, "", std::move(help)});
}

void Parser::add_option(std::string name, std::string metavar, std::string help) {
  impl_->options.push_back({{name}, dest_of(name), Kind::value, std::move(metavar), std::move(help)});
}

void Parser::add_version(std::string text) {
  impl_->version_text = std::move(text);
  impl_->options.push_back({{"--version"}, "version", Kind::version, "", "show program's version number and exit"});
}

void Parser::add_exclusive_group(std::vector<std::string> names, bool required) {
  Group group;
  group.required = required;
  const int index = static_cast<int>(impl_->groups.size());
  for (const auto& name : names) {
    for (std::size_t i = 0; i < impl_->options.size(); ++i) {
      if (impl_->options[i].names.back() == name) {
        impl_->options[i].group = index;
        group.members.push_back(i);
      }
    }
  }
  impl_->groups.push_back(std::move(group));
}

Parser& Parser::add_command(std::string name, std::string help) {
  auto parser = std::make_unique<Parser>(impl_->prog + " " + name);
  Parser& added = *parser;
  impl_->commands.push_back({std::move(name), std::move(help), std::move(parser)});
  return added;
}

std::string Parser::usage() const { return impl_->usage(); }

std::string Parser::help() const { return impl_->help(); }

Outcome Parser::parse(const std::vector<std::string>& args) const {
  Args parsed;
  if (auto ended = impl_->parse(args, 0, parsed)) return *ended;
  return parsed;
}

}  // namespace halvane::argparse
