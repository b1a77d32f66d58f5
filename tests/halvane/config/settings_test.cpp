#include "halvane/config/settings.h"

#include <gtest/gtest.h>

#include "halvane/config/constants.h"

namespace {

using halvane::config::ConfigError;
using halvane::config::ConfigProblem;
using halvane::config::FcmServiceAccount;
using halvane::config::Settings;

Settings minimal() {
  return Settings(Settings::Required{"postgresql+psycopg://u:db-password@db/x", "c2VjcmV0", "https://hub.example",
                                     "http://192.168.1.10:3598", "/srv/media", "Europe/London"});
}

TEST(SettingsRecord, OnlyTheSixRequiredFieldsGiveEveryDefault) {
  Settings s = minimal();
  EXPECT_EQ(s.log_level, "info");
  EXPECT_EQ(s.rate_limit_per_min, 60);
  EXPECT_EQ(s.rate_limit_session_per_min, 180);
  EXPECT_EQ(s.homekit_port, 51826);
  EXPECT_EQ(s.alexa_per_household_per_min, 60);
  EXPECT_EQ(s.alexa_global_per_min, 1200);
  EXPECT_EQ(s.first_sight_per_day, 40);
  EXPECT_EQ(s.first_sight_per_person, 5);
  EXPECT_EQ(s.first_sight_per_household, 10);
  EXPECT_EQ(s.ai_reads_per_month, 15);
  EXPECT_EQ(s.email_daily_quota, 300);
  EXPECT_EQ(s.google_places_monthly_cap, 4000);
  EXPECT_EQ(s.app_min_build, 0);
  EXPECT_EQ(s.apns_environment, "production");
  EXPECT_EQ(s.email, "off");
  EXPECT_EQ(s.cliairplay_path, "/usr/local/bin/cliairplay");
  EXPECT_EQ(s.cliairplay_path, halvane::config::DEFAULT_CLIAIRPLAY_PATH);
  EXPECT_EQ(s.piper_path, "/opt/piper/bin/piper");
  EXPECT_EQ(s.ytdlp_path, "/opt/yt-dlp/bin/yt-dlp");
  EXPECT_EQ(s.backup_dir, "/srv/halvane/backups");
  EXPECT_EQ(s.overpass_url, std::string(halvane::config::DEFAULT_OVERPASS_URL));
  EXPECT_TRUE(s.native_maps);
  EXPECT_FALSE(s.home_assistant || s.agents || s.sonos || s.push);
  EXPECT_TRUE(s.speaker_subnets.empty() && s.app_android_sha256.empty());
  EXPECT_TRUE(s.ntfy_url.empty() && s.ntfy_topic.empty() && s.worker_database_url_override.empty());
  EXPECT_TRUE(s.alexa_skill_id.empty() && s.alexa_sh_secret.empty() && s.alexa_sh_client_id.empty() &&
              s.alexa_sh_client_secret.empty());
  EXPECT_FALSE(s.publish_ip || s.seed_home || s.webauthn_rp_id || s.fcm_service_account || s.ai_spend_cap_usd);
}

TEST(SettingsRecord, PrintedFormLeavesEverySecretOut) {
  Settings s = minimal();
  s.seed_owner_password = "marker-owner-password";
  s.alexa_sh_secret = "marker-alexa-secret";
  s.alexa_sh_client_secret = "marker-alexa-client-secret";
  s.sonos_client_secret = "marker-sonos";
  s.vapid_private_key = "marker-vapid";
  s.vapid_previous_private_key = "marker-vapid-previous";
  s.apns_key_pem = "marker-apns-pem";
  s.brevo_api_key = "marker-brevo";
  s.openrouter_api_key = "marker-openrouter";
  s.google_places_api_key = "marker-places";
  s.google_maps_browser_key = "marker-maps";
  s.masjidbox_api_key = "marker-masjidbox";
  s.worker_database_url_override = "postgresql+psycopg://w:marker-worker@db/x";
  s.fcm_service_account = FcmServiceAccount{"fcm@project.example", "marker-fcm-key", "project-id"};
  s.ai_spend_cap_usd = halvane::config::Dollars{1250};
  std::string printed = to_string(s);
  for (const char* hidden :
       {"marker", "db-password", "c2VjcmV0", "database_url", "secret_key", "password", "alexa_sh_secret",
        "client_secret", "vapid_private", "vapid_previous", "apns_key_pem", "brevo", "openrouter", "places_api_key",
        "maps_browser_key", "masjidbox", "private_key", "override"}) {
    EXPECT_EQ(printed.find(hidden), std::string::npos) << hidden << " in " << printed;
  }
  EXPECT_NE(printed.find("fcm_service_account=FcmServiceAccount(client_email='fcm@project.example', "
                         "project_id='project-id')"),
            std::string::npos);
  EXPECT_NE(printed.find("ai_spend_cap_usd=12.50"), std::string::npos);
  // Shown fields by name, in declaration order.
  std::size_t last = 0;
  for (const char* field : {"Settings(public_base_url='https://hub.example'",
                            "lan_base_url=", "media_dir=", "tz_default=", "log_level=", "publish_ip=None",
                            "speaker_subnets=[]", "seed_home=None", "push=False", "email='off'", "native_maps=True)"}) {
    std::size_t at = printed.find(field, last);
    ASSERT_NE(at, std::string::npos) << field << " after " << last << " in " << printed;
    last = at;
  }
}

TEST(SettingsRecord, CopiesCompareByValueAndDerivedValuesFollowTheCopy) {
  Settings original = minimal();
  EXPECT_EQ(original, minimal());
  Settings copy = original;
  copy.database_url = "postgresql+psycopg://other@db/x";
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.worker_database_url(), "postgresql+psycopg://u:db-password@db/x");
  EXPECT_EQ(copy.worker_database_url(), "postgresql+psycopg://other@db/x");
  copy.worker_database_url_override = "postgresql+psycopg://worker@db/x";
  EXPECT_EQ(copy.worker_database_url(), "postgresql+psycopg://worker@db/x");
}

