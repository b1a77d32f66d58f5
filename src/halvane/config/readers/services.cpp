// The readers of the outside services the server talks to: Alexa, Sonos, push (web, APNs, FCM), the app's
// identity, e-mail, the legal pages, the outside keys, the AI spend cap and the Overpass interpreter.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "halvane/config/reader_rules.h"
#include "halvane/config/readers.h"
#include "halvane/fs/durable.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/net/url.h"
#include "halvane/text/ascii.h"
#include "halvane/text/base64.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"

namespace halvane::config::readers {
namespace {

using reading::add;
using reading::raw;

bool alnum(char c) { return text::ascii::is_letter(c) || text::ascii::is_digit(c); }

// `prefix` followed by 1 to 100 ASCII letters, digits and "-", the whole text.
bool amazon_id(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  std::string_view id = text.substr(prefix.size());
  return !id.empty() && id.size() <= 100 &&
         std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '-'; });
}

// ---- Keys ------------------------------------------------------------------------------------------------

// The order of the P-256 group: a private scalar lies from 1 to n - 1.
constexpr std::array<std::uint8_t, 32> P256_ORDER = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// The 32 bytes of a VAPID private key given as base64url (at most two "=" after it), or none.
std::optional<std::string> vapid_scalar(std::string_view text) {
  constexpr text::base64::Rules BASE64URL{text::base64::Alphabet::url_safe, text::base64::Padding::at_most_two};
  std::optional<std::string> bytes = text::base64::decode(text, BASE64URL);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  bool zero = std::all_of(bytes->begin(), bytes->end(), [](char b) { return b == 0; });
  bool below_order =
      std::lexicographical_compare(bytes->begin(), bytes->end(), P256_ORDER.begin(), P256_ORDER.end(),
                                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) < b; });
  if (zero || !below_order) return std::nullopt;
  return bytes;
}

