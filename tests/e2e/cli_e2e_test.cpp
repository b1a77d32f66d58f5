// The hub's command line as a user meets it: the version, help and usage errors, the start-up block of bad
// settings, an unreadable or missing credential, the one-hub lock and a start without standard descriptors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hub_command.h"
#include "support/hub_process.h"
#include "support/serving_hub.h"

namespace {

namespace fs = std::filesystem;
using halvane::test::HubResult;
using halvane::test::locked;
using halvane::test::run_hub;
using halvane::test::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

using HubCommand = halvane::test::HubCommandTest;

// Starts the built hub as a child process and checks what its caller sees: exit status, standard
// output, standard error and the files left behind. One-shot commands go through `hub` or
// `run_hub`, which hand back a finished result. The tests that need a live hub hold a `Hub`
// object, wait until its state lock is taken, look at it from outside and then end it by signal.
// Expected statuses are 0 for done, 1 for a refusal or failure and 2 for a usage error. The last
// test reads the executable with readelf instead of starting it.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The text with every run of white space made one blank, so that help texts read whole however they wrap.
std::string unwrapped(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    // A blank is added only when the last character kept is not one, so "a\n    b" gives "a b". A
    // leading run still leaves one blank, because `out` is empty then.
    if (!blank || out.empty() || out.back() != ' ') out += blank ? ' ' : c;
  }
  return out;
}

