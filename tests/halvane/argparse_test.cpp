#include "halvane/argparse.h"

#include <gtest/gtest.h>

namespace {

using halvane::argparse::Args;
using halvane::argparse::Exit;
using halvane::argparse::Parser;

Parser hub_like() {
  Parser parser("hub", "A hub for tests.");
  parser.add_version("hub 1.2");
  parser.add_command("run", "serve");
  parser.add_command("enrol", "enrol once").add_flag("--code-stdin", "read the code from standard input");
  parser.add_command("forget", "forget it")
      .add_flag("--purge", "remove the hub's installation id too, so it is claimed again as a new hub");
  return parser;
}

Parser tool_like() {
  Parser parser("tool", "Render or check.");
  parser.add_option("--write", "PATH", "write the document to PATH");
  parser.add_option("--check", "PATH", "exit 1 when PATH is stale");
  parser.add_exclusive_group({"--write", "--check"}, true);
  return parser;
}

Exit exit_of(const halvane::argparse::Outcome& outcome) {
  const auto* exit = std::get_if<Exit>(&outcome);
  EXPECT_NE(exit, nullptr);
  return exit ? *exit : Exit{};
}

Args args_of(const halvane::argparse::Outcome& outcome) {
  const auto* args = std::get_if<Args>(&outcome);
  EXPECT_NE(args, nullptr) << (args ? "" : std::get<Exit>(outcome).err);
  return args ? *args : Args{};
}

TEST(ArgParse, ParsesCommandsFlagsAndValues) {
  const Parser hub = hub_like();
  EXPECT_EQ(args_of(hub.parse({"run"})), (Args{"run", {}, {}}));
  EXPECT_EQ(args_of(hub.parse({"enrol", "--code-stdin"})), (Args{"enrol", {"code_stdin"}, {}}));
  EXPECT_EQ(args_of(hub.parse({"--", "forget", "--purge"})), (Args{"forget", {"purge"}, {}}));
  EXPECT_FALSE(args_of(hub.parse({"forget"})).flag("purge"));

  const Parser tool = tool_like();
  EXPECT_EQ(args_of(tool.parse({"--write", "docs/x.md"})).value("write"), "docs/x.md");
  EXPECT_EQ(args_of(tool.parse({"--check=-odd name"})).value("check"), "-odd name");
  EXPECT_EQ(args_of(tool.parse({"--check", "a"})).value("write"), std::nullopt);
  // The same option again is no clash within its group, and the last value holds; a lone "-" is a value.
  EXPECT_EQ(args_of(tool.parse({"--write", "a", "--write", "b"})).value("write"), "b");
  EXPECT_EQ(args_of(tool.parse({"--write", "-"})).value("write"), "-");
}

TEST(ArgParse, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
    std::string error;
  };
  const std::string top = "usage: hub [-h] [--version] {run,enrol,forget} ...\n";
  const std::vector<Case> hub_cases{
      {{}, top, "hub: error: the following arguments are required: command"},
      {{"--bogus"}, top, "hub: error: the following arguments are required: command"},
      {{"bogus"}, top, "hub: error: argument command: invalid choice: 'bogus' (choose from 'run', 'enrol', 'forget')"},
      {{"enrol", "--purge"},
       "usage: hub enrol [-h] [--code-stdin]\n",
       "hub enrol: error: unrecognized arguments: --purge"},
      {{"run", "x", "--version"}, "usage: hub run [-h]\n", "hub run: error: unrecognized arguments: x --version"},
      {{"--bogus", "run"}, top, "hub: error: unrecognized arguments: --bogus"},
      {{"run", "--", "--version"}, "usage: hub run [-h]\n", "hub run: error: unrecognized arguments: --version"},
      {{"enrol", "--code"},
       "usage: hub enrol [-h] [--code-stdin]\n",
       "hub enrol: error: unrecognized arguments: --code"},
      {{"forget", "--purge=yes"},
       "usage: hub forget [-h] [--purge]\n",
       "hub forget: error: argument --purge: ignored explicit argument 'yes'"},
  };
  const Parser hub = hub_like();
  for (const auto& c : hub_cases) {
    const Exit exit = exit_of(hub.parse(c.args));
    EXPECT_EQ(exit, (Exit{2, "", c.usage + c.error + "\n"})) << testing::PrintToString(c.args);
  }

