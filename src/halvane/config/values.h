// The values the server's settings agree on: defaults, limits, the words each switch takes, the groups of
// variables read together, the vendor prefixes, and the fix text of every problem. Texts that quote a default
// or a limit are built from the constant they quote, so the words and the rule cannot drift apart. Nothing here
// reads the environment, a file or the network.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "halvane/config/constants.h"

namespace halvane::config {

// ---- Defaults ----------------------------------------------------------------------------------------------
inline constexpr int DEFAULT_RATE_LIMIT_PER_MIN = 60;
inline constexpr int DEFAULT_RATE_LIMIT_SESSION_PER_MIN = 180;
inline constexpr std::string_view DEFAULT_TTS_VOICE = "en_GB-alba-medium";
inline constexpr std::string_view DEFAULT_YTDLP_PATH = "/opt/yt-dlp/bin/yt-dlp";
inline constexpr std::string_view DEFAULT_PIPER_PATH = "/opt/piper/bin/piper";
inline constexpr std::string_view DEFAULT_BACKUP_DIR = "/srv/halvane/backups";
inline constexpr std::string_view DEFAULT_OVERPASS_URL = "https://overpass-api.de/api/interpreter";

// ---- Accepted words ----------------------------------------------------------------------------------------
inline constexpr std::array<std::string_view, 2> DATABASE_SCHEMES = {"postgresql+psycopg", "postgresql"};
inline constexpr std::array<std::string_view, 4> LOG_LEVELS = {"debug", "info", "warning", "error"};
inline constexpr std::string_view WORKER_LANE_FAST = "fast";
inline constexpr std::string_view WORKER_LANE_SLOW = "slow";
inline constexpr std::array<std::string_view, 2> WORKER_LANES = {WORKER_LANE_FAST, WORKER_LANE_SLOW};
inline constexpr std::string_view SWITCH_ON = "on";  // every on/off switch takes these two words
inline constexpr std::string_view SWITCH_OFF = "off";
inline constexpr std::string_view EMAIL_BREVO = "brevo";
inline constexpr std::string_view EMAIL_OFF = "off";
inline constexpr std::string_view APNS_PRODUCTION = "production";
inline constexpr std::string_view APNS_SANDBOX = "sandbox";
inline constexpr std::string_view OVERPASS_OFF = "off";

// ---- Groups of variables read together ---------------------------------------------------------------------
inline constexpr std::array<std::string_view, 3> ALEXA_SH_NAMES = {
    "HALVANE_ALEXA_SH_SECRET", "HALVANE_ALEXA_SH_CLIENT_ID", "HALVANE_ALEXA_SH_CLIENT_SECRET"};
inline constexpr std::array<std::string_view, 2> SONOS_NAMES = {"HALVANE_SONOS_CLIENT_KEY",
                                                                "HALVANE_SONOS_CLIENT_SECRET"};
inline constexpr std::array<std::string_view, 3> PUSH_NAMES = {
    "HALVANE_VAPID_PRIVATE_KEY", "HALVANE_VAPID_PREVIOUS_PRIVATE_KEY", "HALVANE_VAPID_SUBJECT"};
inline constexpr std::array<std::string_view, 3> APNS_NAMES = {"HALVANE_APNS_KEY_FILE", "HALVANE_APNS_KEY_ID",
                                                               "HALVANE_APNS_ENVIRONMENT"};
inline constexpr std::array<std::string_view, 1> FCM_NAMES = {"HALVANE_FCM_SERVICE_ACCOUNT_FILE"};
inline constexpr std::array<std::string_view, 4> APP_NAMES = {"HALVANE_APP_BUNDLE_ID", "HALVANE_APP_IOS_TEAM_ID",
                                                              "HALVANE_APP_ANDROID_SHA256", "HALVANE_APP_MIN_BUILD"};
inline constexpr std::array<std::string_view, 4> SEED_HOME_KEYS = {"name", "tz", "lat", "lon"};
// The legal pages and the variable of each.
std::string_view legal_url_variable(std::string_view page);  // "terms", "privacy" or "cookies"

// ---- Limits ------------------------------------------------------------------------------------------------
inline constexpr int SECRET_KEY_MIN_BYTES = 32;
inline constexpr int PORT_MIN = 1;
inline constexpr int PORT_MAX = 65535;
inline constexpr int ALEXA_SH_SECRET_MIN = 32;
inline constexpr int LLM_PROVIDER_NAME_MAX = 100;
inline constexpr int SONOS_CLIENT_MAX = 200;
inline constexpr int VAPID_SUBJECT_MAX = 200;
inline constexpr std::int64_t APP_MIN_BUILD_MAX = 2100000000;
inline constexpr std::size_t PUSH_KEY_FILE_MAX = 65536;
inline constexpr int FCM_CLIENT_EMAIL_MAX = 320;
inline constexpr int EMAIL_FROM_MAX = 254;
inline constexpr int LEGAL_URL_MAX = 300;
inline constexpr int OVERPASS_URL_MAX = 300;
inline constexpr int OPENROUTER_API_KEY_MIN = 20;
inline constexpr int OPENROUTER_API_KEY_MAX = 256;
inline constexpr int GOOGLE_API_KEY_MIN = 30;
inline constexpr int GOOGLE_API_KEY_MAX = 100;
inline constexpr int MASJIDBOX_API_KEY_MIN = 20;
inline constexpr int MASJIDBOX_API_KEY_MAX = 200;
inline constexpr int SEED_PASSWORD_MIN = 12;

// Whole-number settings: default and inclusive bounds.
inline constexpr std::int64_t FIRST_SIGHT_PER_DAY_DEFAULT = 40;
inline constexpr std::int64_t FIRST_SIGHT_PER_DAY_MAX = 1000;
inline constexpr std::int64_t FIRST_SIGHT_PER_PERSON_DEFAULT = 5;
inline constexpr std::int64_t FIRST_SIGHT_PER_PERSON_MIN = 1;
inline constexpr std::int64_t FIRST_SIGHT_PER_PERSON_MAX = 50;
inline constexpr std::int64_t FIRST_SIGHT_PER_HOUSEHOLD_DEFAULT = 10;
inline constexpr std::int64_t FIRST_SIGHT_PER_HOUSEHOLD_MIN = 1;
inline constexpr std::int64_t FIRST_SIGHT_PER_HOUSEHOLD_MAX = 200;
inline constexpr std::int64_t AI_READS_PER_MONTH_DEFAULT = 15;
inline constexpr std::int64_t AI_READS_PER_MONTH_MAX = 1000;
inline constexpr std::int64_t EMAIL_DAILY_QUOTA_DEFAULT = 300;
inline constexpr std::int64_t EMAIL_DAILY_QUOTA_MIN = 1;
inline constexpr std::int64_t EMAIL_DAILY_QUOTA_MAX = 100000;
inline constexpr std::int64_t ALEXA_PER_HOUSEHOLD_PER_MIN_DEFAULT = 60;
inline constexpr std::int64_t ALEXA_PER_HOUSEHOLD_PER_MIN_MIN = 1;
inline constexpr std::int64_t ALEXA_PER_HOUSEHOLD_PER_MIN_MAX = 10000;
inline constexpr std::int64_t ALEXA_GLOBAL_PER_MIN_DEFAULT = 1200;
inline constexpr std::int64_t ALEXA_GLOBAL_PER_MIN_MIN = 1;
inline constexpr std::int64_t ALEXA_GLOBAL_PER_MIN_MAX = 100000;
inline constexpr std::int64_t GOOGLE_PLACES_FREE_PRO_CALLS = 5000;
inline constexpr std::int64_t GOOGLE_PLACES_MONTHLY_CAP_DEFAULT = 4000;
// The free calls and 705 more: the month's Place Details Pro spend stays inside the free credit.
inline constexpr std::int64_t GOOGLE_PLACES_MONTHLY_CAP_MAX = GOOGLE_PLACES_FREE_PRO_CALLS + 705;

// MasjidBox's live key prefixes: the secret (server) key and the publishable (mobile) key.
inline constexpr std::string_view MASJIDBOX_SERVER_KEY_PREFIX = "mbx_sk_live_";
inline constexpr std::string_view MASJIDBOX_PUBLISHABLE_KEY_PREFIX = "mbx_pk_live_";

// ---- Fix texts ---------------------------------------------------------------------------------------------
extern const std::string FIX_DATABASE_URL;
extern const std::string FIX_WORKER_DATABASE_URL;
extern const std::string FIX_SECRET_KEY;
extern const std::string FIX_PUBLIC_BASE_URL;
extern const std::string FIX_LAN_BASE_URL;
extern const std::string FIX_MEDIA_DIR_SET;
extern const std::string FIX_TZ_DEFAULT;
extern const std::string FIX_LOG_LEVEL;
extern const std::string FIX_RATE_LIMIT;
extern const std::string FIX_RATE_LIMIT_SESSION;
extern const std::string FIX_NTFY_PAIR;
extern const std::string FIX_NTFY_URL;
extern const std::string FIX_SEED_HOME;
extern const std::string FIX_SEED_OWNER;
extern const std::string FIX_SEED_PASSWORD_LENGTH;
extern const std::string FIX_TTS_VOICE;
extern const std::string FIX_YTDLP_PATH;
extern const std::string FIX_CLIAIRPLAY_PATH;
extern const std::string FIX_PIPER_PATH;
extern const std::string FIX_SPEAKER_SUBNETS;
extern const std::string FIX_PUBLISH_IP;
extern const std::string FIX_HOMEKIT_PORT;
extern const std::string FIX_ALEXA_SKILL_ID;
extern const std::string FIX_ALEXA_SH_SECRET;
extern const std::string FIX_ALEXA_SH_CLIENT_ID;
extern const std::string FIX_ALEXA_SH_TRIO;
extern const std::string FIX_ALEXA_PER_HOUSEHOLD_PER_MIN;
extern const std::string FIX_ALEXA_GLOBAL_PER_MIN;
extern const std::string FIX_WEBAUTHN_RP_ID;
extern const std::string FIX_BACKUP_DIR;
extern const std::string FIX_LLM_DEFAULT_PROVIDER;
extern const std::string FIX_WORKER_LANE;
extern const std::string FIX_HOME_ASSISTANT;
extern const std::string FIX_AGENTS;
extern const std::string FIX_SONOS;
extern const std::string FIX_SONOS_CLIENT;
extern const std::string FIX_NATIVE_MAPS;
extern const std::string FIX_OVERPASS_URL;
extern const std::string FIX_PUSH;
extern const std::string FIX_VAPID_KEY;
extern const std::string FIX_VAPID_PREVIOUS_KEY;
extern const std::string FIX_VAPID_SUBJECT;
extern const std::string FIX_NATIVE_PUSH;
extern const std::string FIX_APNS;
extern const std::string FIX_APNS_ENVIRONMENT;
extern const std::string FIX_FCM;
extern const std::string FIX_APP_BUNDLE_ID;
extern const std::string FIX_APP_IOS_TEAM_ID;
extern const std::string FIX_APP_ANDROID_SHA256;
extern const std::string FIX_APP_MIN_BUILD;
extern const std::string FIX_EMAIL;
extern const std::string FIX_BREVO_API_KEY;
extern const std::string FIX_EMAIL_FROM;
extern const std::string FIX_SUPPORT_EMAIL;
extern const std::string FIX_EMAIL_DAILY_QUOTA;
extern const std::string FIX_OPENROUTER_API_KEY;
extern const std::string FIX_AI_READS_PER_MONTH;
extern const std::string FIX_AI_SPEND_CAP_USD;
extern const std::string FIX_FIRST_SIGHT_PER_DAY;
extern const std::string FIX_FIRST_SIGHT_PER_PERSON;
extern const std::string FIX_FIRST_SIGHT_PER_HOUSEHOLD;
extern const std::string FIX_GOOGLE_PLACES_API_KEY;
extern const std::string FIX_GOOGLE_PLACES_MONTHLY_CAP;
extern const std::string FIX_GOOGLE_MAPS_BROWSER_KEY;
extern const std::string FIX_MASJIDBOX_API_KEY;
extern const std::string FIX_MASJIDBOX_PUBLISHABLE_KEY;
// The fix of a legal page's variable, by page ("terms", "privacy" or "cookies").
const std::string& fix_legal_url(std::string_view page);

}  // namespace halvane::config