TEST_F(HubCommand, VersionIsTheFirstRecordBesideTheExecutableTakenUnchanged) {
  struct Case {
    std::map<std::string, std::string> records;
    std::string shown;
  };
  // With no record the version is "unknown"; with both, halvane-agent.version wins over
  // halvane.version. The third case shows that nothing is trimmed: the output is "halvane-hub
  // 2.0.0" followed by two line feeds, one from the record and one from the hub.
  const std::vector<Case> cases{
      {{}, "unknown"},
      {{{"halvane-agent.version", "1.4.9-b7"}, {"halvane.version", "2.0.0"}}, "1.4.9-b7"},
      {{{"halvane.version", " 2.0.0\n"}}, " 2.0.0\n"},
  };
  for (const auto& c : cases) {
    // The records are looked for in `lib` beside the executable, so each case gets its own copy in
    // a fresh directory and cannot see the records of the case before.
    TempDir install;
    fs::create_directories(install.path() / "lib");
    fs::copy_file(halvane::test::hub_binary(), install.path() / "halvane-hub");
    for (const auto& [name, text] : c.records) write_file(install.path() / "lib" / name, text);

    // The working directory is kept apart from the install directory, so that the emptiness check
    // after the loop catches a file the hub drops where it was started.
    const HubResult result =
        run_hub({.args = {"--version"}, .program = install.path() / "halvane-hub", .cwd = dir_.path()});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "halvane-hub " + c.shown + "\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "--version made a file";

  // A record that is there but cannot be read stops the start.
  TempDir install;
  // A directory under the record's name exists but cannot be read as a file, even by root, for
  // whom permission bits would not do. The hub must fail here and not fall back to "unknown".
  fs::create_directories(install.path() / "lib" / "halvane-agent.version");
  fs::copy_file(halvane::test::hub_binary(), install.path() / "halvane-hub");
  const HubResult broken = run_hub({.args = {"--version"}, .program = install.path() / "halvane-hub"});
  EXPECT_EQ(broken.status, 1) << describe(broken);
  EXPECT_EQ(broken.out, "");
  EXPECT_THAT(broken.err, StartsWith("halvane-hub: "));
}

TEST_F(HubCommand, HelpAndUsageErrorsNeedNoSettings) {
  const HubResult help = hub({"-h"}, {});
  EXPECT_EQ(help.status, 0) << describe(help);
  EXPECT_EQ(help.err, "");
  // Each search starts where the last text was found, which checks the order as well as the
  // presence. The two blanks after a command name keep "enrol  " from matching "enrolled for" in
  // the line before.
  std::size_t at = 0;
  for (const char* text :
       {"usage: halvane-hub", "A home's hub for a halvane server (docs/agent.md).", "run  ",
        "serve the home this hub is enrolled for", "enrol  ", "enrol with a code from This home's hub", "status  ",
        "what this hub knows, without its token", "rotate  ", "replace the token now", "forget  ",
        "remove the credential from this machine", "--version"}) {
    const std::size_t found = help.out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << help.out;
    at = found;
  }

  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> helps{
      {{"enrol", "--help"}, "read the code from standard input instead of a prompt"},
      {{"forget", "-h"}, "remove the hub's installation id too, so it is claimed again as a new hub"},
      {{"status", "--help"}, "usage: halvane-hub status [-h] "},
  };
  for (const auto& c : helps) {
    const HubResult result = hub(c.args, {});
    EXPECT_EQ(result.status, 0) << describe(result);
    // Help is wrapped into lines, so a sentence may be split by a line feed and indentation; it is
    // compared only after unwrapping.
    EXPECT_THAT(unwrapped(result.out), HasSubstr(c.says));
    EXPECT_EQ(result.err, "");
  }

  // Options belong to their own sub-command: --purge is refused by enrol, --code-stdin by status,
  // and --version after any sub-command name is tried here with status. An empty command line is
  // an error too, not a request for help.
  const std::vector<Case> errors{
      {{}, "halvane-hub: error: the following arguments are required: command\n"},
      {{"bogus"}, "invalid choice: 'bogus'"},
      {{"enrol", "--purge"}, "unrecognized arguments: --purge\n"},
      {{"status", "--code-stdin"}, "unrecognized arguments: --code-stdin\n"},
      {{"status", "x"}, "unrecognized arguments: x\n"},
      {{"status", "--version"}, "unrecognized arguments: --version\n"},
  };
  for (const auto& c : errors) {
    const HubResult result = hub(c.args, {});
    EXPECT_EQ(result.status, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("usage: halvane-hub"));
    EXPECT_THAT(result.err, HasSubstr(c.says));
  }
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "help or a usage error made a file";
}

TEST_F(HubCommand, InvalidSettingsStopEverySubCommandWithTheStartupBlock) {
  for (const char* command : {"run", "enrol", "status", "rotate", "forget"}) {
    // Only PATH is set, so the server address is the one setting to complain about, and the count
    // in the heading is 1. The text of the fix is left open.
    const HubResult result = hub({command}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(result.status, 1) << command << "\n" << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("halvane-hub: configuration invalid - 1 problem(s), not starting\n"
                                       "\n"
                                       "  name:    HALVANE_AGENT_SERVER\n"
                                       "  problem: is not set\n"
                                       "  status:  missing\n"
                                       "  fix:     "));
    // Heading, empty line, name, problem, status and fix make six line feeds. With the check that
    // the last character is one of them, this rules out an empty line at the end.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 6) << "the block ends with one line feed";
    EXPECT_EQ(result.err.back(), '\n');
  }
}

TEST_F(HubCommand, AnUnreadableCredentialIsReportedByEverySubCommandButForget) {
  enrol_on_disk("not json");
  const std::string report = (state() / "credential").string() +
                             " is not a credential this hub wrote; run `halvane-hub forget`, then enrol again "
                             "from This home's hub\n";
  // forget has to come after this loop, since it removes the file the other commands must stumble
  // over. enrol reports the file as well, instead of asking for a code or overwriting it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"rotate"}, {"run"}, {"enrol", "--code-stdin"}}) {
    const HubResult result = hub(args, env());
    EXPECT_EQ(result.status, 1) << args[0] << "\n" << describe(result);
    EXPECT_EQ(result.err, report);
    EXPECT_EQ(result.out, "");
  }
  // run left the lock free behind it.
  EXPECT_FALSE(locked(state() / "hub.lock"));

  // forget does not need to understand the credential to remove it. Running it again finds nothing
  // and still ends with 0, so repeating it is harmless.
  const HubResult forgotten = hub({"forget"}, env());
  EXPECT_EQ(forgotten.status, 0) << describe(forgotten);
  EXPECT_EQ(forgotten.out,
            "Forgotten: this machine no longer holds the hub's token. Remove the hub on This home's hub in the app "
            "as well, and stop the service if it is running.\n");
  EXPECT_FALSE(fs::exists(state() / "credential"));

  const HubResult again = hub({"forget"}, env());
  EXPECT_EQ(again.out, "This hub holds no credential; nothing to forget.\n");
  EXPECT_EQ(again.status, 0);
}