// A key file's text: a regular file of at most PUSH_KEY_FILE_MAX bytes of UTF-8, or none. It is opened without
// blocking and refused unless it is a regular file, so that a FIFO or a device at the path never stalls the start.
std::optional<std::string> key_file_text(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = fs::read_small_file(path, PUSH_KEY_FILE_MAX);
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (!bytes || bytes->size() > PUSH_KEY_FILE_MAX || !text::valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

int no_password(char*, int, int, void*) { return -1; }  // an encrypted key is refused, never prompted for

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The PEM private key of the text, unencrypted, or null.
Key private_key(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

bool p256_private_key(std::string_view pem) {
  Key key = private_key(pem);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  bool named = EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) == 1;
  ERR_clear_error();
  return named && std::string_view(group, length) == "prime256v1";
}

bool rsa_private_key(std::string_view pem) {
  Key key = private_key(pem);
  return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
}

constexpr const char* UNREADABLE = "names a file that does not exist or cannot be read";

// The one shape of a single key: printable ASCII without the space, MIN to MAX characters.
Text single_key(const Environment& environ, Problems& problems, std::string_view name, int lowest, int highest,
                const std::string& fix) {
  std::string_view key = raw(environ, name);
  if (key.empty()) return std::nullopt;
  if (reading::printable_ascii(key) && key.size() >= static_cast<std::size_t>(lowest) &&
      key.size() <= static_cast<std::size_t>(highest)) {
    return std::string(key);
  }
  add(problems, name,
      "must be one key of " + std::to_string(lowest) + " to " + std::to_string(highest) +
          " printable characters with no spaces",
      STATUS_INVALID, fix);
  return std::nullopt;
}

// The https address rules shared by the legal pages and the Overpass interpreter, after their own length test.
// The problem of the first rule broken, or none.
Text https_address_problem(std::string_view text, const char* scheme_problem) {
  auto parts = reading::split_address(text);
  if (!parts) return "is not a URL";
  if (parts->scheme != "https") return scheme_problem;
  if (!parts->location || !parts->host || parts->host->empty()) return "names no host";
  if (parts->location->find('@') != std::string::npos) return "must not carry a user name or password";
  return std::nullopt;
}

bool vapid_subject(std::string_view value) {
  if (reading::length(value) > static_cast<std::size_t>(VAPID_SUBJECT_MAX) || reading::has_space(value)) return false;
  if (value.substr(0, 7) == "mailto:") return value.size() > 7;
  auto parts = reading::split_address(value);
  return parts && parts->scheme == "https" && parts->location && parts->host && !parts->host->empty() &&
         parts->location->find('@') == std::string::npos;
}

}  // namespace

// ---- Alexa ---------------------------------------------------------------------------------------------------

std::string alexa_skill_id(const Environment& environ, Problems& problems) {
  std::string_view value = raw(environ, "HALVANE_ALEXA_SKILL_ID");
  if (value.empty()) return {};
  if (amazon_id(value, "amzn1.ask.skill.")) return std::string(value);
  add(problems, "HALVANE_ALEXA_SKILL_ID", "is not an Alexa skill id (amzn1.ask.skill. followed by the id)",
      STATUS_INVALID, FIX_ALEXA_SKILL_ID);
  return {};
}

std::array<std::string, 3> alexa_smarthome(const Environment& environ, Problems& problems) {
  std::array<std::string, 3> values;
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = raw(environ, ALEXA_SH_NAMES[i]);
  if (std::all_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); })) return {};
  bool refused = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].empty()) continue;
    add(problems, ALEXA_SH_NAMES[i],
        "the Alexa Smart Home skill needs all three of HALVANE_ALEXA_SH_SECRET, HALVANE_ALEXA_SH_CLIENT_ID and "
        "HALVANE_ALEXA_SH_CLIENT_SECRET, or none",
        STATUS_MISSING, FIX_ALEXA_SH_TRIO);
    refused = true;
  }
  const auto& [secret, client_id, client_secret] = values;
  if (!secret.empty() && reading::length(secret) < static_cast<std::size_t>(ALEXA_SH_SECRET_MIN)) {
    add(problems, ALEXA_SH_NAMES[0], "must be at least " + std::to_string(ALEXA_SH_SECRET_MIN) + " characters long",
        STATUS_INVALID, FIX_ALEXA_SH_SECRET);
    refused = true;
  }
  if (!client_id.empty() && !amazon_id(client_id, "amzn1.application-oa2-client.")) {
    add(problems, ALEXA_SH_NAMES[1],
        "is not a Login with Amazon client id (amzn1.application-oa2-client. followed by the id)", STATUS_INVALID,
        FIX_ALEXA_SH_CLIENT_ID);
    refused = true;
  }
  (void)client_secret;
  if (refused) return {};
  return values;
}

// ---- Sonos ---------------------------------------------------------------------------------------------------

Sonos sonos(const Environment& environ, Problems& problems) {
  std::string word = text::ascii::lower(raw(environ, "HALVANE_SONOS"));
  if (word.empty() || word == SWITCH_OFF) return {};
  if (word != SWITCH_ON) {
    add(problems, "HALVANE_SONOS", "must be on or off, or unset", STATUS_INVALID, FIX_SONOS);
    return {};
  }
  std::array<Text, 2> entries;
  for (std::size_t i = 0; i < SONOS_NAMES.size(); ++i) {
    std::string_view value = raw(environ, SONOS_NAMES[i]);
    if (value.empty()) {
      add(problems, SONOS_NAMES[i], "must be set when HALVANE_SONOS is on", STATUS_MISSING, FIX_SONOS_CLIENT);
    } else if (reading::length(value) > static_cast<std::size_t>(SONOS_CLIENT_MAX) || reading::has_space(value)) {
      add(problems, SONOS_NAMES[i],
          "must be at most " + std::to_string(SONOS_CLIENT_MAX) + " characters with no spaces or line breaks",
          STATUS_INVALID, FIX_SONOS_CLIENT);
    } else {
      entries[i] = std::string(value);
    }
  }
  return {true, entries[0], entries[1]};
}

