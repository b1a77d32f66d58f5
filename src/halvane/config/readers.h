// The readers of the server's environment: one per variable, or per small group of variables that only make
// sense together. Each takes the environment and the shared problem list, appends one problem per fault (the
// variable's name, never its value, save where a refused subnet entry, a seed zone or a media path is quoted)
// and answers its value, its default or none; none raises for a bad value. Every value is stripped of white
// space at both ends first, so a blank value is an unset one. Settings::from_env calls them in a fixed order,
// which is the order of the problems in the startup block.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvane/config/settings.h"

namespace halvane::config::readers {

using Problems = std::vector<ConfigProblem>;
using Text = std::optional<std::string>;

// ---- Core service settings ----
Text required(const Environment& environ, Problems& problems, std::string_view name, const std::string& fix);
Text database_url(const Environment& environ, Problems& problems, std::string_view name = "HALVANE_DATABASE_URL",
                  const std::string& fix = FIX_DATABASE_URL, bool required = true);
Text secret_key(const Environment& environ, Problems& problems);
Text base_url(const Environment& environ, Problems& problems, std::string_view name, const std::string& fix);
std::optional<std::filesystem::path> media_dir(const Environment& environ, Problems& problems);

// ---- Time zone, log level, request limits and notifications ----
Text tz_default(const Environment& environ, Problems& problems);
std::string log_level(const Environment& environ, Problems& problems);
std::int64_t per_minute(const Environment& environ, Problems& problems, std::string_view name, std::int64_t fallback,
                        const std::string& fix);
std::pair<std::string, std::string> ntfy(const Environment& environ, Problems& problems);  // url, topic

// ---- Bounded whole numbers and ports ----
struct Bounds {
  std::int64_t fallback;
  std::int64_t lowest;
  std::int64_t highest;
};
std::int64_t whole_number_between(const Environment& environ, Problems& problems, std::string_view name, Bounds bounds,
                                  const std::string& fix);
std::int64_t port(const Environment& environ, Problems& problems, std::string_view name, std::int64_t fallback,
                  const std::string& fix);

// ---- Switches and operator choices ----
bool home_assistant(const Environment& environ, Problems& problems);
bool agents(const Environment& environ, Problems& problems);
bool native_maps(const Environment& environ, Problems& problems);
Text worker_lane(const Environment& environ, Problems& problems);
Text llm_default_provider(const Environment& environ, Problems& problems);
std::filesystem::path backup_dir(const Environment& environ, Problems& problems);
Text webauthn_rp_id(const Environment& environ, Problems& problems);

// ---- Speech tools, AirPlay sender and speaker subnets ----
std::string tts_voice(const Environment& environ, Problems& problems);
std::string piper_path(const Environment& environ, Problems& problems);
std::string ytdlp_path(const Environment& environ, Problems& problems);
std::string cliairplay_path(const Environment& environ, Problems& problems);
Text publish_ip(const Environment& environ, Problems& problems);
std::vector<std::string> speaker_subnets(const Environment& environ, Problems& problems);

// ---- First-start seeds ----
std::optional<SeedHome> seed_home(const Environment& environ, Problems& problems);
std::pair<Text, Text> seed_owner(const Environment& environ, Problems& problems);  // email, password

// ---- Alexa, Sonos, push, app identity ----
std::string alexa_skill_id(const Environment& environ, Problems& problems);
std::array<std::string, 3> alexa_smarthome(const Environment& environ, Problems& problems);  // secret, id, secret

struct Sonos {
  bool on = false;
  Text client_key;
  Text client_secret;
  bool operator==(const Sonos&) const = default;
};
Sonos sonos(const Environment& environ, Problems& problems);

struct Push {
  bool on = false;
  Text vapid_private_key;
  Text vapid_previous_private_key;
  Text vapid_subject;
  bool operator==(const Push&) const = default;
};
Push push(const Environment& environ, Problems& problems);

using Pattern = bool (*)(std::string_view);
bool is_app_bundle_id(std::string_view value);
bool is_ios_team_id(std::string_view value);
Text app_pattern(const Environment& environ, Problems& problems, std::string_view name, Pattern pattern,
                 const std::string& fix);
std::vector<std::string> app_android_sha256(const Environment& environ, Problems& problems);

// ---- APNs, FCM, e-mail, legal pages, outside keys, Overpass ----
struct Apns {
  Text key_pem;
  Text key_id;
  std::string environment{APNS_PRODUCTION};
  bool operator==(const Apns&) const = default;
};
Apns apns(const Environment& environ, Problems& problems);
std::optional<FcmServiceAccount> fcm(const Environment& environ, Problems& problems);
std::optional<FcmServiceAccount> fcm_service_account(std::string_view text);

struct Email {
  std::string provider{EMAIL_OFF};
  Text brevo_api_key;
  Text sender;
  bool operator==(const Email&) const = default;
};
Email email(const Environment& environ, Problems& problems);
Text support_email(const Environment& environ, Problems& problems);
bool is_bare_address(std::string_view value);
Text legal_url(const Environment& environ, Problems& problems, std::string_view page);

Text openrouter_api_key(const Environment& environ, Problems& problems);
Text google_key(const Environment& environ, Problems& problems, std::string_view name, const std::string& fix);
Text masjidbox_key(const Environment& environ, Problems& problems);
std::optional<Dollars> ai_spend_cap_usd(const Environment& environ, Problems& problems);
Text overpass_url(const Environment& environ, Problems& problems);

}  // namespace halvane::config::readers