TEST_F(HubCommand, NoCredentialGivesTheNotEnrolledSentence) {
  const std::string sentence =
      "This hub is not enrolled. Make a code on This home's hub in the app, then run `halvane-hub enrol`.\n";
  for (const char* command : {"status", "rotate"}) {
    const HubResult result = hub({command}, env());
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_THAT(result.err, StartsWith(sentence));
  }
  // With a credential in place enrol refuses, naming the home and only the first 12 characters of
  // the token, hv_ag_012345.
  enrol_on_disk();
  const HubResult enrol = hub({"enrol", "--code-stdin"}, env());
  EXPECT_EQ(enrol.status, 1);
  EXPECT_EQ(enrol.err,
            "This hub is already enrolled for Maple House (hv_ag_012345\u2026). Run `halvane-hub forget` first to "
            "enrol it again.\n");
}

TEST_F(HubCommand, ASecondRunOnTheSameStateIsRefusedWhileTheFirstHoldsIt) {
  enrol_on_disk();
  halvane::test::Hub first({.args = {"run"}, .env = env(), .cwd = dir_.path()});
  // Without this wait the second hub could take the lock first, and the refusal would fall on the
  // wrong one.
  ASSERT_TRUE(halvane::test::eventually([&] { return locked(state() / "hub.lock"); })) << "the first hub never locked";

  const HubResult second = hub({"run"}, env());
  EXPECT_EQ(second.status, 1) << describe(second);
  EXPECT_EQ(second.err, "Another hub is already running on this machine's hub state (" + state().string() +
                            "), so this one did not start. Stop the other first: it is usually an earlier install "
                            "still running under the hub's old name. Two hubs on one state would both answer for "
                            "this home.\n");
  EXPECT_EQ(second.out, "");

  // The lock file is empty and open to its owner alone: it carries no process id or other content.
  // The mask drops the file type from st_mode and keeps the permission bits.
  struct stat lock_file {};
  ASSERT_EQ(::stat((state() / "hub.lock").c_str(), &lock_file), 0);
  EXPECT_EQ(lock_file.st_mode & 07777, 0600u);
  EXPECT_EQ(lock_file.st_size, 0);

  first.signal(SIGTERM);
  const HubResult ended = first.wait();
  EXPECT_EQ(ended.status, 0) << describe(ended);
  EXPECT_FALSE(locked(state() / "hub.lock"));
}

TEST_F(HubCommand, AStateThatCannotBeMadeEndsRunWithItsOwnReport) {
  // A plain file in the directory's place makes its creation fail whatever the user's rights. The
  // report must not be the one for a second hub, though both stop `run` early.
  write_file(state(), "a file where the state directory belongs");
  const HubResult result = hub({"run"}, env());
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_THAT(result.err, StartsWith("halvane-hub: "));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("Another hub")));
  // The first line feed is also the last character. An empty text would satisfy this too, as both
  // sides wrap to the same value, but the StartsWith check above excludes it.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
}

TEST_F(HubCommand, StartedWithoutStandardDescriptorsTheHubPutsDevNullThere) {
  enrol_on_disk();
  halvane::test::Hub hub({.args = {"run"}, .env = env(), .cwd = dir_.path(), .close_std_fds = true});
  ASSERT_TRUE(halvane::test::eventually([&] { return locked(state() / "hub.lock"); }));
  // A new descriptor takes the lowest free number, so with 0 to 2 closed the hub's own files could
  // land there and receive its printed output. /dev/null must hold those places, which the links
  // under /proc show.
  for (int fd = 0; fd <= 2; ++fd) {
    const fs::path entry = "/proc/" + std::to_string(hub.pid()) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(fs::read_symlink(entry), "/dev/null") << "descriptor " << fd;
  }
  hub.signal(SIGINT);
  EXPECT_EQ(hub.wait().status, 0);
}

TEST(HubBinary, LooksForLibrariesBesideItselfFirst) {
  const HubResult dynamic = run_hub({.args = {"-d", halvane::test::hub_binary()}, .program = "/usr/bin/readelf"});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  // The loader searches RPATH before LD_LIBRARY_PATH but RUNPATH after it, and ignores RPATH when
  // RUNPATH is present; hence both checks. $ORIGIN stands for the executable's own directory.
  EXPECT_THAT(dynamic.out, testing::ContainsRegex(R"(\(RPATH\) +Library rpath: \[\$ORIGIN/lib\])"));
  EXPECT_THAT(dynamic.out, testing::Not(HasSubstr("RUNPATH")));
}

}  // namespace