// ---- Web push ------------------------------------------------------------------------------------------------

Push push(const Environment& environ, Problems& problems) {
  std::string word = text::ascii::lower(raw(environ, "HALVANE_PUSH"));
  if (word.empty() || word == SWITCH_OFF) return {};
  if (word != SWITCH_ON) {
    add(problems, "HALVANE_PUSH", "must be on or off, or unset", STATUS_INVALID, FIX_PUSH);
    return {};
  }
  constexpr const char* KEY_SHAPE = "must be the base64url of a 32-byte P-256 private key";
  Push answer;
  answer.on = true;
  std::optional<std::string> current_bytes;
  std::string_view current = raw(environ, PUSH_NAMES[0]);
  if (current.empty()) {
    add(problems, PUSH_NAMES[0], "must be set when HALVANE_PUSH is on", STATUS_MISSING, FIX_VAPID_KEY);
  } else if ((current_bytes = vapid_scalar(current))) {
    answer.vapid_private_key = std::string(current);
  } else {
    add(problems, PUSH_NAMES[0], KEY_SHAPE, STATUS_INVALID, FIX_VAPID_KEY);
  }
  if (std::string_view previous = raw(environ, PUSH_NAMES[1]); !previous.empty()) {
    auto previous_bytes = vapid_scalar(previous);
    if (!previous_bytes) {
      add(problems, PUSH_NAMES[1], KEY_SHAPE, STATUS_INVALID, FIX_VAPID_PREVIOUS_KEY);
    } else if (previous_bytes == current_bytes) {
      // The same key in another spelling ("=" or none) is still the same key.
      add(problems, PUSH_NAMES[1], "is the same key as HALVANE_VAPID_PRIVATE_KEY", STATUS_INVALID,
          FIX_VAPID_PREVIOUS_KEY);
    } else {
      answer.vapid_previous_private_key = std::string(previous);
    }
  }
  std::string_view subject = raw(environ, PUSH_NAMES[2]);
  if (subject.empty()) {
    add(problems, PUSH_NAMES[2], "must be set when HALVANE_PUSH is on", STATUS_MISSING, FIX_VAPID_SUBJECT);
  } else if (!vapid_subject(subject)) {
    add(problems, PUSH_NAMES[2],
        "must be a mailto: address or an https:// URL of at most " + std::to_string(VAPID_SUBJECT_MAX) +
            " characters with no spaces",
        STATUS_INVALID, FIX_VAPID_SUBJECT);
  } else {
    answer.vapid_subject = std::string(subject);
  }
  return answer;
}

// ---- The app's identity --------------------------------------------------------------------------------------

bool is_app_bundle_id(std::string_view value) {
  return value.size() >= 3 && value.size() <= 155 && alnum(value[0]) &&
         std::all_of(value.begin() + 1, value.end(), [](char c) { return alnum(c) || c == '.' || c == '-'; });
}

bool is_ios_team_id(std::string_view value) {
  return value.size() == 10 && std::all_of(value.begin(), value.end(),
                                           [](char c) { return text::ascii::is_upper(c) || text::ascii::is_digit(c); });
}

Text app_pattern(const Environment& environ, Problems& problems, std::string_view name, Pattern pattern,
                 const std::string& fix) {
  std::string_view value = raw(environ, name);
  if (value.empty()) return std::nullopt;
  if (pattern(value)) return std::string(value);
  add(problems, name, "is not in the expected form", STATUS_INVALID, fix);
  return std::nullopt;
}

