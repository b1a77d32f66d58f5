/*
 * Holds the advice shown to an operator when a setting is wrong: for each variable, a sentence
 * that says what to set and often what leaving it unset means. Most are constant strings built
 * once at program start, with limits and defaults taken from the shared constants so that the
 * advice follows when a number changes. Two helpers give on/off switches and bounded whole numbers
 * one wording. The legal pages are looked up by page name instead, and an unknown name raises
 * ValueError. The strings are initialised from top to bottom, so one that uses another must stand
 * below it, and start-up code in other source files cannot count on them being ready.
 */
#include "halvane/config/values.h"

#include "halvane/error_types.h"

namespace halvane::config {
namespace {

std::string number(std::int64_t value) { return std::to_string(value); }
// Makes a std::string of a view so that it can be joined with +, which does not accept a string
// literal and a std::string_view together.
std::string text(std::string_view value) { return std::string(value); }

// Placeholders of the kinds the texts describe: never a real operator's host or address.
constexpr std::string_view EXAMPLE_PUBLIC_HOST = "halvane.example.com";
// Same value as EXAMPLE_PUBLIC_HOST but used for example mail addresses and legal pages, so either
// example can change without the other.
constexpr std::string_view EXAMPLE_SERVICE_DOMAIN = "halvane.example.com";
// Carries its scheme because it is shown as a complete value to copy; the two developer hosts
// below are bare names read within a sentence.
constexpr std::string_view NTFY_PUBLIC_SERVER = "https://ntfy.sh";
constexpr std::string_view SONOS_DEVELOPER_HOST = "developer.sonos.com";
constexpr std::string_view APPLE_DEVELOPER_HOST = "developer.apple.com";
constexpr std::string_view APP_BUNDLE_ID_EXAMPLE = "com.halvane.app";
constexpr std::string_view WEB_APP_ORIGIN = "https://app.halvane.example.com";
// The command that lists every zone name the system's time-zone database holds.
constexpr std::string_view ZONE_LIST_CALL = "timedatectl list-timezones";

// Ends without a full stop so that a caller can add to it, as the native maps text does to name
// its default.
std::string switch_fix(std::string_view name) {
  return "set " + text(name) + " to on or off in .env, or leave it unset";
}

// The head ends in "to" or a comma with no space after it, and a meaning that is not empty brings
// its own leading space. With head "set X to", range 0 to 50, meaning " (0 means none)" and
// fallback 10 the result is "set X to a whole number from 0 to 50 (0 means none), or leave it
// unset for 10". Swapped bounds would still compile, so mind the argument order.
std::string whole_number_fix(std::string_view head, std::int64_t lowest, std::int64_t highest, std::string_view meaning,
                             std::int64_t fallback) {
  return text(head) + " a whole number from " + number(lowest) + " to " + number(highest) + text(meaning) +
         ", or leave it unset for " + number(fallback);
}

}  // namespace

// Names are matched exactly, letter case included. The returned view points at a string literal,
// so it stays valid for the whole run.
std::string_view legal_url_variable(std::string_view page) {
  if (page == "terms") return "HALVANE_TERMS_URL";
  if (page == "privacy") return "HALVANE_PRIVACY_URL";
  if (page == "cookies") return "HALVANE_COOKIES_URL";
  throw ValueError("no legal page is called " + text(page));
}

// Adjacent literals are joined with nothing between them, so the space at the end of a piece is
// part of the sentence. Keep it when rewrapping these texts.
const std::string FIX_DATABASE_URL =
    "set HALVANE_DATABASE_URL=postgresql+psycopg://halvane:<POSTGRES_PASSWORD>@db:5432/halvane in .env; a bare "
    "postgresql:// is accepted and rewritten to postgresql+psycopg://";
// The fallback named here is what Settings::worker_database_url does when the override is empty.
const std::string FIX_WORKER_DATABASE_URL =
    "set HALVANE_WORKER_DATABASE_URL=postgresql+psycopg://halvane_worker:<password>@db:5432/halvane in .env "
    "(tools/db-roles writes it), or leave it unset for HALVANE_DATABASE_URL";
// Does not name its variable, unlike its neighbours, so whatever shows it has to supply the name.
// The command prints 44 characters: 32 bytes in base64.
const std::string FIX_SECRET_KEY = "generate one with openssl rand -base64 32";
const std::string FIX_PUBLIC_BASE_URL =
    "set HALVANE_PUBLIC_BASE_URL=https://" + text(EXAMPLE_PUBLIC_HOST) + " in .env (no trailing slash)";
const std::string FIX_LAN_BASE_URL = "set HALVANE_LAN_BASE_URL=http://192.168.1.10:3598 in .env (no trailing slash)";
const std::string FIX_MEDIA_DIR_SET = "set HALVANE_MEDIA_DIR=/srv/halvane/media in .env";
const std::string FIX_TZ_DEFAULT =
    "set HALVANE_TZ_DEFAULT to a value from " + text(ZONE_LIST_CALL) + ", e.g. Europe/London";
// The levels and the default are typed in by hand; "info" has to stay equal to the initial value
// of Settings::log_level.
const std::string FIX_LOG_LEVEL = "set HALVANE_LOG_LEVEL to one of debug, info, warning, error in .env (default info)";
const std::string FIX_RATE_LIMIT = "set HALVANE_RATE_LIMIT_PER_MIN to a positive whole number in .env (default " +
                                   number(DEFAULT_RATE_LIMIT_PER_MIN) + ")";
const std::string FIX_RATE_LIMIT_SESSION =
    "set HALVANE_RATE_LIMIT_SESSION_PER_MIN to a positive whole number in .env (default " +
    number(DEFAULT_RATE_LIMIT_SESSION_PER_MIN) + ")";

// Half a pair would leave notifications off, since notifications_enabled needs both values.
const std::string FIX_NTFY_PAIR =
    "set both HALVANE_NTFY_URL and HALVANE_NTFY_TOPIC in .env, or neither to disable notifications";
// The topic is kept out of the address because it has a variable of its own. The dash is not
// ASCII, so this source has to stay in UTF-8.
const std::string FIX_NTFY_URL = "set HALVANE_NTFY_URL=" + text(NTFY_PUBLIC_SERVER) +
                                 " in .env — the server's base URL, scheme included, no topic and no trailing slash";
// The JSON keys are the four fields of SeedHome. The single quotes belong to the advice and keep
// the JSON's double quotes together as one value; the negative longitude shows that west is below
// zero.
const std::string FIX_SEED_HOME =
    "set HALVANE_SEED_HOME='{\"name\":\"Home\",\"tz\":\"Europe/London\",\"lat\":51.5,\"lon\":-0.12}' in .env (read "
    "once, at the first start), or leave it unset and set the home up on the web app's Set up your home screen "
    "(POST /api/homes for a script)";
const std::string FIX_SEED_OWNER =
    "set both HALVANE_SEED_OWNER_EMAIL and HALVANE_SEED_OWNER_PASSWORD in .env for the first start, or neither; "
    "remove the password variable once the account exists";
// The suggested command prints 24 characters, since 18 bytes make six groups of three and each
// group becomes four characters. Raising SEED_PASSWORD_MIN above 24 would make the example break
// its own rule.
const std::string FIX_SEED_PASSWORD_LENGTH = "set HALVANE_SEED_OWNER_PASSWORD to at least " +
                                             number(SEED_PASSWORD_MIN) +
                                             " characters in .env, for example the output of openssl rand -base64 18";

// The default voice serves both as the example and as the fallback, so it appears once in the
// sentence.
const std::string FIX_TTS_VOICE = "set HALVANE_TTS_VOICE to a Piper voice id such as " + text(DEFAULT_TTS_VOICE) +
                                  " in .env, or leave it unset for that default";
const std::string FIX_YTDLP_PATH =
    "set HALVANE_YTDLP_PATH to the absolute path of the yt-dlp binary in .env, or leave it unset for " +
    text(DEFAULT_YTDLP_PATH);
const std::string FIX_CLIAIRPLAY_PATH =
    "set HALVANE_CLIAIRPLAY_PATH to the absolute path of the cliairplay binary, or leave it unset for " +
    text(DEFAULT_CLIAIRPLAY_PATH);
const std::string FIX_PIPER_PATH =
    "set HALVANE_PIPER_PATH to the absolute path of the piper program in .env, or leave it unset for " +
    text(DEFAULT_PIPER_PATH);

// A /22 spans 1,024 addresses and the /24 examples 256 each. The limit is written into the text
// and not taken from a constant, so a change of the limit needs an edit here.
const std::string FIX_SPEAKER_SUBNETS =
    "set HALVANE_SPEAKER_SUBNETS to the speakers' own LAN subnets, comma-separated, each /22 or narrower, such as "
    "192.168.20.0/24,10.0.1.0/24 in .env, or leave it empty for mDNS alone";
// Meant for a container whose own network address the speakers cannot reach; on a shared network
// the value stays empty.
const std::string FIX_PUBLISH_IP =
    "set HALVANE_PUBLISH_IP to this host's own LAN address, such as 192.168.1.10, in .env, or leave it empty when "
    "the speakers are on the same network as the container";
const std::string FIX_HOMEKIT_PORT = "set HALVANE_HOMEKIT_PORT to a free TCP port from " + number(PORT_MIN) + " to " +
                                     number(PORT_MAX) + " in .env, or leave it unset for " +
                                     number(DEFAULT_HOMEKIT_PORT);

const std::string FIX_ALEXA_SKILL_ID =
    "copy the Skill ID (amzn1.ask.skill.…) from the Alexa Developer Console into HALVANE_ALEXA_SKILL_ID in .env, "
    "or leave it empty to keep the Alexa endpoint off";
// The command prints 64 hex characters for its 32 bytes, so the example holds as long as
// ALEXA_SH_SECRET_MIN is no higher than 64.
const std::string FIX_ALEXA_SH_SECRET = "set HALVANE_ALEXA_SH_SECRET to at least " + number(ALEXA_SH_SECRET_MIN) +
                                        " characters, the same value as the Lambda's own, for example the output of "
                                        "openssl rand -hex 32";
const std::string FIX_ALEXA_SH_CLIENT_ID =
    "copy the Client ID (amzn1.application-oa2-client.…) from the Smart Home skill's Permissions page in the Alexa "
    "Developer Console into HALVANE_ALEXA_SH_CLIENT_ID in .env";
// alexa_smarthome_enabled tests the secret alone, so a partly filled trio would look switched on
// there; hence all three or none.
const std::string FIX_ALEXA_SH_TRIO =
    "set all three of HALVANE_ALEXA_SH_SECRET, HALVANE_ALEXA_SH_CLIENT_ID and HALVANE_ALEXA_SH_CLIENT_SECRET in "
    ".env, or leave all three empty to keep the Smart Home endpoint off";
// The unit is already explained in the head, which is why the meaning is empty and the head ends
// in a comma.
const std::string FIX_ALEXA_PER_HOUSEHOLD_PER_MIN = whole_number_fix(
    "set HALVANE_ALEXA_PER_HOUSEHOLD_PER_MIN to the Alexa requests one household may make a minute,",
    ALEXA_PER_HOUSEHOLD_PER_MIN_MIN, ALEXA_PER_HOUSEHOLD_PER_MIN_MAX, "", ALEXA_PER_HOUSEHOLD_PER_MIN_DEFAULT);
// This limit covers the whole service, while the one above applies to a single household.
const std::string FIX_ALEXA_GLOBAL_PER_MIN =
    whole_number_fix("set HALVANE_ALEXA_GLOBAL_PER_MIN to the Alexa requests the service answers a minute,",
                     ALEXA_GLOBAL_PER_MIN_MIN, ALEXA_GLOBAL_PER_MIN_MAX, "", ALEXA_GLOBAL_PER_MIN_DEFAULT);

// Asks for a bare host name, because a WebAuthn relying party id has no scheme or port. The
// fallback is the one passkey_rp_id works out.
const std::string FIX_WEBAUTHN_RP_ID =
    "set HALVANE_WEBAUTHN_RP_ID to the host name the browser shows, such as localhost for a development server, or "
    "leave it unset for the host of HALVANE_PUBLIC_BASE_URL";
// The path is typed in here and not read from DEFAULT_BACKUP_DIR, so a new default has to be
// changed in both places.
const std::string FIX_BACKUP_DIR =
    "set HALVANE_BACKUP_DIR to the absolute path of the dump directory, such as /srv/halvane/backups, or leave it "
    "unset for that default";
const std::string FIX_LLM_DEFAULT_PROVIDER =
    "set HALVANE_LLM_DEFAULT_PROVIDER to the name of a provider on the AI providers screen, or leave it unset and "
    "mark the default there";
// Points to docker-compose.yml and not .env because the lane belongs to one worker; a value shared
// by all of them could not split the work.
const std::string FIX_WORKER_LANE =
    "set HALVANE_WORKER_LANE to fast or slow in the worker's environment in docker-compose.yml, or leave it unset "
    "for one worker that claims every kind";

const std::string FIX_HOME_ASSISTANT = switch_fix("HALVANE_HOME_ASSISTANT");
const std::string FIX_AGENTS = switch_fix("HALVANE_AGENTS");
const std::string FIX_SONOS = switch_fix("HALVANE_SONOS");
const std::string FIX_SONOS_CLIENT =
    "copy the Key and the Secret of the integration from " + text(SONOS_DEVELOPER_HOST) +
    " into HALVANE_SONOS_CLIENT_KEY and HALVANE_SONOS_CLIENT_SECRET in .env (docs/sonos.md), or set HALVANE_SONOS "
    "to off";
// Completes the switch sentence because this setting starts as on, whereas the other switches that
// use the helper start as off.
const std::string FIX_NATIVE_MAPS = switch_fix("HALVANE_NATIVE_MAPS") + " for on";
// Unset means the default interpreter, so switching the calls off needs a word of its own.
const std::string FIX_OVERPASS_URL = "set HALVANE_OVERPASS_URL to an https:// Overpass interpreter such as " +
                                     text(DEFAULT_OVERPASS_URL) + ", to off for no Overpass calls, or leave it unset";

const std::string FIX_PUSH = switch_fix("HALVANE_PUSH");
const std::string FIX_VAPID_KEY =
    "generate the key with tools/vapid-keys --env-file .env, which writes HALVANE_VAPID_PRIVATE_KEY (docs/push.md), "
    "or set HALVANE_PUSH to off";
// The old key matters while some phones are still subscribed under it; removing it is the last
// step of a rotation.
const std::string FIX_VAPID_PREVIOUS_KEY =
    "leave HALVANE_VAPID_PREVIOUS_PRIVATE_KEY as tools/vapid-keys --rotate wrote it, or remove it once every phone "
    "has subscribed again under the current key (docs/push.md)";
// The two forms are those the VAPID standard allows for a contact: a mailto: address or an https:
// page.
const std::string FIX_VAPID_SUBJECT =
    "set HALVANE_VAPID_SUBJECT to mailto: and the operator's address, or to an https:// page about this server, at "
    "most " +
    number(VAPID_SUBJECT_MAX) + " characters (docs/push.md), or set HALVANE_PUSH to off";
// Also serves as the tail of FIX_APNS, so it has to stay above it. Moved below, it would not yet
// be constructed when FIX_APNS is built.
const std::string FIX_NATIVE_PUSH =
    "docs/OPERATIONS.md §11 \"Native push\" has the steps, or leave all of HALVANE_APNS_KEY_FILE, "
    "HALVANE_APNS_KEY_ID and HALVANE_APNS_ENVIRONMENT unset";
// Names the four values that apns_enabled needs besides the push switch. Two directories appear
// because the file is put in one place on the host and read by the server under another path.
const std::string FIX_APNS =
    "put the .p8 key from " + text(APPLE_DEVELOPER_HOST) +
    " in /srv/halvane/push-keys and set HALVANE_APNS_KEY_FILE to its path under /run/push-keys, HALVANE_APNS_KEY_ID "
    "to its key id, HALVANE_APP_IOS_TEAM_ID and HALVANE_APP_BUNDLE_ID; " +
    FIX_NATIVE_PUSH;
// Apple issues device tokens per environment, so a token from a debug build does not work against
// production, nor the reverse.
const std::string FIX_APNS_ENVIRONMENT =
    "set HALVANE_APNS_ENVIRONMENT to production (TestFlight and the App Store) or sandbox (a debug build), or leave "
    "it unset for production; docs/OPERATIONS.md §11 \"Native push\"";
const std::string FIX_FCM =
    "put the Firebase service account's JSON key in /srv/halvane/push-keys and set HALVANE_FCM_SERVICE_ACCOUNT_FILE "
    "to its path under /run/push-keys; docs/OPERATIONS.md §11 \"Native push\" has the steps, or leave it unset";
// A single id serves as the iOS bundle id and the Android package name, so both apps have to share
// it.
const std::string FIX_APP_BUNDLE_ID = "set HALVANE_APP_BUNDLE_ID to the app's bundle id and package name, " +
                                      text(APP_BUNDLE_ID_EXAMPLE) + " (docs/mobile-release.md), or leave it unset";
const std::string FIX_APP_IOS_TEAM_ID = "set HALVANE_APP_IOS_TEAM_ID to the ten-character Team ID from " +
                                        text(APPLE_DEVELOPER_HOST) +
                                        "'s Membership page (docs/mobile-release.md), or leave it unset";
// A SHA-256 digest is 32 bytes, so one fingerprint has 32 hex pairs and 31 colons, 95 characters
// in all. Commas separate fingerprints, colons the pairs within one.
const std::string FIX_APP_ANDROID_SHA256 =
    "set HALVANE_APP_ANDROID_SHA256 to the SHA-256 certificate fingerprints from Play Console's App signing page, "
    "32 colon-separated hex pairs each, comma-separated (docs/mobile-release.md), or leave it unset";
// The number is the lowest build still served: with 42, build 42 is served and 41 is not.
const std::string FIX_APP_MIN_BUILD =
    "set HALVANE_APP_MIN_BUILD to the lowest app build number this server serves, or leave it unset for 0 (every "
    "build) (docs/mobile-release.md)";

// Does not use switch_fix, because the value that turns email on is the name of the sending
// service and not "on".
const std::string FIX_EMAIL = "set HALVANE_EMAIL to brevo or off in .env, or leave it unset";
const std::string FIX_BREVO_API_KEY =
    "create an API key in Brevo → SMTP & API and put it in HALVANE_BREVO_API_KEY in .env, or set HALVANE_EMAIL to "
    "off";
const std::string FIX_EMAIL_FROM =
    "set HALVANE_EMAIL_FROM to the one address the email is sent from, such as no-reply@" +
    text(EXAMPLE_SERVICE_DOMAIN) + ", with no name or brackets (the name is always Halvane) and at most " +
    number(EMAIL_FROM_MAX) + " characters, or set HALVANE_EMAIL to off";
// Shares EMAIL_FROM_MAX with the sender address, so changing that constant moves both limits.
const std::string FIX_SUPPORT_EMAIL =
    "set HALVANE_SUPPORT_EMAIL to the one address households write to, such as help@" + text(EXAMPLE_SERVICE_DOMAIN) +
    ", with no name or brackets and at most " + number(EMAIL_FROM_MAX) + " characters, or leave it empty";
const std::string FIX_EMAIL_DAILY_QUOTA =
    whole_number_fix("set HALVANE_EMAIL_DAILY_QUOTA to the Brevo plan's emails a day,", EMAIL_DAILY_QUOTA_MIN,
                     EMAIL_DAILY_QUOTA_MAX, "", EMAIL_DAILY_QUOTA_DEFAULT);

const std::string FIX_OPENROUTER_API_KEY =
    "create a key in OpenRouter → Settings → API Keys and put it in HALVANE_OPENROUTER_API_KEY in .env as one line "
    "with no spaces (docs/OPERATIONS.md §16), or leave it unset for no shared AI";
// Zero is a valid value here and means off, matching shared_ai, which needs a quota above 0 as
// well as a key.
const std::string FIX_AI_READS_PER_MONTH =
    whole_number_fix("set HALVANE_AI_READS_PER_MONTH to", 0, AI_READS_PER_MONTH_MAX, " (0 means no shared AI reads)",
                     AI_READS_PER_MONTH_DEFAULT);
// Two decimals are the limit because Dollars counts whole cents: 12.50 is 1250 and 20 is 2000,
// while a third decimal would have no place.
const std::string FIX_AI_SPEND_CAP_USD =
    "set HALVANE_AI_SPEND_CAP_USD to a dollar amount above 0 with at most two decimals, such as 20 or 12.50, or "
    "leave it unset for no spend alert";
const std::string FIX_FIRST_SIGHT_PER_DAY =
    whole_number_fix("set HALVANE_FIRST_SIGHT_PER_DAY to", 0, FIRST_SIGHT_PER_DAY_MAX, " (0 turns first sight off)",
                     FIRST_SIGHT_PER_DAY_DEFAULT);
// The lower bound is a constant and no meaning is given for 0, unlike the daily limit above, where
// 0 turns the feature off.
const std::string FIX_FIRST_SIGHT_PER_PERSON =
    whole_number_fix("set HALVANE_FIRST_SIGHT_PER_PERSON to", FIRST_SIGHT_PER_PERSON_MIN, FIRST_SIGHT_PER_PERSON_MAX,
                     "", FIRST_SIGHT_PER_PERSON_DEFAULT);
const std::string FIX_FIRST_SIGHT_PER_HOUSEHOLD =
    whole_number_fix("set HALVANE_FIRST_SIGHT_PER_HOUSEHOLD to", FIRST_SIGHT_PER_HOUSEHOLD_MIN,
                     FIRST_SIGHT_PER_HOUSEHOLD_MAX, "", FIRST_SIGHT_PER_HOUSEHOLD_DEFAULT);
const std::string FIX_GOOGLE_PLACES_API_KEY =
    "create a key restricted to Places API (New) in Google Cloud → APIs & Services → Credentials and put it in "
    "HALVANE_GOOGLE_PLACES_API_KEY in .env as one line with no spaces (docs/OPERATIONS.md §23), or leave it unset "
    "for no Google rows";
// At 0 google_places_on is false even with a key present, which is the effect the bracketed words
// describe.
const std::string FIX_GOOGLE_PLACES_MONTHLY_CAP =
    whole_number_fix("set HALVANE_GOOGLE_PLACES_MONTHLY_CAP to", 0, GOOGLE_PLACES_MONTHLY_CAP_MAX,
                     " (0 turns Nearby's Google rows off)", GOOGLE_PLACES_MONTHLY_CAP_DEFAULT);
// A separate key from the Places one, since a key used by a web page is visible to its visitors;
// the referrer restriction ties it to the web app's origin.
const std::string FIX_GOOGLE_MAPS_BROWSER_KEY =
    "create a second key restricted to Maps JavaScript API and Maps Static API and the referrer " +
    text(WEB_APP_ORIGIN) +
    "/* and put it in HALVANE_GOOGLE_MAPS_BROWSER_KEY in .env as one line with no spaces (docs/OPERATIONS.md §23), "
    "or leave it unset for the app's own map";
const std::string FIX_MASJIDBOX_API_KEY =
    "create a secret key in the Masjidbox Hub's developer console and put it in HALVANE_MASJIDBOX_API_KEY in .env "
    "as one line with no spaces (docs/OPERATIONS.md §25), or leave it unset and Masjidbox masajid wait for access";
// Answers one particular mistake, a key of the wrong kind, so it explains what was pasted and
// shows the prefix to look for instead of offering to leave the variable unset.
const std::string FIX_MASJIDBOX_PUBLISHABLE_KEY =
    "this is Masjidbox's publishable key, made for the mobile apps: create a secret key (it starts " +
    text(MASJIDBOX_SERVER_KEY_PREFIX) +
    ") in the Hub's developer console and put that in HALVANE_MASJIDBOX_API_KEY instead (docs/OPERATIONS.md §25)";

// Returns a reference into a table that is built on the first call and kept until the program
// ends, so callers may hold on to it. A new page needs an entry here and a branch in
// legal_url_variable.
const std::string& fix_legal_url(std::string_view page) {
  // The transparent comparison std::less<> lets find take the string_view directly, without
  // building a std::string for each lookup.
  static const std::map<std::string, std::string, std::less<>> fixes = {
      {"terms", "set HALVANE_TERMS_URL to the https:// address of the published terms of use, such as https://" +
                    text(EXAMPLE_SERVICE_DOMAIN) + "/terms, at most " + number(LEGAL_URL_MAX) +
                    " characters with no user name or password, or leave it empty for the server's own /terms page"},
      {"privacy",
       "set HALVANE_PRIVACY_URL to the https:// address of a published privacy notice that covers the app, at most " +
           number(LEGAL_URL_MAX) +
           " characters with no user name or password, or leave it empty for the server's own /privacy page"},
      {"cookies",
       "set HALVANE_COOKIES_URL to the https:// address of the published cookies page, such as https://" +
           text(EXAMPLE_SERVICE_DOMAIN) + "/cookies, at most " + number(LEGAL_URL_MAX) +
           " characters with no user name or password, or leave it empty for the server's own /cookies page"},
  };
  auto found = fixes.find(page);
  // Raises the same error text as legal_url_variable, so an unknown page reads alike from both.
  if (found == fixes.end()) throw ValueError("no legal page is called " + text(page));
  return found->second;
}

}  // namespace halvane::config
