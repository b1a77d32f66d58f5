/*
 * Checks how single settings of the service are read from a map of environment values into typed
 * results. Each reader takes that map and a problem list. It returns a value, a default or
 * nothing, and appends a problem carrying the setting's name, a message and a fix. Most tests hand
 * a table to check_single, where a row holds the raw input, the result as text ("None" for no
 * value) and the expected message, with nullopt for an unset input or for no problem. The media
 * directory test also works on real files and forks a child under another user.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "reader_cases.h"
#include "support/hub_process.h"

namespace {

using namespace config_test;
namespace readers = halvane::config::readers;
using namespace halvane::config;

// Held here as the test's own copy of the wording, so a reader that changes its reason for a
// required setting fails the comparisons below.
constexpr const char* CORE_REQUIRED = "required, and there is no default that keeps the service correct";

// The scheme is matched without regard to case and only the scheme is rewritten: user, host and
// query keep their case, as "U@DB/x?a=B" shows. The scheme check comes before the host check, so
// "db:5432/x" is told about its scheme. A host given only in the query, as in "?host=/run/pg",
// does not count as a host, and neither does a bracket that is never closed.
TEST(CoreReaders, DatabaseUrlIsNormalisedToTheDriverScheme) {
  check_single("HALVANE_DATABASE_URL", FIX_DATABASE_URL,
               {
                   {"PostgreSQL://u:p@db:5432/x", "postgresql+psycopg://u:p@db:5432/x", std::nullopt},
                   {"postgresql+psycopg://U@DB/x?a=B", "postgresql+psycopg://U@DB/x?a=B", std::nullopt},
                   {" postgresql://[::1]/x ", "postgresql+psycopg://[::1]/x", std::nullopt},
                   {"postgres://db/x", "None", "must start with postgresql+psycopg:// or postgresql://"},
                   {"postgresql+asyncpg://db/x", "None", "must start with postgresql+psycopg:// or postgresql://"},
                   {"db:5432/x", "None", "must start with postgresql+psycopg:// or postgresql://"},
                   {"postgresql:///x", "None", "names no database host"},
                   {"postgresql://user@/x", "None", "names no database host"},
                   {"postgresql:/x?host=/run/pg", "None", "names no database host"},
                   {"postgresql://[db/x", "None", "names no database host"},
               },
               [](auto& e, auto& p) { return readers::database_url(e, p); });
  // Unset: required gives the one missing problem, the worker's override gives none and no problem.
  for (const char* blank : {"", "  \t "}) {
    // A new list for each pass, because the comparison below expects exactly one problem, and one
    // left over from the first pass would break it.
    Problems problems;
    EXPECT_EQ(readers::database_url({{"HALVANE_DATABASE_URL", blank}}, problems), std::nullopt);
    EXPECT_EQ(problems, (std::vector{missing("HALVANE_DATABASE_URL", CORE_REQUIRED, FIX_DATABASE_URL)}));
  }
  check_single("HALVANE_WORKER_DATABASE_URL", FIX_WORKER_DATABASE_URL,
               {{std::nullopt, "None", std::nullopt},
                {"postgresql://w@db/x", "postgresql+psycopg://w@db/x", std::nullopt},
                {"mysql://w@db/x", "None", "must start with postgresql+psycopg:// or postgresql://"}},
               [](auto& e, auto& p) {
                 // The last argument turns off the required check. An unset worker URL then gives
                 // no value and no problem, while a value that is set still goes through the same
                 // scheme rules, as the mysql row shows.
                 return readers::database_url(e, p, "HALVANE_WORKER_DATABASE_URL", FIX_WORKER_DATABASE_URL, false);
               });
}

// Both the form and the decoded length count. The key comes back as the text that was given, not
// as bytes. Length follows from 6 bits a character: 43 characters and one "=" hold 258 bits, so 32
// whole bytes, while 42 characters and "==" hold 252 bits, so 31 bytes and a refusal. A space
// inside the key is refused, not skipped.
TEST(CoreReaders, SecretKeyIsStrictBase64OfAtLeast32Bytes) {
  halvane::test::TempDir dir;
  // A key made by the real tool proves that the strict check accepts what an operator would
  // generate: 32 random bytes become 44 characters including the padding.
  openssl("rand -out " + (dir.path() / "key").string() + " -base64 32");
  std::string generated = halvane::test::slurp(dir.path() / "key");
  generated.pop_back();  // the line feed
  const std::string url_safe_32 = "-_-_" + std::string(39, 'A') + "=";  // 44 characters, 32 bytes
  check_single("HALVANE_SECRET_KEY", FIX_SECRET_KEY,
               {
                   {generated, generated, std::nullopt},
                   {url_safe_32, url_safe_32, std::nullopt},
                   {"+/-_" + std::string(40, 'A'), "+/-_" + std::string(40, 'A'), std::nullopt},  // mixed alphabets
                   {std::string(43, 'A'), "None", "is not valid base64 (standard or url-safe)"},  // no padding
                   {std::string(20, 'A') + " " + std::string(23, 'A') + "=", "None",
                    "is not valid base64 (standard or url-safe)"},
                   {std::string(40, 'A') + "A===", "None", "is not valid base64 (standard or url-safe)"},
                   {std::string(40, 'A') + "AA=", "None", "is not valid base64 (standard or url-safe)"},
                   {std::string(42, 'A') + "==", "None", "decodes to 31 bytes, fewer than the 32 required"},
                   {std::string(24, 'A'), "None", "decodes to 18 bytes, fewer than the 32 required"},
               },
               readers::secret_key);
}

TEST(CoreReaders, BaseUrlsLoseTrailingSlashesAndNeedAHost) {
  check_single(
      "HALVANE_PUBLIC_BASE_URL", FIX_PUBLIC_BASE_URL,
      {
          {"https://hub.example.com///", "https://hub.example.com", std::nullopt},
          {"HTTP://hub:8080/app/?q#f", "HTTP://hub:8080/app/?q#f", std::nullopt},
          {"https://", "None", "names no host"},
          {"ftp://hub.example", "None", "must be an http:// or https:// URL"},
          {"hub.example", "None", "must be an http:// or https:// URL"},
          // The scheme is read also where the authority cannot be, and a port is never looked at.
          {"ftp://[hub.example", "None", "must be an http:// or https:// URL"},
          {"https://[hub.example", "None", "names no host"},
          {"https://hub.example:port", "https://hub.example:port", std::nullopt},
      },
      [](auto& e, auto& p) { return readers::base_url(e, p, "HALVANE_PUBLIC_BASE_URL", FIX_PUBLIC_BASE_URL); });
}

TEST(CoreReaders, MediaDirMustBeAWritableDirectory) {
  halvane::test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The fix is a command built from the cleaned path: the input "nope//a/./b/" below has to appear
  // in it as "nope/a/b".
  std::string fix_missing = "install -d -o 1000 -g 1000 " + dir.path().string() + "/nope/a/b";
  check_single("HALVANE_MEDIA_DIR", fix_missing, {{dir.path().string() + "/nope//a/./b/", "None", "does not exist"}},
               readers::media_dir);
  check_single("HALVANE_MEDIA_DIR", "install -d -o 1000 -g 1000 " + dir.path().string() + "/file",
               {{dir.path().string() + "/file", "None", "is not a directory"}}, readers::media_dir);
  // One list serves both calls. The first must add nothing and the second exactly one problem, so
  // the single comparison at the end covers both.
  Problems problems;
  // The spaces around the path are stripped before the directory is looked up; otherwise no such
  // directory would be found.
  EXPECT_EQ(readers::media_dir({{"HALVANE_MEDIA_DIR", " " + dir.path().string() + " "}}, problems), dir.path());
  EXPECT_EQ(readers::media_dir({}, problems), std::nullopt);
  // An unset directory gets the general fix text, since there is no path from which to build a
  // command like the ones above.
  EXPECT_EQ(problems, (std::vector{missing("HALVANE_MEDIA_DIR", CORE_REQUIRED, FIX_MEDIA_DIR_SET)}));

  // The write check judges the process's own user: run it as an unprivileged one in a child.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::create_directory(dir.path() / "read-only");
  // Only the owner keeps any rights here. The parent directory was opened to everyone just above
  // because the child must be able to pass through it to reach this one, and so fail on writing
  // and not on lookup.
  std::filesystem::permissions(dir.path() / "read-only", std::filesystem::perms::owner_all);
  pid_t child = fork();
  // Leaves the test if the fork failed. Otherwise -1 would go on to waitpid, where it means any
  // child.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid the process may no longer have the right to
    // change it. A test run without the privilege to switch users ends here with code 3, which the
    // parent counts as a failure.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    Problems seen;
    readers::media_dir({{"HALVANE_MEDIA_DIR", (dir.path() / "read-only").string()}}, seen);
    // _exit skips destructors and exit handlers, so the child neither removes the temporary
    // directory that the parent still owns nor carries on with the remaining tests. Its exit code
    // is the only result that reaches the parent: 0 for exactly the one expected problem, 1 for
    // anything else.
    _exit(seen.size() == 1 && seen[0].problem == "is not writable by this process" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The printed status is the raw wait value, with the exit code in the higher byte on Linux: 256
  // means the reader gave another answer, 768 that the user could not be switched.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Finding something under the zone directory is not enough. "America" is a directory there,
// "zone.tab" is a table and "../zoneinfo/UTC" can lead back to a real zone, yet all three are
// refused, as are doubled or trailing slashes and the wrong case.
TEST(CoreReaders, ZoneMustBeInTheSystemDatabaseExactly) {
  const char* REFUSED = "is not an IANA timezone this system knows";
  check_single("HALVANE_TZ_DEFAULT", FIX_TZ_DEFAULT,
               {
                   {"Europe/London", "Europe/London", std::nullopt},
                   {"UTC", "UTC", std::nullopt},
                   {"europe/london", "None", REFUSED},
                   {"America", "None", REFUSED},
                   {"/etc/localtime", "None", REFUSED},
                   {"../zoneinfo/UTC", "None", REFUSED},
                   {"Europe//London", "None", REFUSED},
                   {"Europe/London/", "None", REFUSED},
                   {"zone.tab", "None", REFUSED},
                   {"Mars/Base", "None", REFUSED},
               },
               readers::tz_default);
}

// A value that cannot be used is reported and replaced by the default, so the caller always gets a
// usable level or limit. Blank input counts as unset and brings no problem.
TEST(CoreReaders, LogLevelAndRequestLimits) {
  check_single("HALVANE_LOG_LEVEL", FIX_LOG_LEVEL,
               {{std::nullopt, "info", std::nullopt},
                {" ", "info", std::nullopt},
                {"DEBUG", "debug", std::nullopt},
                {" Warning ", "warning", std::nullopt},
                {"warn", "info", "must be one of debug, info, warning, error"},
                {"critical", "info", "must be one of debug, info, warning, error"}},
               readers::log_level);
  const char* NOT_WHOLE = "must be a whole number";
  const char* NOT_POSITIVE = "must be greater than zero";
  // Digits of other scripts, a leading plus and single underscores between digits are accepted.
  // Too large a value is capped at 10^15 instead of overflowing. The digit limit counts leading
  // zeros: 4300 zeros and a 1 make 4301 digits, so the value is refused although it equals 1. The
  // control characters in the last row are written as two literals because "\x1c120" would be read
  // as one long hex escape.
  check_single(
      "HALVANE_RATE_LIMIT_PER_MIN", FIX_RATE_LIMIT,
      {{std::nullopt, "60", std::nullopt},
       {"120", "120", std::nullopt},
       {"+30", "30", std::nullopt},
       {"1_000", "1000", std::nullopt},
       {"007", "7", std::nullopt},
       {"\u0661\u0662", "12", std::nullopt},  // Arabic-Indic digits
       {std::string(30, '9'), "1000000000000000", std::nullopt},  // saturated
       {"0", "60", NOT_POSITIVE},
       {"-5", "60", NOT_POSITIVE},
       {"1.5", "60", NOT_WHOLE},
       {"60/min", "60", NOT_WHOLE},
       {"1e3", "60", NOT_WHOLE},
       {"0x3c", "60", NOT_WHOLE},
       {"1__000", "60", NOT_WHOLE},
       {"_1", "60", NOT_WHOLE},
       {"1_", "60", NOT_WHOLE},
       {"abc", "60", NOT_WHOLE},
       {std::string(4300, '0') + "1", "60", NOT_WHOLE},  // beyond int()'s 4300 digits, however small
       {"\x1c"
        "120\x1f",
        "120", std::nullopt}},  // the setting is stripped before it is read as a number
      [](auto& e, auto& p) { return readers::per_minute(e, p, "HALVANE_RATE_LIMIT_PER_MIN", 60, FIX_RATE_LIMIT); });
}

TEST(CoreReaders, NotificationsNeedBothOrNeither) {
  // Joins the pair into one string, so that a row can state both results at once and an empty half
  // still shows beside the bar.
  auto read = [](auto& e, auto& p) {
    auto [url, topic] = readers::ntfy(e, p);
    return url + "|" + topic;
  };
  // Whether the pair is complete depends on which settings are present, not on which are valid. A
  // bad URL beside a topic therefore gives only the invalid problem, while a bad URL alone gives
  // two: the invalid one first, then the missing topic.
  const std::string PAIR = "notifications need both HALVANE_NTFY_URL and HALVANE_NTFY_TOPIC, or neither";
  check_group(
      {
          {{}, "|", {}},
          {{{"HALVANE_NTFY_URL", "https://ntfy.example/"}, {"HALVANE_NTFY_TOPIC", "alerts"}},
           "https://ntfy.example|alerts",
           {}},
          {{{"HALVANE_NTFY_URL", "https://ntfy.example"}},
           "https://ntfy.example|",
           {missing("HALVANE_NTFY_TOPIC", PAIR, FIX_NTFY_PAIR)}},
          {{{"HALVANE_NTFY_TOPIC", "alerts"}}, "|alerts", {missing("HALVANE_NTFY_URL", PAIR, FIX_NTFY_PAIR)}},
          {{{"HALVANE_NTFY_URL", "ftp://x"}, {"HALVANE_NTFY_TOPIC", "alerts"}},
           "|alerts",
           {invalid("HALVANE_NTFY_URL", "must be an http:// or https:// URL", FIX_NTFY_URL)}},
          {{{"HALVANE_NTFY_URL", "ftp://x"}},
           "|",
           {invalid("HALVANE_NTFY_URL", "must be an http:// or https:// URL", FIX_NTFY_URL),
            missing("HALVANE_NTFY_TOPIC", PAIR, FIX_NTFY_PAIR)}},
      },
      read);
}

// Stricter than the rate limit reader: signs, underscores and digits of other scripts are refused.
// One message covers both a wrong form and a wrong range, and forty nines must end there too
// instead of wrapping round into the range. Leading zeros do no harm: "0001000" is 1000.
TEST(CoreReaders, BoundedWholeNumbersTakeAsciiDigitsOnly) {
  const char* RANGE = "must be a whole number from 0 to 1000";
  check_single("HALVANE_FIRST_SIGHT_PER_DAY", FIX_FIRST_SIGHT_PER_DAY,
               {{std::nullopt, "40", std::nullopt},
                {"0", "0", std::nullopt},
                {"1000", "1000", std::nullopt},
                {"0001000", "1000", std::nullopt},
                {"1001", "40", RANGE},
                {std::string(40, '9'), "40", RANGE},
                {"+5", "40", RANGE},
                {"5_0", "40", RANGE},
                {"5 0", "40", RANGE},
                {"\u0665", "40", RANGE}},
               [](auto& e, auto& p) {
                 // The braces hold the default, the lowest and the highest value, in that order.
                 // The default is what a refused value falls back to.
                 return readers::whole_number_between(e, p, "HALVANE_FIRST_SIGHT_PER_DAY",
                                                      {FIRST_SIGHT_PER_DAY_DEFAULT, 0, FIRST_SIGHT_PER_DAY_MAX},
                                                      FIX_FIRST_SIGHT_PER_DAY);
               });
  check_single(
      "HALVANE_APP_MIN_BUILD", FIX_APP_MIN_BUILD,
      {{"2100000000", "2100000000", std::nullopt}, {"2100000001", "0", "must be a whole number from 0 to 2100000000"}},
      [](auto& e, auto& p) {
        // Here the default and the lower bound are both 0, so a refused build number gives the
        // same result as an unset one, and only the problem tells them apart.
        return readers::whole_number_between(e, p, "HALVANE_APP_MIN_BUILD", {0, 0, APP_MIN_BUILD_MAX},
                                             FIX_APP_MIN_BUILD);
      });
}

// Form and range have separate messages here. Thirty nines are a whole number, so they fail on
// range, while "80.0" fails on form. The row of Arabic-Indic digits spells 51826, which is also
// the default, so only the absence of a problem shows that it was really read.
TEST(CoreReaders, PortsTakeTheGeneralIntegerForm) {
  const char* RANGE = "must be from 1 to 65535";
  check_single("HALVANE_HOMEKIT_PORT", FIX_HOMEKIT_PORT,
               {{std::nullopt, "51826", std::nullopt},
                {"+8080", "8080", std::nullopt},
                {"8_080", "8080", std::nullopt},
                {"\u0665\u0661\u0668\u0662\u0666", "51826", std::nullopt},
                {"\uFF18\uFF10", "80", std::nullopt},  // full-width digits
                {"0", "51826", RANGE},
                {"65536", "51826", RANGE},
                {std::string(30, '9'), "51826", RANGE},
                {"80.0", "51826", "must be a whole number"},
                {"0x50", "51826", "must be a whole number"}},
               [](auto& e, auto& p) { return readers::port(e, p, "HALVANE_HOMEKIT_PORT", 51826, FIX_HOMEKIT_PORT); });
}

TEST(CoreReaders, SwitchesTakeOnAndOffOnly) {
  const char* WORDS = "must be on or off, or unset";
  // Shared by the two switches that are off by default. Words such as "yes", "true" and "1" are
  // reported and leave the switch off.
  const std::vector<Single> off_when_unset = {{std::nullopt, "false", std::nullopt},
                                              {" ON ", "true", std::nullopt},
                                              {"Off", "false", std::nullopt},
                                              {"yes", "false", WORDS},
                                              {"true", "false", WORDS},
                                              {"1", "false", WORDS}};
  check_single("HALVANE_HOME_ASSISTANT", FIX_HOME_ASSISTANT, off_when_unset, readers::home_assistant);
  check_single("HALVANE_AGENTS", FIX_AGENTS, off_when_unset, readers::agents);
  // This switch is on by default, and a refused word falls back to that default: "no" leaves it on
  // and adds a problem.
  check_single("HALVANE_NATIVE_MAPS", FIX_NATIVE_MAPS,
               {{std::nullopt, "true", std::nullopt}, {"off", "false", std::nullopt}, {"no", "true", WORDS}},
               readers::native_maps);
  // The lane has no default, so both an unset and a refused value give "None"; the problem is the
  // only difference.
  check_single("HALVANE_WORKER_LANE", FIX_WORKER_LANE,
               {{std::nullopt, "None", std::nullopt},
                {"FAST", "fast", std::nullopt},
                {"slow", "slow", std::nullopt},
                {"medium", "None", "must be fast or slow, or unset"}},
               readers::worker_lane);
}

TEST(CoreReaders, ProviderBackupDirAndPasskeyHost) {
  // Only the outer spaces go; the two inside the name stay. The limit is inclusive: 100 characters
  // pass and 101 do not.
  check_single(
      "HALVANE_LLM_DEFAULT_PROVIDER", FIX_LLM_DEFAULT_PROVIDER,
      {{" My  Provider ", "My  Provider", std::nullopt},
       {std::string(50, 'e') + std::string(50, 'x'), std::string(50, 'e') + std::string(50, 'x'), std::nullopt},
       {std::string(101, 'a'), "None", "is longer than a provider's name can be (100)"}},
      readers::llm_default_provider);
  // Characters, not bytes: 100 two-byte letters pass.
  std::string hundred_e_acute;
  for (int i = 0; i < 100; ++i) hundred_e_acute += "\u00e9";
  // The name takes 200 bytes in UTF-8, so a limit counted in bytes would refuse it.
  check_single("HALVANE_LLM_DEFAULT_PROVIDER", FIX_LLM_DEFAULT_PROVIDER,
               {{hundred_e_acute, hundred_e_acute, std::nullopt}}, readers::llm_default_provider);
  // Cleaning removes doubled slashes, "." parts and the trailing slash, but keeps ".." and a
  // leading double slash. Dropping ".." as text could name another directory where a symbolic link
  // is involved. "~" is not expanded, so "~/backups" counts as relative and the default is used.
  check_single("HALVANE_BACKUP_DIR", FIX_BACKUP_DIR,
               {{std::nullopt, "/srv/halvane/backups", std::nullopt},
                {"/a//b/./c/", "/a/b/c", std::nullopt},
                {"//net/share/../x", "//net/share/../x", std::nullopt},
                {"backups", "/srv/halvane/backups", "must be an absolute path"},
                {"~/backups", "/srv/halvane/backups", "must be an absolute path"}},
               [](auto& e, auto& p) { return readers::backup_dir(e, p).string(); });
  const char* NOT_BARE = "is not a bare host name (no scheme, port, path or IP address)";
  check_single(
      "HALVANE_WEBAUTHN_RP_ID", FIX_WEBAUTHN_RP_ID,
      {{"Passkeys.Host.EXAMPLE", "passkeys.host.example", std::nullopt},
       {"localhost", "localhost", std::nullopt},
       {"256.1.1.1", "256.1.1.1", std::nullopt},
       {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
        std::nullopt},
       {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
        "None", NOT_BARE},
       {std::string(64, 'a') + ".example", "None", NOT_BARE},
       {"-a.example", "None", NOT_BARE},
       {"a-.example", "None", NOT_BARE},
       {"192.168.1.10", "None", NOT_BARE},
       {"::1", "None", NOT_BARE},
       {"host.example.", "None", NOT_BARE},
       {"a_b.example", "None", NOT_BARE},
       {"https://host.example", "None", NOT_BARE},
       {"host.example:443", "None", NOT_BARE}},
      readers::webauthn_rp_id);
}

}  // namespace