std::vector<std::string> app_android_sha256(const Environment& environ, Problems& problems) {
  std::string_view value = raw(environ, "HALVANE_APP_ANDROID_SHA256");
  if (value.empty()) return {};
  auto fingerprint = [](std::string_view piece) {
    if (piece.size() != 95) return false;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      char c = piece[i];
      // Upper-cased already, so that a-f are not left to stand here.
      bool ok = i % 3 == 2 ? c == ':' : text::ascii::is_hex_digit(c);
      if (!ok) return false;
    }
    return true;
  };
  std::vector<std::string> taken;
  for (std::size_t start = 0;;) {
    std::size_t comma = value.find(',', start);
    std::string piece = text::ascii::upper(
        text::strip(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start)));
    if (!fingerprint(piece)) {
      add(problems, "HALVANE_APP_ANDROID_SHA256",
          "must be SHA-256 fingerprints, each 32 colon-separated hex pairs, separated by commas", STATUS_INVALID,
          FIX_APP_ANDROID_SHA256);
      return {};
    }
    if (std::find(taken.begin(), taken.end(), piece) == taken.end()) taken.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return taken;
}

// ---- APNs and FCM --------------------------------------------------------------------------------------------

Apns apns(const Environment& environ, Problems& problems) {
  std::string key_file(raw(environ, APNS_NAMES[0]));
  std::string key_id(raw(environ, APNS_NAMES[1]));
  std::string environment = text::ascii::lower(raw(environ, APNS_NAMES[2]));
  if (key_file.empty() && key_id.empty() && environment.empty()) return {};
  std::size_t count_before = problems.size();
  for (std::string_view name : {APNS_NAMES[0], APNS_NAMES[1], std::string_view("HALVANE_APP_IOS_TEAM_ID"),
                                std::string_view("HALVANE_APP_BUNDLE_ID")}) {
    if (raw(environ, name).empty()) {
      add(problems, name, "must be set when native push for the iOS app is set up", STATUS_MISSING, FIX_APNS);
    }
  }
  if (environment.empty()) environment = APNS_PRODUCTION;
  if (environment != APNS_PRODUCTION && environment != APNS_SANDBOX) {
    add(problems, APNS_NAMES[2], "must be production or sandbox, or unset", STATUS_INVALID, FIX_APNS_ENVIRONMENT);
    environment = APNS_PRODUCTION;
  }
  if (!key_id.empty() && !(key_id.size() == 10 && std::all_of(key_id.begin(), key_id.end(), alnum))) {
    add(problems, APNS_NAMES[1], "must be the key's 10-character Key ID, letters and digits", STATUS_INVALID, FIX_APNS);
  }
  Text pem;
  if (!key_file.empty()) {
    pem = key_file_text(key_file);
    if (!pem) {
      add(problems, APNS_NAMES[0], UNREADABLE, STATUS_INVALID, FIX_APNS);
    } else if (!p256_private_key(*pem)) {
      add(problems, APNS_NAMES[0], "must name a .p8 file holding an EC P-256 private key in PEM", STATUS_INVALID,
          FIX_APNS);
    }
  }
  if (problems.size() > count_before) return {std::nullopt, std::nullopt, environment};
  return {pem, key_id, environment};
}