TEST(SettingsDerived, PushTransportsFollowTheSwitchAndWhatIsComplete) {
  auto with = [](bool push, bool apns, bool fcm) {
    Settings s = minimal();
    s.push = push;
    if (apns) {
      s.apns_key_pem = "pem";
      s.apns_key_id = "ABCDEFGHIJ";
      s.app_ios_team_id = "TEAM123456";
      s.app_bundle_id = "com.example.app";
    }
    if (fcm) s.fcm_service_account = FcmServiceAccount{"a@b.c", "pem", "project"};
    return s;
  };
  struct Case {
    Settings settings;
    std::vector<std::string> transports;
    bool apns;
    bool fcm;
  };
  Settings incomplete = with(true, true, true);
  incomplete.app_bundle_id = std::nullopt;
  const Case cases[] = {
      {with(false, true, true), {}, false, false},
      {with(true, false, false), {"webpush"}, false, false},
      {with(true, true, false), {"webpush", "apns"}, true, false},
      {incomplete, {"webpush", "fcm"}, false, true},
      {with(true, true, true), {"webpush", "apns", "fcm"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.push_transports(), c.transports);
    EXPECT_EQ(c.settings.apns_enabled(), c.apns);
    EXPECT_EQ(c.settings.fcm_enabled(), c.fcm);
  }
}

TEST(SettingsDerived, HttpsAndPasskeyHostComeFromThePublicAddress) {
  struct Case {
    const char* public_base_url;
    std::optional<std::string> override_rp_id;
    bool https;
    const char* rp_id;
  };
  const Case cases[] = {
      {"HTTPS://Hub.EXAMPLE:8443/x", std::nullopt, true, "hub.example"},
      {"http://[::1]:80", std::nullopt, false, "::1"},
      {"https://u:p@hub.example", std::nullopt, true, "hub.example"},
      {"https://hub.example", "localhost", true, "localhost"},
      {"https://hub.example", "", true, "hub.example"},
  };
  for (const auto& c : cases) {
    Settings s = minimal();
    s.public_base_url = c.public_base_url;
    s.webauthn_rp_id = c.override_rp_id;
    EXPECT_EQ(s.served_over_https(), c.https) << c.public_base_url;
    EXPECT_EQ(s.passkey_rp_id(), c.rp_id) << c.public_base_url;
    EXPECT_EQ(halvane::config::HttpsView(s).served_over_https(), c.https) << c.public_base_url;
  }
}

TEST(SettingsDerived, FeatureSwitchesNeedTheirKeyAndANonZeroAllowance) {
  Settings s = minimal();
  EXPECT_FALSE(s.shared_ai() || s.google_places_on() || s.masjidbox_on() || s.email_enabled() ||
               s.notifications_enabled() || s.alexa_smarthome_enabled());
  s.openrouter_api_key = "key";
  s.google_places_api_key = "key";
  s.masjidbox_api_key = "key";
  s.ntfy_url = "https://ntfy.example";
  s.alexa_sh_secret = "secret";
  s.email = "brevo";
  EXPECT_TRUE(s.shared_ai() && s.google_places_on() && s.masjidbox_on() && s.email_enabled() &&
              s.alexa_smarthome_enabled());
  EXPECT_FALSE(s.notifications_enabled());  // the topic is missing
  s.ntfy_topic = "alerts";
  EXPECT_TRUE(s.notifications_enabled());
  s.ai_reads_per_month = 0;
  s.google_places_monthly_cap = 0;
  s.email = "Brevo";
  EXPECT_FALSE(s.shared_ai() || s.google_places_on() || s.email_enabled());
}

TEST(StartupBlock, RendersEveryProblemInOrderCharacterForCharacter) {
  EXPECT_STREQ(ConfigError({}).what(), "configuration invalid - 0 problem(s)");
  EXPECT_EQ(ConfigError({}).format_startup_block(), "halvane: configuration invalid - 0 problem(s), not starting");

  ConfigError one({{"HALVANE_SECRET_KEY", "required, and there is no default that keeps the service correct", "missing",
                    "generate one with openssl rand -base64 32"}});
  EXPECT_STREQ(one.what(), "configuration invalid - 1 problem(s)");
  EXPECT_EQ(one.format_startup_block(),
            "halvane: configuration invalid - 1 problem(s), not starting\n"
            "\n"
            "  name:    HALVANE_SECRET_KEY\n"
            "  problem: required, and there is no default that keeps the service correct\n"
            "  status:  missing\n"
            "  fix:     generate one with openssl rand -base64 32");

  ConfigError two(
      {{"HALVANE_X", "a → b — § “q” 'r'", "invalid", "fix … one"}, {"HALVANE_X", "second", "missing", "fix two"}});
  EXPECT_EQ(two.problems().size(), 2u);
  EXPECT_EQ(two.format_startup_block(),
            "halvane: configuration invalid - 2 problem(s), not starting\n\n"
            "  name:    HALVANE_X\n  problem: a → b — § “q” 'r'\n  status:  invalid\n  fix:     fix … one\n\n"
            "  name:    HALVANE_X\n  problem: second\n  status:  missing\n  fix:     fix two");
}

TEST(SettingsConstants, FixTextsQuoteTheLimitsInForce) {
  using namespace halvane::config;
  EXPECT_EQ(GOOGLE_PLACES_MONTHLY_CAP_MAX, 5705);
  EXPECT_TRUE(FIX_GOOGLE_PLACES_MONTHLY_CAP.ends_with(
      "from 0 to 5705 (0 turns Nearby's Google rows off), or leave it unset for 4000"));
  EXPECT_TRUE(FIX_APNS.ends_with("HALVANE_APP_BUNDLE_ID; " + FIX_NATIVE_PUSH));
  EXPECT_EQ(FIX_HOMEKIT_PORT,
            "set HALVANE_HOMEKIT_PORT to a free TCP port from 1 to 65535 in .env, or leave it unset for 51826");
  EXPECT_EQ(FIX_ALEXA_PER_HOUSEHOLD_PER_MIN,
            "set HALVANE_ALEXA_PER_HOUSEHOLD_PER_MIN to the Alexa requests one household may make a minute, a whole "
            "number from 1 to 10000, or leave it unset for 60");
  EXPECT_EQ(FIX_AI_READS_PER_MONTH,
            "set HALVANE_AI_READS_PER_MONTH to a whole number from 0 to 1000 (0 means no shared AI reads), or leave "
            "it unset for 15");
  EXPECT_EQ(FIX_CLIAIRPLAY_PATH,
            "set HALVANE_CLIAIRPLAY_PATH to the absolute path of the cliairplay binary, or leave it unset for "
            "/usr/local/bin/cliairplay");
  EXPECT_EQ(FIX_NATIVE_MAPS, "set HALVANE_NATIVE_MAPS to on or off in .env, or leave it unset for on");
  EXPECT_EQ(FIX_SEED_PASSWORD_LENGTH,
            "set HALVANE_SEED_OWNER_PASSWORD to at least 12 characters in .env, for example the output of openssl "
            "rand -base64 18");
  EXPECT_TRUE(fix_legal_url("privacy").starts_with("set HALVANE_PRIVACY_URL to the https:// address"));
  EXPECT_TRUE(FIX_MASJIDBOX_PUBLISHABLE_KEY.find(std::string("(it starts ") + std::string(MASJIDBOX_SERVER_KEY_PREFIX) +
                                                 ")") != std::string::npos);
  EXPECT_EQ(MASJIDBOX_SERVER_KEY_PREFIX.size(), 12u);
}

}  // namespace
