// Building the server's settings from its environment: every reader in a fixed order with one shared problem
// list (the order of the problems in the startup block), the one check that spans two variables, then either
// the record or ConfigError with every problem.
#include <cstdlib>

#include "halvane/config/readers.h"
#include "halvane/config/settings.h"
#include "halvane/fs/files.h"
#include "halvane/process/process.h"

namespace halvane::config {
namespace {

// Outside the record, where the readers' names are not hidden by the fields of the same names.
Settings read_settings(const Environment& env) {
  using namespace readers;
  Problems problems;

  auto database = database_url(env, problems);
  auto worker_database = database_url(env, problems, "HALVANE_WORKER_DATABASE_URL", FIX_WORKER_DATABASE_URL, false);
  auto secret = secret_key(env, problems);
  auto public_base = base_url(env, problems, "HALVANE_PUBLIC_BASE_URL", FIX_PUBLIC_BASE_URL);
  auto lan_base = base_url(env, problems, "HALVANE_LAN_BASE_URL", FIX_LAN_BASE_URL);
  auto media = media_dir(env, problems);
  auto tz = tz_default(env, problems);
  auto level = log_level(env, problems);
  auto rate = per_minute(env, problems, "HALVANE_RATE_LIMIT_PER_MIN", DEFAULT_RATE_LIMIT_PER_MIN, FIX_RATE_LIMIT);
  auto rate_session = per_minute(env, problems, "HALVANE_RATE_LIMIT_SESSION_PER_MIN",
                                 DEFAULT_RATE_LIMIT_SESSION_PER_MIN, FIX_RATE_LIMIT_SESSION);
  auto [ntfy_url, ntfy_topic] = ntfy(env, problems);
  auto voice = tts_voice(env, problems);
  auto piper = piper_path(env, problems);
  auto ytdlp = ytdlp_path(env, problems);
  auto cliairplay = cliairplay_path(env, problems);
  auto publish = publish_ip(env, problems);
  auto homekit = port(env, problems, "HALVANE_HOMEKIT_PORT", DEFAULT_HOMEKIT_PORT, FIX_HOMEKIT_PORT);
  auto subnets = speaker_subnets(env, problems);
  auto home = seed_home(env, problems);
  auto [owner_email, owner_password] = seed_owner(env, problems);
  auto skill = alexa_skill_id(env, problems);
  auto smarthome = alexa_smarthome(env, problems);
  auto rp_id = webauthn_rp_id(env, problems);
  auto backups = backup_dir(env, problems);
  auto provider = llm_default_provider(env, problems);
  auto lane = worker_lane(env, problems);
  auto assistant = home_assistant(env, problems);
  auto agents_on = agents(env, problems);
  auto sonos_read = sonos(env, problems);
  auto overpass = overpass_url(env, problems);
  auto sight_day =
      whole_number_between(env, problems, "HALVANE_FIRST_SIGHT_PER_DAY",
                           {FIRST_SIGHT_PER_DAY_DEFAULT, 0, FIRST_SIGHT_PER_DAY_MAX}, FIX_FIRST_SIGHT_PER_DAY);
  auto sight_person =
      whole_number_between(env, problems, "HALVANE_FIRST_SIGHT_PER_PERSON",
                           {FIRST_SIGHT_PER_PERSON_DEFAULT, FIRST_SIGHT_PER_PERSON_MIN, FIRST_SIGHT_PER_PERSON_MAX},
                           FIX_FIRST_SIGHT_PER_PERSON);
  auto push_read = push(env, problems);
  auto bundle = app_pattern(env, problems, "HALVANE_APP_BUNDLE_ID", is_app_bundle_id, FIX_APP_BUNDLE_ID);
  auto team = app_pattern(env, problems, "HALVANE_APP_IOS_TEAM_ID", is_ios_team_id, FIX_APP_IOS_TEAM_ID);
  auto fingerprints = app_android_sha256(env, problems);
  auto min_build =
      whole_number_between(env, problems, "HALVANE_APP_MIN_BUILD", {0, 0, APP_MIN_BUILD_MAX}, FIX_APP_MIN_BUILD);
  // The native transports are looked at only while push is on: with it off their files are never opened.
  Apns apns_read;
  std::optional<FcmServiceAccount> account;
  if (push_read.on) {
    apns_read = apns(env, problems);
    account = fcm(env, problems);
  }
  auto email_read = email(env, problems);
  auto support = support_email(env, problems);
  auto terms = legal_url(env, problems, "terms");
  auto privacy = legal_url(env, problems, "privacy");
  auto cookies = legal_url(env, problems, "cookies");
  auto openrouter = openrouter_api_key(env, problems);
  auto places_key = google_key(env, problems, "HALVANE_GOOGLE_PLACES_API_KEY", FIX_GOOGLE_PLACES_API_KEY);
  auto places_cap = whole_number_between(env, problems, "HALVANE_GOOGLE_PLACES_MONTHLY_CAP",
                                         {GOOGLE_PLACES_MONTHLY_CAP_DEFAULT, 0, GOOGLE_PLACES_MONTHLY_CAP_MAX},
                                         FIX_GOOGLE_PLACES_MONTHLY_CAP);
  auto maps_key = google_key(env, problems, "HALVANE_GOOGLE_MAPS_BROWSER_KEY", FIX_GOOGLE_MAPS_BROWSER_KEY);
  // Every browser that opens the map is given the Maps key, so it must never be the Places key.
  if (maps_key && !maps_key->empty() && maps_key == places_key) {
    problems.push_back(ConfigProblem{
        "HALVANE_GOOGLE_MAPS_BROWSER_KEY",
        "must not be the same key as HALVANE_GOOGLE_PLACES_API_KEY: every browser that opens the map is given it",
        std::string(STATUS_INVALID), FIX_GOOGLE_MAPS_BROWSER_KEY});
  }
  auto maps_native = native_maps(env, problems);
  auto masjidbox = masjidbox_key(env, problems);
  auto ai_reads = whole_number_between(env, problems, "HALVANE_AI_READS_PER_MONTH",
                                       {AI_READS_PER_MONTH_DEFAULT, 0, AI_READS_PER_MONTH_MAX}, FIX_AI_READS_PER_MONTH);
  auto sight_household = whole_number_between(
      env, problems, "HALVANE_FIRST_SIGHT_PER_HOUSEHOLD",
      {FIRST_SIGHT_PER_HOUSEHOLD_DEFAULT, FIRST_SIGHT_PER_HOUSEHOLD_MIN, FIRST_SIGHT_PER_HOUSEHOLD_MAX},
      FIX_FIRST_SIGHT_PER_HOUSEHOLD);
  auto quota = whole_number_between(env, problems, "HALVANE_EMAIL_DAILY_QUOTA",
                                    {EMAIL_DAILY_QUOTA_DEFAULT, EMAIL_DAILY_QUOTA_MIN, EMAIL_DAILY_QUOTA_MAX},
                                    FIX_EMAIL_DAILY_QUOTA);
  auto alexa_household = whole_number_between(
      env, problems, "HALVANE_ALEXA_PER_HOUSEHOLD_PER_MIN",
      {ALEXA_PER_HOUSEHOLD_PER_MIN_DEFAULT, ALEXA_PER_HOUSEHOLD_PER_MIN_MIN, ALEXA_PER_HOUSEHOLD_PER_MIN_MAX},
      FIX_ALEXA_PER_HOUSEHOLD_PER_MIN);
  auto alexa_global = whole_number_between(
      env, problems, "HALVANE_ALEXA_GLOBAL_PER_MIN",
      {ALEXA_GLOBAL_PER_MIN_DEFAULT, ALEXA_GLOBAL_PER_MIN_MIN, ALEXA_GLOBAL_PER_MIN_MAX}, FIX_ALEXA_GLOBAL_PER_MIN);
  auto spend_cap = ai_spend_cap_usd(env, problems);

  if (!problems.empty() || !database || !secret || !public_base || !lan_base || !media || !tz) {
    throw ConfigError(std::move(problems));
  }

  Settings s(Settings::Required{*database, *secret, *public_base, *lan_base, *media, *tz});
  s.log_level = level;
  s.rate_limit_per_min = rate;
  s.rate_limit_session_per_min = rate_session;
  s.ntfy_url = ntfy_url;
  s.ntfy_topic = ntfy_topic;
  s.tts_voice = voice;
  s.piper_path = piper;
  s.ytdlp_path = ytdlp;
  s.cliairplay_path = cliairplay;
  s.publish_ip = publish;
  s.homekit_port = homekit;
  s.speaker_subnets = subnets;
  s.seed_home = home;
  s.seed_owner_email = owner_email;
  s.seed_owner_password = owner_password;
  s.alexa_skill_id = skill;
  s.alexa_sh_secret = smarthome[0];
  s.alexa_sh_client_id = smarthome[1];
  s.alexa_sh_client_secret = smarthome[2];
  s.alexa_per_household_per_min = alexa_household;
  s.alexa_global_per_min = alexa_global;
  s.webauthn_rp_id = rp_id;
  s.backup_dir = backups;
  s.llm_default_provider = provider;
  s.worker_lane = lane;
  s.home_assistant = assistant;
  s.agents = agents_on;
  s.sonos = sonos_read.on;
  s.sonos_client_key = sonos_read.client_key;
  s.sonos_client_secret = sonos_read.client_secret;
  s.overpass_url = overpass;
  s.first_sight_per_day = sight_day;
  s.first_sight_per_person = sight_person;
  s.push = push_read.on;
  s.vapid_private_key = push_read.vapid_private_key;
  s.vapid_previous_private_key = push_read.vapid_previous_private_key;
  s.vapid_subject = push_read.vapid_subject;
  s.apns_key_pem = apns_read.key_pem;
  s.apns_key_id = apns_read.key_id;
  s.apns_environment = apns_read.environment;
  s.fcm_service_account = account;
  s.app_bundle_id = bundle;
  s.app_ios_team_id = team;
  s.app_android_sha256 = fingerprints;
  s.app_min_build = min_build;
  s.email = email_read.provider;
  s.brevo_api_key = email_read.brevo_api_key;
  s.email_from = email_read.sender;
  s.support_email = support;
  s.terms_url = terms;
  s.privacy_url = privacy;
  s.cookies_url = cookies;
  s.openrouter_api_key = openrouter;
  s.ai_reads_per_month = ai_reads;
  s.first_sight_per_household = sight_household;
  s.email_daily_quota = quota;
  s.ai_spend_cap_usd = spend_cap;
  s.google_places_api_key = places_key;
  s.google_places_monthly_cap = places_cap;
  s.google_maps_browser_key = maps_key;
  s.masjidbox_api_key = masjidbox;
  s.native_maps = maps_native;
  s.worker_database_url_override = worker_database.value_or("");
  return s;
}

}  // namespace

Settings Settings::from_env(const Environment& environment) { return read_settings(environment); }

Settings load_settings(const Environment& environment) {
  try {
    return Settings::from_env(environment);
  } catch (const ConfigError& error) {
    fs::write_to_stderr(error.format_startup_block() + "\n");
    std::exit(1);
  }
}

Settings load_settings() {
  Environment environment;
  for (const std::string& entry : process::environment_entries()) {
    std::string_view pair(entry);
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return load_settings(environment);
}

}  // namespace halvane::config
