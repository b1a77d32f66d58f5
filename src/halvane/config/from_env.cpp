// Building the server's settings from its environment: every reader in a fixed order with one shared problem
// list (the order of the problems in the startup block), the one check that spans two variables, then either
// the record or ConfigError with every problem.
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

#include "halvane/config/readers.h"
#include "halvane/config/settings.h"
#include "halvane/fs/files.h"
#include "halvane/process/process.h"

namespace halvane::config {
namespace {

// The record as it is read: the settings with their defaults, the problems found so far, and whether a setting
// with no default was left without a value.
struct Reading {
  // The fields with no default hold no usable value until require() has filled them, so the record
  // must not be handed out while `incomplete` is set.
  Settings s{Settings::Required{}};
  // Filled in the order the steps run. A single entry is enough to make read_settings() throw
  // instead of returning the record.
  readers::Problems p;
  // Kept apart from the problem list, so a required field left unset stops read_settings() even
  // when the list is empty.
  bool incomplete = false;
};

// A setting with no default: set when it reads, and the record left incomplete when it does not.
template <class T>
void require(Reading& r, T& field, std::optional<T> value) {
  // The value is moved out of the optional into the field. Without one the field keeps what it was
  // built with, and only the flag tells that this is not a real setting.
  if (value) {
    field = std::move(*value);
  } else {
    // A flag rather than a throw: the steps after this one still run, and their problems end up in
    // the same ConfigError.
    r.incomplete = true;
  }
}

// One setting, or the few read together, from its variables into its fields. The order of the table is the order
// of the problems in the startup block.
using Step = void (*)(const Environment& e, Reading& r);

// The readers by their own names: no row is a member of the record, whose fields of the same names would hide them.
using namespace readers;

// The lambdas capture nothing, which is what lets them convert to plain function pointers in a
// constexpr array. Besides the order of the problems, two places depend on the order of the rows:
// the native transports come after push, and the comparison of the Google keys comes after both
// keys are read.
constexpr Step STEPS[] = {
    [](const Environment& e, Reading& r) { require(r, r.s.database_url, database_url(e, r.p)); },
    [](const Environment& e, Reading& r) {
      // This does not go through require(): when the reader gives no value the field becomes an
      // empty string and the record is not marked incomplete, so only an entry in the problem list
      // stops the start here.
      r.s.worker_database_url_override =
          database_url(e, r.p, "HALVANE_WORKER_DATABASE_URL", FIX_WORKER_DATABASE_URL, false).value_or("");
    },
    [](const Environment& e, Reading& r) { require(r, r.s.secret_key, secret_key(e, r.p)); },
    [](const Environment& e, Reading& r) {
      require(r, r.s.public_base_url, base_url(e, r.p, "HALVANE_PUBLIC_BASE_URL", FIX_PUBLIC_BASE_URL));
    },
    [](const Environment& e, Reading& r) {
      require(r, r.s.lan_base_url, base_url(e, r.p, "HALVANE_LAN_BASE_URL", FIX_LAN_BASE_URL));
    },
    [](const Environment& e, Reading& r) { require(r, r.s.media_dir, media_dir(e, r.p)); },
    [](const Environment& e, Reading& r) { require(r, r.s.tz_default, tz_default(e, r.p)); },
    [](const Environment& e, Reading& r) { r.s.log_level = log_level(e, r.p); },
    [](const Environment& e, Reading& r) {
      // Assigned straight from the reader, which is handed the default, so there is no missing
      // case to pass to require().
      r.s.rate_limit_per_min =
          per_minute(e, r.p, "HALVANE_RATE_LIMIT_PER_MIN", DEFAULT_RATE_LIMIT_PER_MIN, FIX_RATE_LIMIT);
    },
    [](const Environment& e, Reading& r) {
      r.s.rate_limit_session_per_min = per_minute(e, r.p, "HALVANE_RATE_LIMIT_SESSION_PER_MIN",
                                                  DEFAULT_RATE_LIMIT_SESSION_PER_MIN, FIX_RATE_LIMIT_SESSION);
    },
    [](const Environment& e, Reading& r) { std::tie(r.s.ntfy_url, r.s.ntfy_topic) = ntfy(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.tts_voice = tts_voice(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.piper_path = piper_path(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.ytdlp_path = ytdlp_path(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.cliairplay_path = cliairplay_path(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.publish_ip = publish_ip(e, r.p); },
    [](const Environment& e, Reading& r) {
      r.s.homekit_port = port(e, r.p, "HALVANE_HOMEKIT_PORT", DEFAULT_HOMEKIT_PORT, FIX_HOMEKIT_PORT);
    },
    [](const Environment& e, Reading& r) { r.s.speaker_subnets = speaker_subnets(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.seed_home = seed_home(e, r.p); },
    [](const Environment& e, Reading& r) {
      // One call gives both values and std::tie assigns them by position: the email first, then
      // the password.
      std::tie(r.s.seed_owner_email, r.s.seed_owner_password) = seed_owner(e, r.p);
    },
    [](const Environment& e, Reading& r) { r.s.alexa_skill_id = alexa_skill_id(e, r.p); },
    [](const Environment& e, Reading& r) {
      // The three names bind by position, so their order has to match the order in which
      // alexa_smarthome() returns its values.
      auto [secret, client_id, client_secret] = alexa_smarthome(e, r.p);
      r.s.alexa_sh_secret = std::move(secret);
      r.s.alexa_sh_client_id = std::move(client_id);
      r.s.alexa_sh_client_secret = std::move(client_secret);
    },
    [](const Environment& e, Reading& r) { r.s.webauthn_rp_id = webauthn_rp_id(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.backup_dir = backup_dir(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.llm_default_provider = llm_default_provider(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.worker_lane = worker_lane(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.home_assistant = home_assistant(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.agents = agents(e, r.p); },
    [](const Environment& e, Reading& r) {
      // The result is kept in a local so that its strings can be moved into the record one by one.
      Sonos read = sonos(e, r.p);
      r.s.sonos = read.on;
      r.s.sonos_client_key = std::move(read.client_key);
      r.s.sonos_client_secret = std::move(read.client_secret);
    },
    [](const Environment& e, Reading& r) { r.s.overpass_url = overpass_url(e, r.p); },
    [](const Environment& e, Reading& r) {
      // The braces hold the default, the lowest and the highest value, in that order. The lowest
      // is 0 here, while the per-person limit in the next step has a lower bound of its own.
      r.s.first_sight_per_day =
          whole_number_between(e, r.p, "HALVANE_FIRST_SIGHT_PER_DAY",
                               {FIRST_SIGHT_PER_DAY_DEFAULT, 0, FIRST_SIGHT_PER_DAY_MAX}, FIX_FIRST_SIGHT_PER_DAY);
    },
    [](const Environment& e, Reading& r) {
      r.s.first_sight_per_person = whole_number_between(
          e, r.p, "HALVANE_FIRST_SIGHT_PER_PERSON",
          {FIRST_SIGHT_PER_PERSON_DEFAULT, FIRST_SIGHT_PER_PERSON_MIN, FIRST_SIGHT_PER_PERSON_MAX},
          FIX_FIRST_SIGHT_PER_PERSON);
    },
    [](const Environment& e, Reading& r) {
      Push read = push(e, r.p);
      // The step for the native transports reads this field to decide whether to run, so it has to
      // be set before that step; moved below it, the transports would be judged by the field's
      // initial value.
      r.s.push = read.on;
      r.s.vapid_private_key = std::move(read.vapid_private_key);
      r.s.vapid_previous_private_key = std::move(read.vapid_previous_private_key);
      r.s.vapid_subject = std::move(read.vapid_subject);
    },
    [](const Environment& e, Reading& r) {
      // The bundle id and the iOS team id share one reader; the function passed in is the rule
      // that tells them apart.
      r.s.app_bundle_id = app_pattern(e, r.p, "HALVANE_APP_BUNDLE_ID", is_app_bundle_id, FIX_APP_BUNDLE_ID);
    },
    [](const Environment& e, Reading& r) {
      r.s.app_ios_team_id = app_pattern(e, r.p, "HALVANE_APP_IOS_TEAM_ID", is_ios_team_id, FIX_APP_IOS_TEAM_ID);
    },
    [](const Environment& e, Reading& r) { r.s.app_android_sha256 = app_android_sha256(e, r.p); },
    [](const Environment& e, Reading& r) {
      // Default and lowest are both 0, so leaving the variable out gives the same number as the
      // smallest one allowed.
      r.s.app_min_build =
          whole_number_between(e, r.p, "HALVANE_APP_MIN_BUILD", {0, 0, APP_MIN_BUILD_MAX}, FIX_APP_MIN_BUILD);
    },
    // The native transports are looked at only while push is on: with it off their files are never opened.
    [](const Environment& e, Reading& r) {
      // Returning here adds no problem and leaves the four transport fields as the record was
      // built, so a bad APNs or FCM value goes unreported until push is turned on.
      if (!r.s.push) return;
      Apns read = apns(e, r.p);
      r.s.apns_key_pem = std::move(read.key_pem);
      r.s.apns_key_id = std::move(read.key_id);
      r.s.apns_environment = std::move(read.environment);
      r.s.fcm_service_account = fcm(e, r.p);
    },
    [](const Environment& e, Reading& r) {
      Email read = email(e, r.p);
      // The provider, its key and the sender come from one reader call, so email settings that
      // depend on each other are reported at one place in the list.
      r.s.email = std::move(read.provider);
      r.s.brevo_api_key = std::move(read.brevo_api_key);
      r.s.email_from = std::move(read.sender);
    },
    [](const Environment& e, Reading& r) { r.s.support_email = support_email(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.terms_url = legal_url(e, r.p, "terms"); },
    [](const Environment& e, Reading& r) { r.s.privacy_url = legal_url(e, r.p, "privacy"); },
    [](const Environment& e, Reading& r) { r.s.cookies_url = legal_url(e, r.p, "cookies"); },
    [](const Environment& e, Reading& r) { r.s.openrouter_api_key = openrouter_api_key(e, r.p); },
    [](const Environment& e, Reading& r) {
      r.s.google_places_api_key =
          google_key(e, r.p, "HALVANE_GOOGLE_PLACES_API_KEY", FIX_GOOGLE_PLACES_API_KEY);
    },
    [](const Environment& e, Reading& r) {
      // A cap of 0 is within the range, since the lowest value is given as 0 and not as a constant
      // of its own.
      r.s.google_places_monthly_cap = whole_number_between(
          e, r.p, "HALVANE_GOOGLE_PLACES_MONTHLY_CAP",
          {GOOGLE_PLACES_MONTHLY_CAP_DEFAULT, 0, GOOGLE_PLACES_MONTHLY_CAP_MAX}, FIX_GOOGLE_PLACES_MONTHLY_CAP);
    },
    [](const Environment& e, Reading& r) {
      r.s.google_maps_browser_key =
          google_key(e, r.p, "HALVANE_GOOGLE_MAPS_BROWSER_KEY", FIX_GOOGLE_MAPS_BROWSER_KEY);
    },
    // Every browser that opens the map is given the Maps key, so it must never be the Places key.
    [](const Environment&, Reading& r) {
      // This step works on the record alone and reads no variable, so both key steps must have run
      // before it; placed earlier, it would compare fields that are not filled yet.
      const auto& maps_key = r.s.google_maps_browser_key;
      // The first test keeps an unset Maps key from being dereferenced, and the second keeps two
      // empty keys from counting as the same key. With both variables set to K1 the problem is
      // added; with K1 and K2, or with no Maps key, nothing happens.
      if (maps_key && !maps_key->empty() && maps_key == r.s.google_places_api_key) {
        // The problem is filed under the Maps variable and quotes neither key. The record itself
        // is left alone: the new entry is what makes read_settings() throw.
        r.p.push_back(ConfigProblem{
            "HALVANE_GOOGLE_MAPS_BROWSER_KEY",
            "must not be the same key as HALVANE_GOOGLE_PLACES_API_KEY: every browser that opens the map is given it",
            std::string(STATUS_INVALID), FIX_GOOGLE_MAPS_BROWSER_KEY});
      }
    },
    [](const Environment& e, Reading& r) { r.s.native_maps = native_maps(e, r.p); },
    [](const Environment& e, Reading& r) { r.s.masjidbox_api_key = masjidbox_key(e, r.p); },
    [](const Environment& e, Reading& r) {
      r.s.ai_reads_per_month =
          whole_number_between(e, r.p, "HALVANE_AI_READS_PER_MONTH",
                               {AI_READS_PER_MONTH_DEFAULT, 0, AI_READS_PER_MONTH_MAX}, FIX_AI_READS_PER_MONTH);
    },
    [](const Environment& e, Reading& r) {
      // Read on its own: no step compares this limit with the per-day or per-person one.
      r.s.first_sight_per_household = whole_number_between(
          e, r.p, "HALVANE_FIRST_SIGHT_PER_HOUSEHOLD",
          {FIRST_SIGHT_PER_HOUSEHOLD_DEFAULT, FIRST_SIGHT_PER_HOUSEHOLD_MIN, FIRST_SIGHT_PER_HOUSEHOLD_MAX},
          FIX_FIRST_SIGHT_PER_HOUSEHOLD);
    },
    [](const Environment& e, Reading& r) {
      r.s.email_daily_quota =
          whole_number_between(e, r.p, "HALVANE_EMAIL_DAILY_QUOTA",
                               {EMAIL_DAILY_QUOTA_DEFAULT, EMAIL_DAILY_QUOTA_MIN, EMAIL_DAILY_QUOTA_MAX},
                               FIX_EMAIL_DAILY_QUOTA);
    },
    [](const Environment& e, Reading& r) {
      r.s.alexa_per_household_per_min = whole_number_between(
          e, r.p, "HALVANE_ALEXA_PER_HOUSEHOLD_PER_MIN",
          {ALEXA_PER_HOUSEHOLD_PER_MIN_DEFAULT, ALEXA_PER_HOUSEHOLD_PER_MIN_MIN, ALEXA_PER_HOUSEHOLD_PER_MIN_MAX},
          FIX_ALEXA_PER_HOUSEHOLD_PER_MIN);
    },
    [](const Environment& e, Reading& r) {
      // The limit for all households together is likewise not compared with the per-household
      // limit read just before.
      r.s.alexa_global_per_min = whole_number_between(
          e, r.p, "HALVANE_ALEXA_GLOBAL_PER_MIN",
          {ALEXA_GLOBAL_PER_MIN_DEFAULT, ALEXA_GLOBAL_PER_MIN_MIN, ALEXA_GLOBAL_PER_MIN_MAX},
          FIX_ALEXA_GLOBAL_PER_MIN);
    },
    [](const Environment& e, Reading& r) { r.s.ai_spend_cap_usd = ai_spend_cap_usd(e, r.p); },
};

// Either returns a complete record or throws ConfigError; a half-read record never leaves this
// function.
Settings read_settings(const Environment& environment) {
  Reading reading;
  // The loop does not stop at the first problem: with three bad variables, one start reports all
  // three instead of one per attempt.
  for (const Step step : STEPS) step(environment, reading);
  // Both tests are needed, because the flag and the list are set independently. The list can be
  // moved away, as the reading is dropped when the throw leaves.
  if (!reading.p.empty() || reading.incomplete) throw ConfigError(std::move(reading.p));
  // The move is written out because `reading.s` is a member and not a local variable of its own: a
  // plain return would copy the whole record.
  return std::move(reading.s);
}

}  // namespace

// Lets ConfigError reach the caller, unlike load_settings(), which ends the process on it.
Settings Settings::from_env(const Environment& environment) { return read_settings(environment); }

// Returns only with a valid record. Exceptions other than ConfigError are not caught here and pass
// on to the caller.
Settings load_settings(const Environment& environment) {
  try {
    return Settings::from_env(environment);
  } catch (const ConfigError& error) {
    // Written before the exit, since nothing after std::exit() runs here; the added line feed ends
    // the last line of the block.
    fs::write_to_stderr(error.format_startup_block() + "\n");
    // Ends the process with status 1. Static objects are still destroyed, but locals of the
    // callers are not, so nothing may rely on their destructors when the configuration is bad.
    std::exit(1);
  }
}

Settings load_settings() {
  Environment environment;
  for (const std::string& entry : process::environment_entries()) {
    std::string_view pair(entry);
    // Only the first equals sign separates name from value, so A=b=c gives the name A and the
    // value b=c, and A= gives an empty value.
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace() does not replace an existing entry: if the environment holds A=1 and later A=2,
    // the value stays 1.
    environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  // Goes to the overload that takes a map, so bad settings end the process here too.
  return load_settings(environment);
}

}  // namespace halvane::config
