/*
 * Prints the settings records as text and works out answers from their fields, such as which push
 * transports are on. Printing goes through a small builder that collects name=value pairs in a
 * chain of calls and closes the bracket at the end; optional records nested in the settings come
 * back through their own to_string. The derived answers keep no state: they read the fields afresh
 * on each call, so a changed field shows at once. Optional texts count as given when they are
 * present and not empty, and several features also need a switch or a quota above zero.
 */
#include "halvane/config/settings.h"

#include <cinttypes>
#include <cstdio>

#include "halvane/config/reader_rules.h"
#include "halvane/json/json.h"
#include "halvane/text/text.h"

namespace halvane::config {
namespace {

// An optional that holds an empty string counts as missing here, although the printed form still
// tells the two apart: '' against None.
bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

// The printed form's values: texts quoted as repr shows them, none as None, flags as True and False.
class Printer {
 public:
  // The chain runs on a temporary Printer, which lives until the end of the full expression;
  // done() returns its text by value, so nothing refers to the temporary afterwards.
  explicit Printer(std::string_view type) : out_(std::string(type) + "(") {}
  Printer& field(std::string_view name, const std::string& value) { return raw(name, text::repr(value)); }
  Printer& field(std::string_view name, const std::filesystem::path& value) { return field(name, value.string()); }
  // A string literal passed as the value would land in this overload, because pointer to bool is a
  // built-in conversion and ranks above building a std::string. Pass a std::string to get quoted
  // text.
  Printer& field(std::string_view name, bool value) { return raw(name, value ? "True" : "False"); }
  Printer& field(std::string_view name, std::int64_t value) { return raw(name, std::to_string(value)); }
  Printer& field(std::string_view name, double value) { return raw(name, json::float_repr(value)); }
  Printer& field(std::string_view name, const std::vector<std::string>& values) {
    std::string list = "[";
    // The separator goes before every item but the first, so an empty list prints as [] and two
    // items have one comma between them.
    for (std::size_t i = 0; i < values.size(); ++i) list += (i > 0 ? ", " : "") + text::repr(values[i]);
    return raw(name, list + "]");
  }
  // Texts go back through field to be quoted; other types use their own to_string and go in
  // unquoted. An amount of 1250 cents therefore prints as 12.50, and a nested SeedHome as
  // SeedHome(...).
  template <class T>
  Printer& field(std::string_view name, const std::optional<T>& value) {
    if (!value) return raw(name, "None");
    if constexpr (std::is_same_v<T, std::string>) {
      return field(name, *value);
    } else {
      return raw(name, to_string(*value));
    }
  }
  std::string done() { return out_ + ")"; }