  const std::string tool_usage = "usage: tool [-h] (--write PATH | --check PATH)\n";
  const std::vector<Case> tool_cases{
      {{}, tool_usage, "tool: error: one of the arguments --write --check is required"},
      {{"--write", "a", "--check", "b"},
       tool_usage,
       "tool: error: argument --check: not allowed with argument --write"},
      {{"--write"}, tool_usage, "tool: error: argument --write: expected one argument"},
      {{"--write", "--check"}, tool_usage, "tool: error: argument --write: expected one argument"},
      {{"--write", "a", "b"}, tool_usage, "tool: error: unrecognized arguments: b"},
  };
  const Parser tool = tool_like();
  for (const auto& c : tool_cases) {
    const Exit exit = exit_of(tool.parse(c.args));
    EXPECT_EQ(exit, (Exit{2, "", c.usage + c.error + "\n"})) << testing::PrintToString(c.args);
  }
}

TEST(ArgParse, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  const Parser hub = hub_like();
  EXPECT_EQ(exit_of(hub.parse({"--version"})), (Exit{0, "hub 1.2\n", ""}));
  EXPECT_EQ(exit_of(hub.parse({"--bogus", "--version"})), (Exit{0, "hub 1.2\n", ""}));

  const std::string top_help =
      "usage: hub [-h] [--version] {run,enrol,forget} ...\n"
      "\n"
      "A hub for tests.\n"
      "\n"
      "positional arguments:\n"
      "  {run,enrol,forget}\n"
      "    run               serve\n"
      "    enrol             enrol once\n"
      "    forget            forget it\n"
      "\n"
      "options:\n"
      "  -h, --help          show this help message and exit\n"
      "  --version           show program's version number and exit\n";
  EXPECT_EQ(exit_of(hub.parse({"-h"})), (Exit{0, top_help, ""}));
  EXPECT_EQ(exit_of(hub.parse({"--help", "bogus"})), (Exit{0, top_help, ""}));

  // A long help text wraps under its own column, not under the option.
  const std::string forget_help =
      "usage: hub forget [-h] [--purge]\n"
      "\n"
      "options:\n"
      "  -h, --help  show this help message and exit\n"
      "  --purge     remove the hub's installation id too, so it is claimed again as\n"
      "              a new hub\n";
  EXPECT_EQ(exit_of(hub.parse({"forget", "--purge", "-h"})), (Exit{0, forget_help, ""}));

  // Columns are characters: names and help of two-byte letters line up and wrap as their ASCII forms do.
  const auto help_of = [](const std::string& e) {
    Parser parser("hub", "A hub for tests.");
    parser.add_command("caf" + e, "serve the caf" + e)
        .add_flag("--r" + e + "sum" + e, "remove the caf" + e + "'s r" + e + "sum" + e + " too, so it is claimed " + e +
                                             "gain as a new caf" + e + " with its own r" + e + "sum" + e);
    std::string help = exit_of(parser.parse({"caf" + e, "-h"})).out + exit_of(parser.parse({"-h"})).out;
    for (std::size_t at = help.find(e); at != std::string::npos; at = help.find(e, at + 1)) help.replace(at, e.size(), "e");
    return help;
  };
  EXPECT_EQ(help_of("\u00e9"), help_of("e"));

  const Exit tool_help = exit_of(tool_like().parse({"-h"}));
  EXPECT_EQ(tool_help.status, 0);
  EXPECT_NE(tool_help.out.find("  --write PATH  write the document to PATH\n"), std::string::npos) << tool_help.out;
}

}  // namespace