std::optional<FcmServiceAccount> fcm_service_account(std::string_view text) {
  json::Json document;
  try {
    document = json::parse(text, PUSH_KEY_FILE_MAX + 1);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const auto client_email = json::text_member(document, "client_email");
  const auto private_key = json::text_member(document, "private_key");
  const auto project_id = json::text_member(document, "project_id");
  if (!client_email || !private_key || !project_id) return std::nullopt;
  if (reading::length(*client_email) > static_cast<std::size_t>(FCM_CLIENT_EMAIL_MAX) ||
      client_email->find('@') == std::string::npos || reading::has_space(*client_email)) {
    return std::nullopt;
  }
  const std::string& project = *project_id;
  bool project_ok = project.size() >= 6 && project.size() <= 30 && project.front() >= 'a' && project.front() <= 'z' &&
                    project.back() != '-' && std::all_of(project.begin(), project.end(), [](char c) {
                      return text::ascii::is_lower(c) || text::ascii::is_digit(c) || c == '-';
                    });
  if (!project_ok || !rsa_private_key(*private_key)) return std::nullopt;
  return FcmServiceAccount{*client_email, *private_key, *project_id};
}

std::optional<FcmServiceAccount> fcm(const Environment& environ, Problems& problems) {
  std::string path(raw(environ, FCM_NAMES[0]));
  if (path.empty()) return std::nullopt;
  auto text = key_file_text(path);
  if (!text) {
    add(problems, FCM_NAMES[0], UNREADABLE, STATUS_INVALID, FIX_FCM);
    return std::nullopt;
  }
  auto account = fcm_service_account(*text);
  if (!account) {
    add(problems, FCM_NAMES[0],
        "must name a service account's JSON key with client_email, private_key (an RSA private key) and project_id",
        STATUS_INVALID, FIX_FCM);
  }
  return account;
}

// ---- E-mail --------------------------------------------------------------------------------------------------

bool is_bare_address(std::string_view value) {
  if (reading::length(value) > static_cast<std::size_t>(EMAIL_FROM_MAX) || reading::has_space(value)) return false;
  if (value.find_first_of("<>,;\"\\") != std::string_view::npos) return false;
  std::size_t at = value.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = value.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  std::size_t first = domain.find_first_not_of('.');
  if (first == std::string_view::npos) return false;
  domain = domain.substr(first, domain.find_last_not_of('.') - first + 1);
  return domain.find('.') != std::string_view::npos;
}

namespace {
std::string address_problem() {
  return "must be one address of at most " + std::to_string(EMAIL_FROM_MAX) +
         " characters, with no name, brackets or spaces";
}
}  // namespace

Email email(const Environment& environ, Problems& problems) {
  std::string provider = text::ascii::lower(raw(environ, "HALVANE_EMAIL"));
  if (provider.empty() || provider == EMAIL_OFF) return {};
  if (provider != EMAIL_BREVO) {
    add(problems, "HALVANE_EMAIL", "must be brevo or off, or unset", STATUS_INVALID, FIX_EMAIL);
    return {};
  }
  constexpr const char* NEEDED = "must be set when HALVANE_EMAIL is brevo";
  Email answer;
  answer.provider = EMAIL_BREVO;
  if (std::string_view key = raw(environ, "HALVANE_BREVO_API_KEY"); key.empty()) {
    add(problems, "HALVANE_BREVO_API_KEY", NEEDED, STATUS_MISSING, FIX_BREVO_API_KEY);
  } else {
    answer.brevo_api_key = std::string(key);
  }
  if (std::string_view sender = raw(environ, "HALVANE_EMAIL_FROM"); sender.empty()) {
    add(problems, "HALVANE_EMAIL_FROM", NEEDED, STATUS_MISSING, FIX_EMAIL_FROM);
  } else if (!is_bare_address(sender)) {
    add(problems, "HALVANE_EMAIL_FROM", address_problem(), STATUS_INVALID, FIX_EMAIL_FROM);
  } else {
    answer.sender = std::string(sender);
  }
  return answer;
}

Text support_email(const Environment& environ, Problems& problems) {
  std::string_view value = raw(environ, "HALVANE_SUPPORT_EMAIL");
  if (value.empty()) return std::nullopt;
  if (is_bare_address(value)) return std::string(value);
  add(problems, "HALVANE_SUPPORT_EMAIL", address_problem(), STATUS_INVALID, FIX_SUPPORT_EMAIL);
  return std::nullopt;
}

// ---- Legal pages, outside keys, the spend cap and Overpass ---------------------------------------------------

Text legal_url(const Environment& environ, Problems& problems, std::string_view page) {
  std::string_view name = legal_url_variable(page);
  std::string_view value = raw(environ, name);
  if (value.empty()) return std::nullopt;
  Text problem;
  if (value.size() > static_cast<std::size_t>(LEGAL_URL_MAX) || !reading::printable_ascii(value)) {
    problem = "must be at most " + std::to_string(LEGAL_URL_MAX) +
              " characters of printable ASCII with no spaces (percent-encode any other character)";
  } else {
    problem = https_address_problem(value, "must be an https:// URL");
  }
  if (!problem) return std::string(value);
  add(problems, name, *problem, STATUS_INVALID, fix_legal_url(page));
  return std::nullopt;
}

Text openrouter_api_key(const Environment& environ, Problems& problems) {
  return single_key(environ, problems, "HALVANE_OPENROUTER_API_KEY", OPENROUTER_API_KEY_MIN, OPENROUTER_API_KEY_MAX,
                    FIX_OPENROUTER_API_KEY);
}

Text google_key(const Environment& environ, Problems& problems, std::string_view name, const std::string& fix) {
  return single_key(environ, problems, name, GOOGLE_API_KEY_MIN, GOOGLE_API_KEY_MAX, fix);
}

Text masjidbox_key(const Environment& environ, Problems& problems) {
  constexpr std::string_view NAME = "HALVANE_MASJIDBOX_API_KEY";
  Text key = single_key(environ, problems, NAME, MASJIDBOX_API_KEY_MIN, MASJIDBOX_API_KEY_MAX, FIX_MASJIDBOX_API_KEY);
  if (!key) return std::nullopt;
  if (key->starts_with(MASJIDBOX_PUBLISHABLE_KEY_PREFIX)) {
    add(problems, NAME, "holds Masjidbox's publishable key; the server needs its secret key", STATUS_INVALID,
        FIX_MASJIDBOX_PUBLISHABLE_KEY);
    return std::nullopt;
  }
  if (!key->starts_with(MASJIDBOX_SERVER_KEY_PREFIX)) {
    add(problems, NAME, "must be a Masjidbox secret key, starting " + std::string(MASJIDBOX_SERVER_KEY_PREFIX),
        STATUS_INVALID, FIX_MASJIDBOX_API_KEY);
    return std::nullopt;
  }
  return key;
}

std::optional<Dollars> ai_spend_cap_usd(const Environment& environ, Problems& problems) {
  constexpr std::string_view NAME = "HALVANE_AI_SPEND_CAP_USD";
  std::string_view value = raw(environ, NAME);
  if (value.empty()) return std::nullopt;
  // One to six digits of any script, then optionally "." and one or two digits.
  const std::size_t point = value.find('.');
  const std::string_view whole_text = value.substr(0, point);
  const std::string_view cents_text = point == std::string_view::npos ? "00" : value.substr(point + 1);
  const auto digits_within = [](std::string_view digits, std::size_t most) {
    return text::count_characters(digits) <= most ? text::decimal_digits(digits, text::IntDigits::any_script)
                                                  : std::nullopt;
  };
  const auto whole = digits_within(whole_text, 6);
  auto cents = digits_within(cents_text, 2);
  if (cents && text::count_characters(cents_text) == 1) *cents *= 10;
  const auto amount = whole && cents ? static_cast<std::int64_t>(*whole * 100 + *cents) : 0;
  if (amount > 0) return Dollars{amount};
  add(problems, NAME, "must be a dollar amount above 0 with at most two decimals", STATUS_INVALID,
      FIX_AI_SPEND_CAP_USD);
  return std::nullopt;
}

Text overpass_url(const Environment& environ, Problems& problems) {
  constexpr std::string_view NAME = "HALVANE_OVERPASS_URL";
  std::string_view value = raw(environ, NAME);
  if (value.empty()) return std::string(DEFAULT_OVERPASS_URL);
  if (text::ascii::lower(value) == OVERPASS_OFF) return std::nullopt;
  Text problem;
  if (reading::length(value) > static_cast<std::size_t>(OVERPASS_URL_MAX) || reading::has_space(value)) {
    problem = "must be at most " + std::to_string(OVERPASS_URL_MAX) + " characters with no spaces or line breaks";
  } else {
    problem = https_address_problem(value, "must be an https:// URL, or off");
  }
  if (!problem) return std::string(value);
  add(problems, NAME, *problem, STATUS_INVALID, FIX_OVERPASS_URL);
  return std::nullopt;
}

}  // namespace halvane::config::readers