 private:
  // Adds the value exactly as given, so quoting has to happen before this call. That is what keeps
  // None, True and numbers free of quotes.
  Printer& raw(std::string_view name, const std::string& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += std::string(name) + "=" + value;
    return *this;
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string to_string(const SeedHome& home) {
  return Printer("SeedHome")
      .field("name", home.name)
      .field("tz", home.tz)
      .field("lat", home.lat)
      .field("lon", home.lon)
      .done();
}

// The fields are picked by hand, so a new member of the account stays out of the text until it is
// named here. Keep private_key off this list: printing the settings prints this text too.
std::string to_string(const FcmServiceAccount& account) {
  return Printer("FcmServiceAccount")
      .field("client_email", account.client_email)
      .field("project_id", account.project_id)
      .done();
}

std::string to_string(Dollars amount) {
  char text[32];
  // Whole dollars come from the division and the remaining cents from the remainder, padded to two
  // digits: 1205 gives 12 and 05, so "12.05". Without the padding it would read "12.5".
  std::snprintf(text, sizeof text, "%" PRId64 ".%02" PRId64, amount.cents / 100, amount.cents % 100);
  return text;
}

// ---- The configuration error ---------------------------------------------------------------------------------

ConfigError::ConfigError(std::vector<ConfigProblem> problems)
    : Error("configuration invalid - " + std::to_string(problems.size()) + " problem(s)"),
      problems_(std::move(problems)) {}

// ---- The record ---------------------------------------------------------------------------------------------

Settings::Settings(Required required)
    : database_url(std::move(required.database_url)),
      secret_key(std::move(required.secret_key)),
      public_base_url(std::move(required.public_base_url)),
      lan_base_url(std::move(required.lan_base_url)),
      media_dir(std::move(required.media_dir)),
      tz_default(std::move(required.tz_default)) {}

// Returns a reference to one of two members, so no copy is made, and the result must not outlive
// this record.
const std::string& Settings::worker_database_url() const {
  return worker_database_url_override.empty() ? database_url : worker_database_url_override;
}

// A quota of 0 turns the feature off even when the key is present.
bool Settings::shared_ai() const { return set(openrouter_api_key) && ai_reads_per_month > 0; }
bool Settings::google_places_on() const { return set(google_places_api_key) && google_places_monthly_cap > 0; }
bool Settings::masjidbox_on() const { return set(masjidbox_api_key); }

// The push switch overrides the rest. apns_environment is not tested because it starts out as
// production and so has a value without being set.
bool Settings::apns_enabled() const {
  return push && set(apns_key_pem) && set(apns_key_id) && set(app_ios_team_id) && set(app_bundle_id);
}

bool Settings::fcm_enabled() const { return push && fcm_service_account.has_value(); }

// With push on, "webpush" is listed without a look at the VAPID fields; the other two have to pass
// their own tests. With push off the list is empty.
std::vector<std::string> Settings::push_transports() const {
  if (!push) return {};
  std::vector<std::string> transports = {"webpush"};
  if (apns_enabled()) transports.emplace_back("apns");
  if (fcm_enabled()) transports.emplace_back("fcm");
  return transports;
}

bool Settings::email_enabled() const { return email == EMAIL_BREVO; }

// An address that cannot be split counts as not https. The comparison is exact, so any folding of
// letter case has to come from split_address.
bool Settings::served_over_https() const {
  auto parts = reading::split_address(public_base_url);
  return parts && parts->scheme == "https";
}

// An explicit id wins, then the host of the public base URL. If that address does not split or has
// no host, the result is an empty string, which callers have to expect.
std::string Settings::passkey_rp_id() const {
  if (set(webauthn_rp_id)) return *webauthn_rp_id;
  auto parts = reading::split_address(public_base_url);
  return parts && parts->host ? *parts->host : std::string();
}

bool Settings::notifications_enabled() const { return !ntfy_url.empty() && !ntfy_topic.empty(); }
// Looks at the secret alone; the client id and client secret are not checked here.
bool Settings::alexa_smarthome_enabled() const { return !alexa_sh_secret.empty(); }

// A new field does not appear by itself: add it at its place in the declaration order, or leave it
// out if it holds a secret.
std::string to_string(const Settings& s) {
  return Printer("Settings")
      .field("public_base_url", s.public_base_url)
      .field("lan_base_url", s.lan_base_url)
      .field("media_dir", s.media_dir)
      .field("tz_default", s.tz_default)
      .field("log_level", s.log_level)
      .field("rate_limit_per_min", s.rate_limit_per_min)
      .field("rate_limit_session_per_min", s.rate_limit_session_per_min)
      .field("ntfy_url", s.ntfy_url)
      .field("ntfy_topic", s.ntfy_topic)
      .field("tts_voice", s.tts_voice)
      .field("piper_path", s.piper_path)
      .field("ytdlp_path", s.ytdlp_path)
      .field("cliairplay_path", s.cliairplay_path)
      .field("publish_ip", s.publish_ip)
      .field("homekit_port", s.homekit_port)
      .field("speaker_subnets", s.speaker_subnets)
      .field("seed_home", s.seed_home)
      .field("seed_owner_email", s.seed_owner_email)
      .field("alexa_skill_id", s.alexa_skill_id)
      .field("alexa_sh_client_id", s.alexa_sh_client_id)
      .field("alexa_per_household_per_min", s.alexa_per_household_per_min)
      .field("alexa_global_per_min", s.alexa_global_per_min)
      .field("webauthn_rp_id", s.webauthn_rp_id)
      .field("backup_dir", s.backup_dir)
      .field("llm_default_provider", s.llm_default_provider)
      .field("worker_lane", s.worker_lane)
      .field("home_assistant", s.home_assistant)
      .field("agents", s.agents)
      .field("sonos", s.sonos)
      .field("sonos_client_key", s.sonos_client_key)
      .field("overpass_url", s.overpass_url)
      .field("first_sight_per_day", s.first_sight_per_day)
      .field("first_sight_per_person", s.first_sight_per_person)
      .field("push", s.push)
      .field("vapid_subject", s.vapid_subject)
      .field("apns_key_id", s.apns_key_id)
      .field("apns_environment", s.apns_environment)
      .field("fcm_service_account", s.fcm_service_account)
      .field("app_bundle_id", s.app_bundle_id)
      .field("app_ios_team_id", s.app_ios_team_id)
      .field("app_android_sha256", s.app_android_sha256)
      .field("app_min_build", s.app_min_build)
      .field("email", s.email)
      .field("email_from", s.email_from)
      .field("support_email", s.support_email)
      .field("terms_url", s.terms_url)
      .field("privacy_url", s.privacy_url)
      .field("cookies_url", s.cookies_url)
      .field("ai_reads_per_month", s.ai_reads_per_month)
      .field("first_sight_per_household", s.first_sight_per_household)
      .field("email_daily_quota", s.email_daily_quota)
      .field("ai_spend_cap_usd", s.ai_spend_cap_usd)
      .field("google_places_monthly_cap", s.google_places_monthly_cap)
      .field("native_maps", s.native_maps)
      .done();
}

}  // namespace halvane::config
