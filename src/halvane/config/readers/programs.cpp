// The readers of the programs the service runs, the AirPlay sender's address, the speaker subnets and the
// first-start seeds.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "halvane/config/reader_rules.h"
#include "halvane/config/readers.h"
#include "halvane/net/address.h"
#include "halvane/net/reach.h"
#include "halvane/text/ascii.h"
#include "halvane/text/hex.h"
#include "halvane/text/text.h"

namespace halvane::config::readers {
namespace {

using reading::add;
using reading::raw;

// A speaker subnet overlapping a network the service itself reaches is refused with this.
constexpr std::string_view SERVICE_OVERLAP_REASON =
    ", which is inside the service's own reach and never a household's speakers";

// language_REGION-name-quality, the whole text.
bool piper_voice_id(std::string_view text) {
  if (text.size() < 8 || !text::ascii::is_lower(text[0]) || !text::ascii::is_lower(text[1]) || text[2] != '_' ||
      !text::ascii::is_upper(text[3]) || !text::ascii::is_upper(text[4]) || text[5] != '-') {
    return false;
  }
  std::string_view rest = text.substr(6);
  std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  std::string_view name = rest.substr(0, dash);
  std::string_view quality = rest.substr(dash + 1);
  bool name_ok = std::all_of(name.begin(), name.end(),
                             [](char c) { return text::ascii::is_letter(c) || text::ascii::is_digit(c) || c == '_'; });
  return name_ok && (quality == "x_low" || quality == "low" || quality == "medium" || quality == "high");
}

std::string program_path(const Environment& environ, Problems& problems, std::string_view name,
                         std::string_view fallback, const std::string& fix, std::string_view file_name = {}) {
  std::string_view value = raw(environ, name);
  if (value.empty()) return std::string(fallback);
  // Blanks inside pass: the program is started without a shell, so they are part of the path.
  if (value.front() != '/' || value.find('\0') != std::string_view::npos) {
    add(problems, name, "must be an absolute path", STATUS_INVALID, fix);
    return std::string(fallback);
  }
  if (!file_name.empty() && value.substr(value.rfind('/') + 1) != file_name) {
    add(problems, name,
        "must name the " + std::string(file_name) + " program: its file name must be " + std::string(file_name),
        STATUS_INVALID, fix);
    return std::string(fallback);
  }
  return std::string(value);
}

// ---- The seed home's JSON: standard JSON with NaN and the infinities, faults told by position -------------

// A member is declared apart from the value it holds: a std::pair of a type still being defined is not a
// complete type, while a vector of a declared struct may stand in that struct's definition.
struct JsonMember;
struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  double number = 0;
  std::string text;
  std::vector<JsonMember> members;  // an object's members in order; a repeated key's last value counts
  const JsonValue* member(std::string_view key) const;
};
struct JsonMember {
  std::string key;
  JsonValue value;
};

const JsonValue* JsonValue::member(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

struct JsonFault {
  std::string message;
  std::size_t position;
};

class SeedJson {
 public:
  explicit SeedJson(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      auto step = text::decode_step(text, at);
      // A byte that is not UTF-8 stands for itself, as a lone surrogate does in the decoded text.
      points_.push_back(step.valid ? step.code_point : text::escaped_byte(text[at]));
      at += step.length;
    }
  }

  JsonValue document() {
    if (!points_.empty() && points_[0] == 0xFEFF) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_space();
    JsonValue value = parse_value(0);
    skip_space();
    if (at_ != points_.size()) fail("Extra data", at_);
    return value;
  }

 private:
  static constexpr int MAX_DEPTH = 100;

  [[noreturn]] static void fail(const char* message, std::size_t position) { throw JsonFault{message, position}; }

  char32_t peek(std::size_t offset = 0) const {
    return at_ + offset < points_.size() ? points_[at_ + offset] : char32_t(0);
  }
  bool literal(std::u32string_view word) {
    if (points_.size() - at_ < word.size() || !std::equal(word.begin(), word.end(), points_.begin() + at_))
      return false;
    at_ += word.size();
    return true;
  }
  void skip_space() {
    while (at_ < points_.size() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  static bool digit(char32_t c) { return c >= '0' && c <= '9'; }

  JsonValue parse_value(int depth) {
    if (depth > MAX_DEPTH) fail("nested too deeply", at_);
    JsonValue value;
    char32_t c = peek();
    if (at_ >= points_.size()) fail("Expecting value", at_);
    if (c == '"') {
      value.kind = JsonValue::Kind::string;
      value.text = parse_string();
    } else if (c == '{') {
      value.kind = JsonValue::Kind::object;
      parse_object(value, depth);
    } else if (c == '[') {
      value.kind = JsonValue::Kind::array;
      parse_array(depth);
    } else if (literal(U"null")) {
    } else if (literal(U"true") || literal(U"false")) {
      value.kind = JsonValue::Kind::boolean;
    } else if (literal(U"NaN")) {
      value.kind = JsonValue::Kind::number;
      value.number = std::nan("");
    } else if (literal(U"Infinity")) {
      value.kind = JsonValue::Kind::number;
      value.number = HUGE_VAL;
    } else if (literal(U"-Infinity")) {
      value.kind = JsonValue::Kind::number;
      value.number = -HUGE_VAL;
    } else {
      value.kind = JsonValue::Kind::number;
      value.number = parse_number();
    }
    return value;
  }

  double parse_number() {
    std::size_t start = at_;
    std::size_t i = at_;
    if (i < points_.size() && points_[i] == '-') ++i;
    auto digits = [&] {
      std::size_t from = i;
      while (i < points_.size() && digit(points_[i])) ++i;
      return i > from;
    };
    if (i < points_.size() && points_[i] == '0') {
      ++i;
    } else if (!(i < points_.size() && points_[i] >= '1' && points_[i] <= '9' && digits())) {
      fail("Expecting value", start);
    }
    if (i + 1 < points_.size() && points_[i] == '.' && digit(points_[i + 1])) {
      ++i;
      digits();
    }
    if (i < points_.size() && (points_[i] == 'e' || points_[i] == 'E')) {
      std::size_t mark = i++;
      if (i < points_.size() && (points_[i] == '+' || points_[i] == '-')) ++i;
      if (!digits()) i = mark;
    }
    std::string ascii(points_.begin() + static_cast<std::ptrdiff_t>(start),
                      points_.begin() + static_cast<std::ptrdiff_t>(i));
    at_ = i;
    // strtod rather than text::parse_double, which refuses them: beyond a double is an infinity, outside every
    // range, and below it 0, as Python's json reads them.
    return std::strtod(ascii.c_str(), nullptr);
  }

  std::string parse_string() {
    std::size_t begin = at_++;
    std::u32string out;
    for (;;) {
      if (at_ >= points_.size()) fail("Unterminated string starting", begin);
      char32_t c = points_[at_];
      if (c == '"') {
        ++at_;
        break;
      }
      if (c < 0x20) fail("Invalid control character", at_);
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      char32_t escape = peek(1);
      static constexpr std::u32string_view SIMPLE = U"\"\\/bfnrt";
      static constexpr std::u32string_view MEANS = U"\"\\/\b\f\n\r\t";
      if (auto found = SIMPLE.find(escape); found != std::u32string_view::npos && escape != 0) {
        out += MEANS[found];
        at_ += 2;
      } else if (escape == 'u') {
        char32_t unit = hex4(at_ + 2);
        at_ += 6;
        // A high surrogate escaped just before a low one: the pair names one code point, as json.loads reads it.
        if (text::is_high_surrogate(unit) && peek() == '\\' && peek(1) == 'u') {
          const char32_t low = hex4(at_ + 2);
          if (text::is_low_surrogate(low)) {
            unit = text::join_surrogates(unit, low);
            at_ += 6;
          }
        }
        out += unit;
      } else {
        if (at_ + 1 >= points_.size()) fail("Unterminated string starting", begin);
        fail("Invalid \\escape", at_);
      }
    }
    std::string utf8;
    for (char32_t c : out) text::append_utf8(utf8, c);
    return utf8;
  }

  char32_t hex4(std::size_t from) const {
    std::string digits;
    for (std::size_t i = from; i < from + 4 && i < points_.size() && points_[i] < 0x80; ++i) {
      digits += static_cast<char>(points_[i]);
    }
    unsigned char unit[2] = {};
    if (digits.size() != 4 || !text::hex::decode_into(digits, unit)) fail("Invalid \\uXXXX escape", from - 1);
    return char32_t{unit[0]} << 8 | unit[1];
  }

  void parse_object(JsonValue& object, int depth) {
    ++at_;
    skip_space();
    if (peek() == '}' && at_ < points_.size()) {
      ++at_;
      return;
    }
    for (;;) {
      if (peek() != '"' || at_ >= points_.size()) fail("Expecting property name enclosed in double quotes", at_);
      std::string key = parse_string();
      skip_space();
      if (peek() != ':' || at_ >= points_.size()) fail("Expecting ':' delimiter", at_);
      ++at_;
      skip_space();
      object.members.push_back(JsonMember{std::move(key), parse_value(depth + 1)});
      skip_space();
      if (at_ < points_.size() && peek() == '}') {
        ++at_;
        return;
      }
      if (at_ >= points_.size() || peek() != ',') fail("Expecting ',' delimiter", at_);
      ++at_;
      skip_space();
    }
  }

  void parse_array(int depth) {
    ++at_;
    skip_space();
    if (at_ < points_.size() && peek() == ']') {
      ++at_;
      return;
    }
    for (;;) {
      parse_value(depth + 1);
      skip_space();
      if (at_ < points_.size() && peek() == ']') {
        ++at_;
        return;
      }
      if (at_ >= points_.size() || peek() != ',') fail("Expecting ',' delimiter", at_);
      ++at_;
      skip_space();
    }
  }

  std::u32string points_;
  std::size_t at_ = 0;
};

}  // namespace

std::string tts_voice(const Environment& environ, Problems& problems) {
  std::string_view value = raw(environ, "HALVANE_TTS_VOICE");
  if (value.empty()) return std::string(DEFAULT_TTS_VOICE);
  if (piper_voice_id(value)) return std::string(value);
  add(problems, "HALVANE_TTS_VOICE", "is not a Piper voice id (language_REGION-name-quality)", STATUS_INVALID,
      FIX_TTS_VOICE);
  return std::string(DEFAULT_TTS_VOICE);
}

std::string piper_path(const Environment& environ, Problems& problems) {
  return program_path(environ, problems, "HALVANE_PIPER_PATH", DEFAULT_PIPER_PATH, FIX_PIPER_PATH, "piper");
}

std::string ytdlp_path(const Environment& environ, Problems& problems) {
  return program_path(environ, problems, "HALVANE_YTDLP_PATH", DEFAULT_YTDLP_PATH, FIX_YTDLP_PATH);
}

std::string cliairplay_path(const Environment& environ, Problems& problems) {
  return program_path(environ, problems, "HALVANE_CLIAIRPLAY_PATH", DEFAULT_CLIAIRPLAY_PATH, FIX_CLIAIRPLAY_PATH);
}

Text publish_ip(const Environment& environ, Problems& problems) {
  std::string_view value = raw(environ, "HALVANE_PUBLISH_IP");
  if (value.empty()) return std::nullopt;
  if (auto address = net::Address::parse(value)) return address->text();
  add(problems, "HALVANE_PUBLISH_IP", "is not an IP address", STATUS_INVALID, FIX_PUBLISH_IP);
  return std::nullopt;
}

std::vector<std::string> speaker_subnets(const Environment& environ, Problems& problems) {
  std::string_view value = reading::unstripped(environ, "HALVANE_SPEAKER_SUBNETS");
  std::vector<std::string> subnets;
  bool refused = false;
  for (std::size_t start = 0;;) {
    std::size_t comma = value.find(',', start);
    std::string_view entry =
        text::strip(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (!entry.empty()) {
      if (auto problem = reading::speaker_subnet_problem(entry, SERVICE_OVERLAP_REASON)) {
        add(problems, "HALVANE_SPEAKER_SUBNETS", *problem, STATUS_INVALID, FIX_SPEAKER_SUBNETS);
        refused = true;
      } else {
        std::string canonical = net::Network::parse(entry)->text();
        if (std::find(subnets.begin(), subnets.end(), canonical) == subnets.end()) subnets.push_back(canonical);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (refused) return {};
  return subnets;
}

std::optional<SeedHome> seed_home(const Environment& environ, Problems& problems) {
  constexpr std::string_view NAME = "HALVANE_SEED_HOME";
  std::string_view value = raw(environ, NAME);
  if (value.empty()) return std::nullopt;
  bool rejected = false;
  auto reject = [&](std::string problem) {
    add(problems, NAME, std::move(problem), STATUS_INVALID, FIX_SEED_HOME);
    rejected = true;
  };
  JsonValue payload;
  try {
    payload = SeedJson(value).document();
  } catch (const JsonFault& fault) {
    reject("is not valid JSON (" + fault.message + " at character " + std::to_string(fault.position) + ")");
    return std::nullopt;
  }
  std::string keys;
  for (auto key : SEED_HOME_KEYS) keys += (keys.empty() ? "" : ", ") + std::string(key);
  if (payload.kind != JsonValue::Kind::object) {
    reject("must be a JSON object with the keys " + keys);
    return std::nullopt;
  }
  std::string missing;
  for (auto key : SEED_HOME_KEYS) {
    if (!payload.member(key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) reject("is missing the key(s) " + missing);
  const JsonValue* tz = payload.member("tz");
  if (tz && tz->kind != JsonValue::Kind::string) {
    reject("tz must be a string naming an IANA zone, e.g. Europe/London");
  } else if (tz && !reading::zone_known(tz->text)) {
    reject("tz '" + tz->text + "' is not a zone zoneinfo knows");
  }
  const JsonValue* name = payload.member("name");
  if (name && (name->kind != JsonValue::Kind::string || text::strip(name->text).empty())) {
    reject("name must be a non-empty string");
  }
  auto coordinate = [&](std::string_view key, double limit, const char* limit_text) -> std::optional<double> {
    const JsonValue* found = payload.member(key);
    if (!found) return std::nullopt;
    if (found->kind != JsonValue::Kind::number) {
      reject(std::string(key) + " must be a number");
      return std::nullopt;
    }
    if (!(found->number >= -limit && found->number <= limit)) {
      reject(std::string(key) + " must be between -" + limit_text + " and " + limit_text);
      return std::nullopt;
    }
    return found->number;
  };
  auto lat = coordinate("lat", 90.0, "90");
  auto lon = coordinate("lon", 180.0, "180");
  if (!lat || !lon || rejected) return std::nullopt;
  return SeedHome{std::string(text::strip(name->text)), tz->text, *lat, *lon};
}

std::pair<Text, Text> seed_owner(const Environment& environ, Problems& problems) {
  constexpr std::string_view EMAIL = "HALVANE_SEED_OWNER_EMAIL";
  constexpr std::string_view PASSWORD = "HALVANE_SEED_OWNER_PASSWORD";
  std::string_view email = raw(environ, EMAIL);
  // White space at either end belongs to the password.
  std::string_view password = reading::unstripped(environ, PASSWORD);
  if (!password.empty() && reading::length(password) < static_cast<std::size_t>(SEED_PASSWORD_MIN)) {
    add(problems, PASSWORD, "must be at least " + std::to_string(SEED_PASSWORD_MIN) + " characters long",
        STATUS_INVALID, FIX_SEED_PASSWORD_LENGTH);
    return {};
  }
  if (email.empty() != password.empty()) {
    add(problems, email.empty() ? EMAIL : PASSWORD,
        "the first owner needs both HALVANE_SEED_OWNER_EMAIL and HALVANE_SEED_OWNER_PASSWORD, or neither",
        STATUS_MISSING, FIX_SEED_OWNER);
    return {};
  }
  if (email.empty()) return {};
  return {std::string(email), std::string(password)};
}

}  // namespace halvane::config::readers
