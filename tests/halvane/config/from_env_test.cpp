/*
 * Runs whole environments through Settings::from_env and load_settings and compares the complete
 * outcome: the exact problem list and the startup block made from it, or the record with its
 * derived values. Apart from the empty environment, the tests start from the fixture's valid(),
 * which sets the six required variables, and change single entries, so a difference traces back to
 * that change. problems_of turns the thrown ConfigError into a list to compare. A refused
 * load_settings ends the process, so that path is observed through gtest exit tests.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvane/config/settings.h"
#include "reader_cases.h"
#include "support/hub_process.h"

namespace {

using namespace halvane::config;
using config_test::invalid;
using config_test::missing;
using halvane::test::TempDir;

// Problems are compared whole, so this text has to match the one from_env reports byte for byte.
constexpr const char* REQUIRED = "required, and there is no default that keeps the service correct";

// The startup block for `problems`, spelled out label by label.
std::string block(const std::vector<ConfigProblem>& problems) {
  // The count comes from the list, and "problem(s)" stays the same for one or many.
  std::string text =
      "halvane: configuration invalid - " + std::to_string(problems.size()) + " problem(s), not starting";
  // Each problem opens with an empty line and the last one ends without a newline. The labels are
  // padded to nine characters ("name:" plus four blanks, "problem:" plus one), which puts all
  // values in one column.
  for (const auto& p : problems) {
    text +=
        "\n\n  name:    " + p.name + "\n  problem: " + p.problem + "\n  status:  " + p.status + "\n  fix:     " + p.fix;
  }
  return text;
}

// Returns the problems in the order they were reported. An accepted environment gives an empty
// list, so comparing with {} asserts acceptance. Any exception other than ConfigError passes
// through and fails the test.
std::vector<ConfigProblem> problems_of(const Environment& environment) {
  try {
    Settings::from_env(environment);
  } catch (const ConfigError& error) {
    // A fatal ASSERT_EQ would not compile here, because it returns without a value. With EXPECT_EQ
    // the caller still receives the list after a mismatch.
    EXPECT_EQ(error.format_startup_block(), block(error.problems()));
    return error.problems();
  }
  return {};
}

// gtest builds a new fixture object for each test, so no test sees another's media directory.
class FromEnv : public ::testing::Test {
 protected:
  Environment valid() const {
    return {{"HALVANE_DATABASE_URL", "PostgreSQL://u:db-secret@db:5432/x"},
            {"HALVANE_SECRET_KEY", std::string(43, 'k') + "="},
            {"HALVANE_PUBLIC_BASE_URL", "https://Hub.Example:8443/"},
            {"HALVANE_LAN_BASE_URL", "http://192.168.1.10:3598"},
            {"HALVANE_MEDIA_DIR", media_.path().string()},
            {"HALVANE_TZ_DEFAULT", "Europe/London"}};
  }
  // No test of this fixture writes into the directory, so "missing.json" and "missing.p8" below
  // name files that are not there.
  TempDir media_;
};

TEST_F(FromEnv, AnEmptyEnvironmentNamesTheSixRequiredVariablesInOrder) {
  // Vectors compare element by element, so the order is asserted too: the database URL is reported
  // first and the time zone last.
  std::vector<ConfigProblem> expected = {
      missing("HALVANE_DATABASE_URL", REQUIRED, FIX_DATABASE_URL),
      missing("HALVANE_SECRET_KEY", REQUIRED, FIX_SECRET_KEY),
      missing("HALVANE_PUBLIC_BASE_URL", REQUIRED, FIX_PUBLIC_BASE_URL),
      missing("HALVANE_LAN_BASE_URL", REQUIRED, FIX_LAN_BASE_URL),
      missing("HALVANE_MEDIA_DIR", REQUIRED, FIX_MEDIA_DIR_SET),
      missing("HALVANE_TZ_DEFAULT", REQUIRED, FIX_TZ_DEFAULT),
  };
  EXPECT_EQ(problems_of({}), expected);
  // The call ends its process, so gtest runs it in a child and matches the pattern against
  // standard error. The leading ^ rules out output before the block. The pattern stops after the
  // first name because problems_of has already compared the full block.
  EXPECT_EXIT(load_settings(Environment{}), ::testing::ExitedWithCode(1),
              "^halvane: configuration invalid - 6 problem\\(s\\), not starting\n\n  name:    HALVANE_DATABASE_URL\n");
}

TEST_F(FromEnv, EveryProblemIsReportedOnceInReadingOrderAndNoSecretLeaks) {
  Environment e = valid();
  // Secrets in this environment contain "marker", so one search of the startup text finds any of
  // them. The shared Google key lacks the word and is searched for separately.
  e["HALVANE_DATABASE_URL"] = "mysql://u:marker-db@db/x";
  e.erase("HALVANE_SECRET_KEY");
  e["HALVANE_HOMEKIT_PORT"] = "0";
  // Nine characters, below the minimum of 12. No owner email is set either, yet the length is the
  // one problem reported for the pair.
  e["HALVANE_SEED_OWNER_PASSWORD"] = "marker-pw";
  // Switching push on makes the two VAPID variables required, and it also brings the native push
  // variables below into play.
  e["HALVANE_PUSH"] = "on";
  e["HALVANE_APP_MIN_BUILD"] = "abc";
  // An unknown value still counts as having begun the iOS setup, so this one line yields five
  // problems: the value itself and the four absent APNs and app variables.
  e["HALVANE_APNS_ENVIRONMENT"] = "staging";
  e["HALVANE_FCM_SERVICE_ACCOUNT_FILE"] = (media_.path() / "missing.json").string();
  e["HALVANE_EMAIL"] = "brevo";
  // Both too short (18 characters, at least 20 needed) and broken by blanks, but reported as a
  // single problem.
  e["HALVANE_OPENROUTER_API_KEY"] = "marker open router";
  // Thirty characters is the lowest length accepted, so each key passes alone and the comparison
  // between them is what refuses the browser key.
  const std::string shared_key = std::string(30, 'G');
  e["HALVANE_GOOGLE_PLACES_API_KEY"] = shared_key;
  e["HALVANE_GOOGLE_MAPS_BROWSER_KEY"] = shared_key;
  e["HALVANE_NATIVE_MAPS"] = "no";
  e["HALVANE_AI_SPEND_CAP_USD"] = "1.234";
  const std::string SET = "must be set when native push for the iOS app is set up";
  // Nineteen entries in the order from_env reads the variables. Several changes cost more than
  // one: HALVANE_PUSH brings two, HALVANE_EMAIL two.
  std::vector<ConfigProblem> expected = {
      invalid("HALVANE_DATABASE_URL", "must start with postgresql+psycopg:// or postgresql://", FIX_DATABASE_URL),
      missing("HALVANE_SECRET_KEY", REQUIRED, FIX_SECRET_KEY),
      invalid("HALVANE_HOMEKIT_PORT", "must be from 1 to 65535", FIX_HOMEKIT_PORT),
      invalid("HALVANE_SEED_OWNER_PASSWORD", "must be at least 12 characters long", FIX_SEED_PASSWORD_LENGTH),
      missing("HALVANE_VAPID_PRIVATE_KEY", "must be set when HALVANE_PUSH is on", FIX_VAPID_KEY),
      missing("HALVANE_VAPID_SUBJECT", "must be set when HALVANE_PUSH is on", FIX_VAPID_SUBJECT),
      invalid("HALVANE_APP_MIN_BUILD", "must be a whole number from 0 to 2100000000", FIX_APP_MIN_BUILD),
      missing("HALVANE_APNS_KEY_FILE", SET, FIX_APNS),
      missing("HALVANE_APNS_KEY_ID", SET, FIX_APNS),
      missing("HALVANE_APP_IOS_TEAM_ID", SET, FIX_APNS),
      missing("HALVANE_APP_BUNDLE_ID", SET, FIX_APNS),
      invalid("HALVANE_APNS_ENVIRONMENT", "must be production or sandbox, or unset", FIX_APNS_ENVIRONMENT),
      invalid("HALVANE_FCM_SERVICE_ACCOUNT_FILE", "names a file that does not exist or cannot be read", FIX_FCM),
      missing("HALVANE_BREVO_API_KEY", "must be set when HALVANE_EMAIL is brevo", FIX_BREVO_API_KEY),
      missing("HALVANE_EMAIL_FROM", "must be set when HALVANE_EMAIL is brevo", FIX_EMAIL_FROM),
      invalid("HALVANE_OPENROUTER_API_KEY", "must be one key of 20 to 256 printable characters with no spaces",
              FIX_OPENROUTER_API_KEY),
      invalid("HALVANE_GOOGLE_MAPS_BROWSER_KEY",
              "must not be the same key as HALVANE_GOOGLE_PLACES_API_KEY: every browser that opens the map is given it",
              FIX_GOOGLE_MAPS_BROWSER_KEY),
      invalid("HALVANE_NATIVE_MAPS", "must be on or off, or unset", FIX_NATIVE_MAPS),
      invalid("HALVANE_AI_SPEND_CAP_USD", "must be a dollar amount above 0 with at most two decimals",
              FIX_AI_SPEND_CAP_USD),
  };
  EXPECT_EQ(problems_of(e), expected);
  // The same bytes reach standard error, and no secret given is among them.
  auto start = [&] {
    try {
      Settings::from_env(e);
    } catch (const ConfigError& error) {
      std::string text = error.format_startup_block();
      bool leaked = text.find("marker") != std::string::npos || text.find(shared_key) != std::string::npos;
      // This runs in the exit test's child process, where a failed EXPECT would not reach the
      // parent. Exit code 2 stands apart from the expected 1, so a wrong or leaking block shows up
      // as a wrong code.
      if (text != block(expected) || leaked) std::exit(2);
    }
    // Has to end the process itself: if it returned, EXPECT_EXIT would fail because the statement
    // did not exit.
    load_settings(e);
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(1),
              "^halvane: configuration invalid - 19 problem\\(s\\), not starting\n");
}

// Three faulty values are set: an absent key file, an unknown APNs environment and a directory in
// place of the account file. With push off none is reported, and the fields hold what unset
// variables would give.
TEST_F(FromEnv, SwitchedOffPushLooksAtNoNativePushVariable) {
  Environment e = valid();
  e["HALVANE_APNS_KEY_FILE"] = (media_.path() / "missing.p8").string();
  e["HALVANE_APNS_ENVIRONMENT"] = "staging";
  e["HALVANE_FCM_SERVICE_ACCOUNT_FILE"] = media_.path().string();
  e["HALVANE_PUSH"] = "off";
  // from_env throws on any problem, so getting past this line already shows the three values were
  // not judged.
  Settings s = Settings::from_env(e);
  EXPECT_EQ(s.apns_key_pem, std::nullopt);
  EXPECT_EQ(s.apns_key_id, std::nullopt);
  EXPECT_EQ(s.apns_environment, "production");
  EXPECT_EQ(s.fcm_service_account, std::nullopt);
  e["HALVANE_PUSH"] = "maybe";
  // The refused switch is the single problem, so the native push variables stay unread here as
  // well. The extra parentheses keep the macro from splitting its argument at the commas inside
  // the braces.
  EXPECT_EQ(problems_of(e), (std::vector{invalid("HALVANE_PUSH", "must be on or off, or unset", FIX_PUSH)}));
}

TEST_F(FromEnv, TheMapsKeyIsComparedOnlyWhenBothKeysWereTaken) {
  const std::string key = std::string(30, 'k');
  const std::string SAME =
      "must not be the same key as HALVANE_GOOGLE_PLACES_API_KEY: every browser that opens the map is given it";
  // An absent optional leaves the variable unset, which differs from setting it to an empty
  // string.
  struct Case {
    std::optional<std::string> places;
    std::optional<std::string> maps;
    std::vector<ConfigProblem> problems;
  };
  // Keys that differ in the last character, or just in case, count as different. The two "short"
  // values are equal, but each fails its own length check first, so no sameness problem is added.
  const Case cases[] = {
      {std::nullopt, key, {}},
      {key, std::string(29, 'k') + "K", {}},
      {key, std::string(30, 'K'), {}},
      {key, key, {invalid("HALVANE_GOOGLE_MAPS_BROWSER_KEY", SAME, FIX_GOOGLE_MAPS_BROWSER_KEY)}},
      {"short",
       "short",
       {invalid("HALVANE_GOOGLE_PLACES_API_KEY", "must be one key of 30 to 100 printable characters with no spaces",
                FIX_GOOGLE_PLACES_API_KEY),
        invalid("HALVANE_GOOGLE_MAPS_BROWSER_KEY", "must be one key of 30 to 100 printable characters with no spaces",
                FIX_GOOGLE_MAPS_BROWSER_KEY)}},
  };
  for (const auto& c : cases) {
    Environment e = valid();
    if (c.places) e["HALVANE_GOOGLE_PLACES_API_KEY"] = *c.places;
    if (c.maps) e["HALVANE_GOOGLE_MAPS_BROWSER_KEY"] = *c.maps;
    EXPECT_EQ(problems_of(e), c.problems) << c.places.value_or("-") << " / " << c.maps.value_or("-");
  }
}

TEST_F(FromEnv, AValidEnvironmentGivesTheRecordAndItsDerivedValues) {
  Environment minimal = valid();
  Settings plain = Settings::from_env(minimal);
  // Without a worker URL the override stays empty and worker_database_url() falls back to the main
  // URL.
  EXPECT_EQ(plain.worker_database_url_override, "");
  EXPECT_EQ(plain.worker_database_url(), "postgresql+psycopg://u:db-secret@db:5432/x");
  EXPECT_EQ(load_settings(minimal), plain);

  Environment e = valid();
  e["HALVANE_WORKER_DATABASE_URL"] = "postgresql://w:worker-secret@db/x";
  e["HALVANE_LOG_LEVEL"] = "DEBUG";
  e["HALVANE_NTFY_URL"] = "https://ntfy.example/";
  e["HALVANE_NTFY_TOPIC"] = "alerts";
  e["HALVANE_PUBLISH_IP"] = "FE80::0001";
  e["HALVANE_SPEAKER_SUBNETS"] = "192.168.20.7/24, 10.0.1.0/24";
  e["HALVANE_SEED_HOME"] = R"({"name":" Home ","tz":"Europe/London","lat":51.5,"lon":-0.12})";
  e["HALVANE_SEED_OWNER_EMAIL"] = "owner@example.com";
  e["HALVANE_SEED_OWNER_PASSWORD"] = "a long password";
  e["HALVANE_SONOS"] = "on";
  e["HALVANE_SONOS_CLIENT_KEY"] = "sonos-key";
  e["HALVANE_SONOS_CLIENT_SECRET"] = "sonos-secret";
  e["HALVANE_OVERPASS_URL"] = "off";
  e["HALVANE_EMAIL"] = "brevo";
  e["HALVANE_BREVO_API_KEY"] = "brevo-secret";
  e["HALVANE_EMAIL_FROM"] = "no-reply@example.com";
  e["HALVANE_OPENROUTER_API_KEY"] = std::string(20, 'o');
  e["HALVANE_AI_READS_PER_MONTH"] = "0";
  e["HALVANE_AI_SPEND_CAP_USD"] = "12.5";
  e["HALVANE_NATIVE_MAPS"] = "off";
  Settings s = Settings::from_env(e);
  EXPECT_EQ(s.database_url, "postgresql+psycopg://u:db-secret@db:5432/x");
  EXPECT_EQ(s.worker_database_url(), "postgresql+psycopg://w:worker-secret@db/x");
  EXPECT_EQ(s.seed_owner_password, "a long password");
  EXPECT_EQ(s.sonos_client_secret, "sonos-secret");
  EXPECT_EQ(s.brevo_api_key, "brevo-secret");
  EXPECT_TRUE(s.served_over_https());
  EXPECT_EQ(s.passkey_rp_id(), "hub.example");
  EXPECT_TRUE(s.notifications_enabled());
  EXPECT_TRUE(s.email_enabled());
  EXPECT_FALSE(s.shared_ai());  // a key, but no reads to spend
  EXPECT_EQ(s.push_transports(), std::vector<std::string>{});
  // The text holds no database URL, password, client secret or API key, so several of those are
  // checked through their fields above. A field added to or moved within to_string has to be
  // changed here too.
  EXPECT_EQ(
      to_string(s),
      "Settings(public_base_url='https://Hub.Example:8443', lan_base_url='http://192.168.1.10:3598', "
      "media_dir='" +
          media_.path().string() +
          "', tz_default='Europe/London', log_level='debug', "
          "rate_limit_per_min=60, rate_limit_session_per_min=180, ntfy_url='https://ntfy.example', "
          "ntfy_topic='alerts', tts_voice='en_GB-alba-medium', piper_path='/opt/piper/bin/piper', "
          "ytdlp_path='/opt/yt-dlp/bin/yt-dlp', cliairplay_path='/usr/local/bin/cliairplay', publish_ip='fe80::1', "
          "homekit_port=51826, speaker_subnets=['192.168.20.0/24', '10.0.1.0/24'], "
          "seed_home=SeedHome(name='Home', tz='Europe/London', lat=51.5, lon=-0.12), "
          "seed_owner_email='owner@example.com', alexa_skill_id='', alexa_sh_client_id='', "
          "alexa_per_household_per_min=60, alexa_global_per_min=1200, webauthn_rp_id=None, "
          "backup_dir='/srv/halvane/backups', llm_default_provider=None, worker_lane=None, home_assistant=False, "
          "agents=False, sonos=True, sonos_client_key='sonos-key', overpass_url=None, first_sight_per_day=40, "
          "first_sight_per_person=5, push=False, vapid_subject=None, apns_key_id=None, "
          "apns_environment='production', fcm_service_account=None, app_bundle_id=None, app_ios_team_id=None, "
          "app_android_sha256=[], app_min_build=0, email='brevo', email_from='no-reply@example.com', "
          "support_email=None, terms_url=None, privacy_url=None, cookies_url=None, ai_reads_per_month=0, "
          "first_sight_per_household=10, email_daily_quota=300, ai_spend_cap_usd=12.50, "
          "google_places_monthly_cap=4000, native_maps=False)");
}

// Each variable lands in its own field, however alike its neighbours are: values that differ from every default
// and from each other, each read back from the one field it names.
TEST_F(FromEnv, EachVariableReachesItsOwnField) {
  using Field = std::function<std::string(const Settings&)>;
  // Turns a member pointer into a function that shows that member as text, so fields of different
  // types fit one table.
  const auto number = [](std::int64_t Settings::*field) -> Field {
    return [field](const Settings& s) { return std::to_string(s.*field); };
  };
  // An unset field reads "None", which no row expects, so a variable that reaches no field fails
  // its row.
  const auto text = [](std::optional<std::string> Settings::*field) -> Field {
    return [field](const Settings& s) { return (s.*field).value_or("None"); };
  };
  const auto on_off = [](bool Settings::*field) -> Field {
    return [field](const Settings& s) { return s.*field ? "on" : "off"; };
  };
  // Each value serves as input and as expected output, so a row needs text that the reader hands
  // back unchanged. Many numbers sit one beside their default, such as 61 against 60.
  const struct {
    const char* name;
    const char* value;
    Field field;
  } cases[] = {
      {"HALVANE_RATE_LIMIT_PER_MIN", "61", number(&Settings::rate_limit_per_min)},
      {"HALVANE_RATE_LIMIT_SESSION_PER_MIN", "181", number(&Settings::rate_limit_session_per_min)},
      {"HALVANE_HOMEKIT_PORT", "51827", number(&Settings::homekit_port)},
      {"HALVANE_FIRST_SIGHT_PER_DAY", "41", number(&Settings::first_sight_per_day)},
      {"HALVANE_FIRST_SIGHT_PER_PERSON", "6", number(&Settings::first_sight_per_person)},
      {"HALVANE_FIRST_SIGHT_PER_HOUSEHOLD", "11", number(&Settings::first_sight_per_household)},
      {"HALVANE_APP_MIN_BUILD", "7", number(&Settings::app_min_build)},
      {"HALVANE_GOOGLE_PLACES_MONTHLY_CAP", "3999", number(&Settings::google_places_monthly_cap)},
      {"HALVANE_AI_READS_PER_MONTH", "16", number(&Settings::ai_reads_per_month)},
      {"HALVANE_EMAIL_DAILY_QUOTA", "301", number(&Settings::email_daily_quota)},
      {"HALVANE_ALEXA_PER_HOUSEHOLD_PER_MIN", "62", number(&Settings::alexa_per_household_per_min)},
      {"HALVANE_ALEXA_GLOBAL_PER_MIN", "1201", number(&Settings::alexa_global_per_min)},
      {"HALVANE_TERMS_URL", "https://example.com/terms", text(&Settings::terms_url)},
      {"HALVANE_PRIVACY_URL", "https://example.com/privacy", text(&Settings::privacy_url)},
      {"HALVANE_COOKIES_URL", "https://example.com/cookies", text(&Settings::cookies_url)},
      {"HALVANE_WEBAUTHN_RP_ID", "passkeys.example", text(&Settings::webauthn_rp_id)},
      {"HALVANE_WORKER_LANE", "slow", text(&Settings::worker_lane)},
      {"HALVANE_LLM_DEFAULT_PROVIDER", "provider-x", text(&Settings::llm_default_provider)},
      {"HALVANE_HOME_ASSISTANT", "on", on_off(&Settings::home_assistant)},
      {"HALVANE_AGENTS", "on", on_off(&Settings::agents)},
      {"HALVANE_BACKUP_DIR", "/srv/elsewhere", [](const Settings& s) { return s.backup_dir.string(); }},
  };
  Environment e = valid();
  // All rows go into one environment before it is read. If the per-day and per-person limits were
  // swapped, 41 would be read back as 6.
  for (const auto& c : cases) e[c.name] = c.value;
  const Settings s = Settings::from_env(e);
  for (const auto& c : cases) EXPECT_EQ(c.field(s), c.value) << c.name;
}

}  // namespace
