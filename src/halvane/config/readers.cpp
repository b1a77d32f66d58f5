// The readers of the service's core settings, its numbers and its switches.
#include <algorithm>
#include <system_error>

#include "halvane/config/reader_rules.h"
#include "halvane/config/readers.h"
#include "halvane/fs/files.h"
#include "halvane/net/address.h"
#include "halvane/net/url.h"
#include "halvane/text/ascii.h"
#include "halvane/text/base64.h"
#include "halvane/text/number.h"

namespace halvane::config::readers {
namespace {

using reading::add;
using reading::raw;

constexpr const char* REQUIRED = "required, and there is no default that keeps the service correct";
constexpr const char* ON_OR_OFF = "must be on or off, or unset";

// The host of a split URL; an empty one, or no authority at all, is none. A text the splitter refuses names no
// host either: its authority cannot be read.
bool names_host(const std::optional<net::UrlParts>& parts) { return parts && parts->host && !parts->host->empty(); }

bool on_off_switch(const Environment& environ, Problems& problems, std::string_view name, bool unset,
                   const std::string& fix) {
  std::string word = text::ascii::lower(raw(environ, name));
  if (word.empty()) return unset;
  if (word == SWITCH_ON) return true;
  if (word == SWITCH_OFF) return false;
  add(problems, name, ON_OR_OFF, STATUS_INVALID, fix);
  return unset;
}

// The variable as a whole number in the general integer form; none when it is unset, or after the problem
// "must be a whole number".
std::optional<std::int64_t> general_integer(const Environment& environ, Problems& problems, std::string_view name,
                                            const std::string& fix) {
  std::string_view value = raw(environ, name);
  if (value.empty()) return std::nullopt;
  auto number = text::python_int(value, text::IntDigits::any_script, text::IntBeyond::saturated);
  if (!number) add(problems, name, "must be a whole number", STATUS_INVALID, fix);
  return number;
}

// A host name of 1 to 253 characters: dot-separated labels of 1 to 63 of a-z, 0-9 and "-", no "-" at either end.
bool bare_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    bool ok = std::all_of(label.begin(), label.end(),
                          [](char c) { return text::ascii::is_lower(c) || text::ascii::is_digit(c) || c == '-'; });
    if (!ok) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Text required(const Environment& environ, Problems& problems, std::string_view name, const std::string& fix) {
  std::string_view value = raw(environ, name);
  if (!value.empty()) return std::string(value);
  add(problems, name, REQUIRED, STATUS_MISSING, fix);
  return std::nullopt;
}

Text database_url(const Environment& environ, Problems& problems, std::string_view name, const std::string& fix,
                  bool is_required) {
  Text value;
  if (is_required) {
    value = required(environ, problems, name, fix);
  } else if (std::string_view text = raw(environ, name); !text.empty()) {
    value = std::string(text);
  }
  if (!value) return std::nullopt;
  auto parts = reading::split_address(*value);
  std::string scheme = net::url_scheme(*value);
  if (std::find(DATABASE_SCHEMES.begin(), DATABASE_SCHEMES.end(), scheme) == DATABASE_SCHEMES.end()) {
    add(problems, name, "must start with postgresql+psycopg:// or postgresql://", STATUS_INVALID, fix);
    return std::nullopt;
  }
  if (!names_host(parts)) {
    add(problems, name, "names no database host", STATUS_INVALID, fix);
    return std::nullopt;
  }
  // Every address is handed on in the one scheme the database driver takes.
  if (scheme == DATABASE_SCHEMES[1]) return std::string(DATABASE_SCHEMES[0]) + value->substr(scheme.size());
  return value;
}

Text secret_key(const Environment& environ, Problems& problems) {
  constexpr std::string_view NAME = "HALVANE_SECRET_KEY";
  Text value = required(environ, problems, NAME, FIX_SECRET_KEY);
  if (!value) return std::nullopt;
  constexpr text::base64::Rules EITHER_ALPHABET{text::base64::Alphabet::standard_or_url_safe};
  const auto decoded = text::base64::decoded_size(*value, EITHER_ALPHABET);
  if (!decoded) {
    add(problems, NAME, "is not valid base64 (standard or url-safe)", STATUS_INVALID, FIX_SECRET_KEY);
    return std::nullopt;
  }
  if (*decoded < static_cast<std::size_t>(SECRET_KEY_MIN_BYTES)) {
    add(problems, NAME,
        "decodes to " + std::to_string(*decoded) + " bytes, fewer than the " + std::to_string(SECRET_KEY_MIN_BYTES) +
            " required",
        STATUS_INVALID, FIX_SECRET_KEY);
    return std::nullopt;
  }
  return value;
}

Text base_url(const Environment& environ, Problems& problems, std::string_view name, const std::string& fix) {
  Text value = required(environ, problems, name, fix);
  if (!value) return std::nullopt;
  while (!value->empty() && value->back() == '/') value->pop_back();
  auto parts = reading::split_address(*value);
  std::string scheme = net::url_scheme(*value);
  if (scheme != "http" && scheme != "https") {
    add(problems, name, "must be an http:// or https:// URL", STATUS_INVALID, fix);
    return std::nullopt;
  }
  if (!names_host(parts)) {
    add(problems, name, "names no host", STATUS_INVALID, fix);
    return std::nullopt;
  }
  return value;
}

std::optional<std::filesystem::path> media_dir(const Environment& environ, Problems& problems) {
  constexpr std::string_view NAME = "HALVANE_MEDIA_DIR";
  Text value = required(environ, problems, NAME, FIX_MEDIA_DIR_SET);
  if (!value) return std::nullopt;
  std::filesystem::path path(*value);
  std::string fix = "install -d -o 1000 -g 1000 " + reading::lexical_path(*value);
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  // A path whose existence the system will not tell (an unsearchable parent) is as good as missing.
  if (!std::filesystem::exists(status)) {
    add(problems, NAME, "does not exist", STATUS_INVALID, fix);
  } else if (!std::filesystem::is_directory(status)) {
    add(problems, NAME, "is not a directory", STATUS_INVALID, fix);
  } else if (!halvane::fs::may_write_as_real_user(*value)) {
    add(problems, NAME, "is not writable by this process", STATUS_INVALID, fix);
  } else {
    return path;
  }
  return std::nullopt;
}

Text tz_default(const Environment& environ, Problems& problems) {
  constexpr std::string_view NAME = "HALVANE_TZ_DEFAULT";
  Text value = required(environ, problems, NAME, FIX_TZ_DEFAULT);
  if (!value) return std::nullopt;
  if (reading::zone_known(*value)) return value;
  add(problems, NAME, "is not an IANA timezone this system knows", STATUS_INVALID, FIX_TZ_DEFAULT);
  return std::nullopt;
}

std::string log_level(const Environment& environ, Problems& problems) {
  std::string word = text::ascii::lower(raw(environ, "HALVANE_LOG_LEVEL"));
  if (word.empty()) return "info";
  if (std::find(LOG_LEVELS.begin(), LOG_LEVELS.end(), word) != LOG_LEVELS.end()) return word;
  add(problems, "HALVANE_LOG_LEVEL", "must be one of debug, info, warning, error", STATUS_INVALID, FIX_LOG_LEVEL);
  return "info";
}

std::int64_t per_minute(const Environment& environ, Problems& problems, std::string_view name, std::int64_t fallback,
                        const std::string& fix) {
  auto number = general_integer(environ, problems, name, fix);
  if (!number) return fallback;
  if (*number <= 0) {
    add(problems, name, "must be greater than zero", STATUS_INVALID, fix);
    return fallback;
  }
  return *number;
}

std::pair<std::string, std::string> ntfy(const Environment& environ, Problems& problems) {
  constexpr std::string_view URL = "HALVANE_NTFY_URL";
  constexpr std::string_view TOPIC = "HALVANE_NTFY_TOPIC";
  bool url_set = !raw(environ, URL).empty();
  std::string topic(raw(environ, TOPIC));
  std::string url;
  if (url_set) url = base_url(environ, problems, URL, FIX_NTFY_URL).value_or("");
  if (url_set != !topic.empty()) {
    add(problems, url_set ? TOPIC : URL, "notifications need both HALVANE_NTFY_URL and HALVANE_NTFY_TOPIC, or neither",
        STATUS_MISSING, FIX_NTFY_PAIR);
  }
  return {url, topic};
}

std::int64_t whole_number_between(const Environment& environ, Problems& problems, std::string_view name, Bounds bounds,
                                  const std::string& fix) {
  std::string_view value = raw(environ, name);
  if (value.empty()) return bounds.fallback;
  auto reject = [&] {
    add(problems, name,
        "must be a whole number from " + std::to_string(bounds.lowest) + " to " + std::to_string(bounds.highest),
        STATUS_INVALID, fix);
    return bounds.fallback;
  };
  if (!std::all_of(value.begin(), value.end(), text::ascii::is_digit)) return reject();
  // Any number of digits is read by its value: one too long for 64 bits is above every bound.
  std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
  if (digits.size() > 18) return reject();
  std::int64_t number = digits.empty() ? 0 : *text::parse_integer<std::int64_t>(digits);
  if (number < bounds.lowest || number > bounds.highest) return reject();
  return number;
}

std::int64_t port(const Environment& environ, Problems& problems, std::string_view name, std::int64_t fallback,
                  const std::string& fix) {
  auto number = general_integer(environ, problems, name, fix);
  if (!number) return fallback;
  if (*number < PORT_MIN || *number > PORT_MAX) {
    add(problems, name, "must be from " + std::to_string(PORT_MIN) + " to " + std::to_string(PORT_MAX), STATUS_INVALID,
        fix);
    return fallback;
  }
  return *number;
}

bool home_assistant(const Environment& environ, Problems& problems) {
  return on_off_switch(environ, problems, "HALVANE_HOME_ASSISTANT", false, FIX_HOME_ASSISTANT);
}

bool agents(const Environment& environ, Problems& problems) {
  return on_off_switch(environ, problems, "HALVANE_AGENTS", false, FIX_AGENTS);
}

bool native_maps(const Environment& environ, Problems& problems) {
  return on_off_switch(environ, problems, "HALVANE_NATIVE_MAPS", true, FIX_NATIVE_MAPS);
}

Text worker_lane(const Environment& environ, Problems& problems) {
  std::string lane = text::ascii::lower(raw(environ, "HALVANE_WORKER_LANE"));
  if (lane.empty()) return std::nullopt;
  if (std::find(WORKER_LANES.begin(), WORKER_LANES.end(), lane) != WORKER_LANES.end()) return lane;
  add(problems, "HALVANE_WORKER_LANE", "must be fast or slow, or unset", STATUS_INVALID, FIX_WORKER_LANE);
  return std::nullopt;
}

Text llm_default_provider(const Environment& environ, Problems& problems) {
  std::string_view value = raw(environ, "HALVANE_LLM_DEFAULT_PROVIDER");
  if (value.empty()) return std::nullopt;
  if (reading::length(value) <= static_cast<std::size_t>(LLM_PROVIDER_NAME_MAX)) return std::string(value);
  add(problems, "HALVANE_LLM_DEFAULT_PROVIDER",
      "is longer than a provider's name can be (" + std::to_string(LLM_PROVIDER_NAME_MAX) + ")", STATUS_INVALID,
      FIX_LLM_DEFAULT_PROVIDER);
  return std::nullopt;
}

std::filesystem::path backup_dir(const Environment& environ, Problems& problems) {
  std::string_view value = raw(environ, "HALVANE_BACKUP_DIR");
  if (value.empty()) return std::filesystem::path(DEFAULT_BACKUP_DIR);
  if (value.front() == '/') return std::filesystem::path(reading::lexical_path(value));
  add(problems, "HALVANE_BACKUP_DIR", "must be an absolute path", STATUS_INVALID, FIX_BACKUP_DIR);
  return std::filesystem::path(DEFAULT_BACKUP_DIR);
}

Text webauthn_rp_id(const Environment& environ, Problems& problems) {
  // Letters are lowered in ASCII only: a host name outside ASCII is refused whatever its case.
  std::string value = text::ascii::lower(raw(environ, "HALVANE_WEBAUTHN_RP_ID"));
  if (value.empty()) return std::nullopt;
  const auto literal = net::Address::parse(value);
  bool address = (literal && literal->is_v4()) || value.find(':') != std::string::npos;
  if (!address && bare_host_name(value)) return value;
  add(problems, "HALVANE_WEBAUTHN_RP_ID", "is not a bare host name (no scheme, port, path or IP address)",
      STATUS_INVALID, FIX_WEBAUTHN_RP_ID);
  return std::nullopt;
}

}  // namespace halvane::config::readers
