// The server's settings: one record of every value the server takes from its environment, read once at start
// by Settings::from_env, which gathers every problem of the environment before it refuses, so that one failed
// start names every variable still wrong in one startup block. The record answers the settings derived from
// its fields (which transports push, whether the service is served over https, ...). Shared code reads the https
// answer through the server's settings view of the security headers (HttpsView).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halvane/config/values.h"
#include "halvane/error_types.h"
#include "halvane/server/web.h"

namespace halvane::config {

// The one home the first start creates; built only after every check passed.
struct SeedHome {
  std::string name;
  std::string tz;
  double lat = 0;
  double lon = 0;
  friend bool operator==(const SeedHome&, const SeedHome&) = default;
};

// What FCM's sending needs of a Firebase service account's JSON key. The private key stays out of the printed
// form.
struct FcmServiceAccount {
  std::string client_email;
  std::string private_key;  // PEM of an RSA private key
  std::string project_id;
  friend bool operator==(const FcmServiceAccount&, const FcmServiceAccount&) = default;
};
std::string to_string(const SeedHome& home);
std::string to_string(const FcmServiceAccount& account);

// A dollar amount kept exactly, in cents.
struct Dollars {
  std::int64_t cents = 0;
  friend bool operator==(const Dollars&, const Dollars&) = default;
};
std::string to_string(Dollars amount);  // "12.50"

// Every problem from_env found, in the order found. Message: "configuration invalid - N problem(s)".
class ConfigError : public Error {
 public:
  explicit ConfigError(std::vector<ConfigProblem> problems);
  std::string_view kind() const noexcept override { return "ConfigError"; }
  const std::vector<ConfigProblem>& problems() const { return problems_; }
  // startup_block of "halvane" and the problems.
  std::string format_startup_block() const { return startup_block("halvane", problems_); }

 private:
  std::vector<ConfigProblem> problems_;
};

struct Settings {
  // The six settings that have no default: a record cannot be made without them.
  struct Required {
    std::string database_url;
    std::string secret_key;
    std::string public_base_url;
    std::string lan_base_url;
    std::filesystem::path media_dir;
    std::string tz_default;
  };
  explicit Settings(Required required);

  // Hidden fields (left out of the printed form) are marked so.
  std::string database_url;  // hidden
  std::string secret_key;    // hidden
  std::string public_base_url;
  std::string lan_base_url;
  std::filesystem::path media_dir;
  std::string tz_default;
  std::string log_level = "info";
  std::int64_t rate_limit_per_min = DEFAULT_RATE_LIMIT_PER_MIN;
  std::int64_t rate_limit_session_per_min = DEFAULT_RATE_LIMIT_SESSION_PER_MIN;
  std::string ntfy_url;
  std::string ntfy_topic;
  std::string tts_voice{DEFAULT_TTS_VOICE};
  std::string piper_path{DEFAULT_PIPER_PATH};
  std::string ytdlp_path{DEFAULT_YTDLP_PATH};
  std::string cliairplay_path{DEFAULT_CLIAIRPLAY_PATH};
  std::optional<std::string> publish_ip;
  std::int64_t homekit_port = DEFAULT_HOMEKIT_PORT;
  std::vector<std::string> speaker_subnets;
  std::optional<SeedHome> seed_home;
  std::optional<std::string> seed_owner_email;
  std::optional<std::string> seed_owner_password;  // hidden
  std::string alexa_skill_id;
  std::string alexa_sh_secret;  // hidden
  std::string alexa_sh_client_id;
  std::string alexa_sh_client_secret;  // hidden
  std::int64_t alexa_per_household_per_min = ALEXA_PER_HOUSEHOLD_PER_MIN_DEFAULT;
  std::int64_t alexa_global_per_min = ALEXA_GLOBAL_PER_MIN_DEFAULT;
  std::optional<std::string> webauthn_rp_id;
  std::filesystem::path backup_dir{DEFAULT_BACKUP_DIR};
  std::optional<std::string> llm_default_provider;
  std::optional<std::string> worker_lane;
  bool home_assistant = false;
  bool agents = false;
  bool sonos = false;
  std::optional<std::string> sonos_client_key;
  std::optional<std::string> sonos_client_secret;  // hidden
  std::optional<std::string> overpass_url{std::string(DEFAULT_OVERPASS_URL)};
  std::int64_t first_sight_per_day = FIRST_SIGHT_PER_DAY_DEFAULT;
  std::int64_t first_sight_per_person = FIRST_SIGHT_PER_PERSON_DEFAULT;
  bool push = false;
  std::optional<std::string> vapid_private_key;           // hidden
  std::optional<std::string> vapid_previous_private_key;  // hidden
  std::optional<std::string> vapid_subject;
  std::optional<std::string> apns_key_pem;  // hidden
  std::optional<std::string> apns_key_id;
  std::string apns_environment{APNS_PRODUCTION};
  std::optional<FcmServiceAccount> fcm_service_account;  // shown by its own printed form
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> app_ios_team_id;
  std::vector<std::string> app_android_sha256;
  std::int64_t app_min_build = 0;
  std::string email{EMAIL_OFF};
  std::optional<std::string> brevo_api_key;  // hidden
  std::optional<std::string> email_from;
  std::optional<std::string> support_email;
  std::optional<std::string> terms_url;
  std::optional<std::string> privacy_url;
  std::optional<std::string> cookies_url;
  std::optional<std::string> openrouter_api_key;  // hidden
  std::int64_t ai_reads_per_month = AI_READS_PER_MONTH_DEFAULT;
  std::int64_t first_sight_per_household = FIRST_SIGHT_PER_HOUSEHOLD_DEFAULT;
  std::int64_t email_daily_quota = EMAIL_DAILY_QUOTA_DEFAULT;
  std::optional<Dollars> ai_spend_cap_usd;
  std::optional<std::string> google_places_api_key;  // hidden
  std::int64_t google_places_monthly_cap = GOOGLE_PLACES_MONTHLY_CAP_DEFAULT;
  std::optional<std::string> google_maps_browser_key;  // hidden
  std::optional<std::string> masjidbox_api_key;        // hidden
  bool native_maps = true;
  std::string worker_database_url_override;  // hidden; empty when unset

  // ---- Derived settings, worked out from the fields on every call ----
  const std::string& worker_database_url() const;
  bool shared_ai() const;
  bool google_places_on() const;
  bool masjidbox_on() const;
  bool apns_enabled() const;
  bool fcm_enabled() const;
  std::vector<std::string> push_transports() const;  // "webpush", then "apns", then "fcm"
  bool email_enabled() const;
  bool served_over_https() const;  // the public base URL's scheme is https, letter case aside
  std::string passkey_rp_id() const;
  bool notifications_enabled() const;
  bool alexa_smarthome_enabled() const;

  // Reads nothing but `environment` (and the files and directories its values name). Raises ConfigError with
  // every problem found.
  static Settings from_env(const Environment& environment);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The record by name: "Settings(" and every shown field as name=value in declaration order; hidden fields are
// absent, never masked.
std::string to_string(const Settings& settings);

// from_env of `environment`; on ConfigError writes the startup block and one line feed to standard error and
// ends the process with status 1.
Settings load_settings(const Environment& environment);
// The same with the process environment, read here once.
Settings load_settings();

// The server's settings as the security headers read them.
class HttpsView : public server::SettingsView {
 public:
  explicit HttpsView(Settings settings) : settings_(std::move(settings)) {}
  bool served_over_https() const override { return settings_.served_over_https(); }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

}  // namespace halvane::config
