#define PCRE2_CODE_UNIT_WIDTH 8
#include "halvane/redact.h"

#include <pcre2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <variant>

#include "halvane/error_types.h"
#include "halvane/text/ascii.h"
#include "halvane/text/text.h"

namespace halvane::logging {

namespace {

// White space ("\s" in the patterns) is that of str.isspace() in Python, whose notation the patterns are
// written in: PCRE2's Unicode spaces plus the information separators U+001C..U+001F and NEL (U+0085), which
// PCRE2 leaves out. with_python_spaces() widens each "\s" accordingly.
std::string with_python_spaces(std::string_view pattern) {
  static constexpr std::string_view extra = R"(\x{1c}-\x{1f}\x{85})";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        if (in_class) {
          out += "\\s";
          out += extra;
        } else {
          out += "[\\s";
          out += extra;
          out += ']';
        }
      } else {
        out += c;
        out += pattern[i + 1];
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A "]" (after an optional "^") right at the start of a class is a literal.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// Work one search may do before a rule gives up on the rest of the text: far above what any real text needs.
constexpr std::uint32_t DEPTH_LIMIT = 10'000;

// The longest text the rules look at. Some texts make a rule's search scan the same stretch again from each of
// many starting points (quadratic time, which no match limit counts); beyond this length that could cost
// seconds on the thread that logs. What lies beyond it is masked, never shown unread.
constexpr std::size_t MAX_TEXT_BYTES = 8192;

// One group of the match, or a literal, in a replacement.
using Piece = std::variant<std::string, int>;
using Replace = std::function<void(std::string& out, std::string_view subject, const PCRE2_SIZE* ovector)>;

class Rule {
 public:
  // `replacement` holds literals and "${name}" references to named groups; or give `replace` instead.
  Rule(const char* pattern, std::string_view replacement, Replace replace = {}) : replace_(std::move(replace)) {
    int error = 0;
    PCRE2_SIZE error_at = 0;
    std::string widened = with_python_spaces(pattern);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(widened.data()), widened.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_at, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::logic_error(std::string("bad pattern: ") + reinterpret_cast<const char*>(message));
    }
    // Matched by the interpreter, not compiled to machine code: a redaction costs microseconds either way, and the
    // compiler's code and the code it writes would stay resident in a hub that must stay small.
    while (!replacement.empty()) {
      std::size_t open = replacement.find("${");
      if (open != 0) {
        pieces_.emplace_back(std::string(replacement.substr(0, open)));
        if (open == std::string_view::npos) break;
        replacement.remove_prefix(open);
        continue;
      }
      std::size_t close = replacement.find('}');
      std::string name(replacement.substr(2, close - 2));
      int number = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
      if (number < 0) throw std::logic_error("no group " + name);
      pieces_.emplace_back(number);
      replacement.remove_prefix(close + 1);
    }
  }
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;
  ~Rule() { pcre2_code_free(code_); }

  // Replaces every match, left to right, without overlaps. Returns false (and leaves `text` alone) when
  // nothing matched.
  bool apply(std::string& text, pcre2_match_data* data, pcre2_match_context* context) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t offset = 0;
    bool changed = false;
    while (offset <= text.size()) {
      int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, data, context);
      if (found == PCRE2_ERROR_NOMATCH) break;
      if (found < 0) {
        // Over budget (or out of memory): what this search would have looked at may hold a secret.
        out.append(text, copied, offset - copied);
        out += REDACTED;
        text = std::move(out);
        return true;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      std::size_t start = ovector[0];
      std::size_t end = ovector[1];
      out.append(text, copied, start - copied);
      if (replace_) {
        replace_(out, text, ovector);
      } else {
        for (const auto& piece : pieces_) {
          if (const auto* literal = std::get_if<std::string>(&piece)) {
            out += *literal;
          } else {
            int group = std::get<int>(piece);
            if (ovector[2 * group] != PCRE2_UNSET) {
              out.append(text, ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
            }
          }
        }
      }
      changed = true;
      copied = end;
      offset = end;
      if (end == start) {
        // An empty match: step over one whole character so that the search moves on.
        if (end >= text.size()) break;
        const std::size_t next = text::next_character(text, end);
        out.append(text, end, next - end);
        copied = offset = next;
      }
    }
    if (!changed) return false;
    out.append(text, copied);
    text = std::move(out);
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
  std::vector<Piece> pieces_;
  Replace replace_;
};

// "abcde@x" -> "a***e@x"; a local part of one or two characters -> "***@x".
void mask_email(std::string& out, std::string_view subject, const PCRE2_SIZE* ovector) {
  std::string_view address = subject.substr(ovector[0], ovector[1] - ovector[0]);
  std::size_t at = address.find('@');
  std::string_view local = address.substr(0, at);
  if (local.size() > 2) {
    out += local.front();
    out += "***";
    out += local.back();
  } else {
    out += "***";
  }
  out += address.substr(at);
}

struct Rules {
  Rule query{R"re((?P<prefix>https?://[^\s?#]*|(?:(?<=\s)|\A)/[^\s?#]*)\?[^\s#]*=[^\s#]*)re", "${prefix}?[redacted]"};
  Rule cookie{R"re((?i)\b(?P<name>set-cookie|cookie)(?P<sep>\s*:\s*)(?P<value>[^\r\n]+))re", "${name}${sep}[redacted]"};
  Rule authorization{R"re((?i)\b(?P<name>authorization)(?P<sep>\s*[:=]\s*)(?P<value>[^\r\n]+))re",
                     "${name}${sep}[redacted]"};
  Rule bearer{R"re((?i)\bbearer\s+[\w\-._~+/=]+)re", "Bearer [redacted]"};
  Rule keyed_secret{R"re((?i)\b(?P<name>api[_-]?key|x-api-key|access[_-]?token|refresh[_-]?token|token|secret)re"
                    R"re(|password|passwd)(?P<sep>\s*[:=]\s*)"?[^\s"&;,]+)re",
                    "${name}${sep}[redacted]"};
  Rule sk_key{R"re(\bsk-[A-Za-z0-9_-]{8,})re", "[redacted]"};
  Rule keyish_run{R"re((?i)\b(?P<name>key|keys|token|secret|signature|sig|nonce|digest|hash)\b)re"
                  R"re((?P<gap>[^\w\n]{0,4})(?P<run>[A-Za-z0-9+/=_-]{32,}))re",
                  "${name}${gap}[redacted]"};
  Rule email{R"re(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)re", "", mask_email};

  Rule shortcut_path{R"re((?s)\A(?P<prefix>/v1/shortcut/).+)re", "${prefix}[redacted]"};
  Rule reset_path{R"re((?s)\A(?P<prefix>/reset/|/api/reset/).+)re", "${prefix}[redacted]"};
  Rule email_token_path{R"re((?s)\A(?P<prefix>/confirm-email/|/undo-email/|/api/email/confirm/|/api/email/undo/).+)re",
                        "${prefix}[redacted]"};
  Rule signup_path{R"re((?s)\A(?P<prefix>/signup/|/api/signup/)(?!mode\z).+)re", "${prefix}[redacted]"};
  Rule openrouter_callback{R"re((?s)\A(?P<prefix>/api/ai/openrouter/callback)[?/#].*)re", "${prefix}?[redacted]"};
  Rule invitation_path{R"re(\A(?P<prefix>/invite/|/api/invitations/))re"
                       R"re((?![0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}(?:/|\z)))re"
                       R"re([^/]+)re",
                       "${prefix}[redacted]"};

  const Rule* text_rules[8] = {&query, &cookie, &authorization, &bearer, &keyed_secret, &sk_key, &keyish_run, &email};
  const Rule* path_rules[6] = {&shortcut_path, &reset_path,          &email_token_path,
                               &signup_path,   &openrouter_callback, &invitation_path};
};

// A match context with the given match limit.
struct MatchContext {
  explicit MatchContext(std::uint32_t match_limit) : context(pcre2_match_context_create(nullptr)) {
    if (context == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(context, match_limit);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
  }
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
  ~MatchContext() { pcre2_match_context_free(context); }
  pcre2_match_context* context;
};

const Rules& rules() {
  static const Rules compiled;
  return compiled;
}

// Match data for one call, with enough pairs for every group of every rule. Made afresh each time (one small
// block, next to the searches it serves) rather than kept per thread: a thread-local object's destructor runs
// after its thread's storage is gone where that storage is emulated (MinGW's Windows builds), and would free
// whatever had taken its place.
struct MatchData {
  MatchData() : data(pcre2_match_data_create(8, nullptr)) {
    if (data == nullptr) throw std::bad_alloc();
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

std::string apply_all(std::string_view text, const Rule* const* first, const Rule* const* last,
                      pcre2_match_context* context) {
  const MatchData match;
  std::string result(text);
  for (; first != last; ++first) (*first)->apply(result, match.data, context);
  return result;
}

pcre2_match_context* default_context() {
  static const MatchContext context(detail::MATCH_LIMIT);
  return context.context;
}

}  // namespace

std::string detail::redact_within(std::string_view text, std::uint32_t match_limit) {
  const Rules& all = rules();
  std::string_view head = text;
  if (head.size() > MAX_TEXT_BYTES) {
    head = text.substr(0, text::character_start(text, MAX_TEXT_BYTES));
  }
  std::string result;
  if (match_limit == MATCH_LIMIT) {
    result = apply_all(head, std::begin(all.text_rules), std::end(all.text_rules), default_context());
  } else {
    MatchContext context(match_limit);
    result = apply_all(head, std::begin(all.text_rules), std::end(all.text_rules), context.context);
  }
  if (head.size() < text.size()) result += REDACTED;
  return result;
}

std::string redact(std::string_view text) noexcept {
  try {
    return detail::redact_within(text, detail::MATCH_LIMIT);
  } catch (...) {
    // Out of memory, or patterns that could not be prepared: say nothing rather than risk a secret.
    try {
      return std::string(REDACTED);
    } catch (...) {
      return {};
    }
  }
}

std::string loggable_path(std::string_view path) {
  const Rules& all = rules();
  return apply_all(path, std::begin(all.path_rules), std::end(all.path_rules), default_context());
}

std::vector<std::string> redact_mapping(const json::Json& payload) {
  if (!payload.is_object()) throw TypeError("redact_mapping takes a mapping, not " + std::string(payload.type_name()));
  std::vector<std::string> names;
  names.reserve(payload.size());
  for (const auto& [key, value] : payload.items()) names.push_back(key);
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  return names;
}

namespace {

std::string caught_text(const std::exception_ptr& error, std::string (*text)(const std::exception&)) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return text(failure);
  } catch (...) {  // not an exception type of ours or the library's: nothing to quote
    return "unknown failure";
  }
}

}  // namespace

std::string failure_text(const std::exception& error) { return redact(describe(error)); }
std::string failure_text(const std::exception_ptr& error) { return caught_text(error, failure_text); }
std::string failure_message(const std::exception& error) { return redact(error.what()); }
std::string failure_message(const std::exception_ptr& error) { return caught_text(error, failure_message); }

bool acceptable_request_id(std::string_view value) noexcept {
  if (value.empty() || value.size() > 64) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return text::ascii::is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

}  // namespace halvane::logging
