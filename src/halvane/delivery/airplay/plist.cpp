#include "halvane/delivery/airplay/plist.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "halvane/text/ascii.h"
#include "halvane/text/base64.h"
#include "halvane/text/number.h"
#include "halvane/text/text.h"

namespace halvane::delivery::airplay::plist {

const Value* Dict::find(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    if (name == key) return &value;
  }
  return nullptr;
}

Dict::Dict(Entries entries) {
  // Small dictionaries, the usual ones, are searched; larger ones keep an index of their keys by position, and
  // are made in place: each entry moves down over the repeats before it.
  constexpr std::size_t SEARCHED = 16;
  if (entries.size() <= SEARCHED) {
    for (auto& [key, value] : entries) set(std::move(key), std::move(value));
    return;
  }
  struct KeyHash {
    const Entries* entries;
    std::size_t operator()(std::size_t at) const { return std::hash<std::string>()((*entries)[at].first); }
  };
  struct SameKey {
    const Entries* entries;
    bool operator()(std::size_t a, std::size_t b) const { return (*entries)[a].first == (*entries)[b].first; }
  };
  std::unordered_set<std::size_t, KeyHash, SameKey> index(entries.size(), KeyHash{&entries}, SameKey{&entries});
  std::size_t kept = 0;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (at != kept) entries[kept] = std::move(entries[at]);
    const auto [known, fresh] = index.insert(kept);
    if (fresh) {
      ++kept;
    } else {
      entries[*known].second = std::move(entries[kept].second);
    }
  }
  entries.resize(kept);
  entries_ = std::move(entries);
}

void Dict::set(std::string key, Value value) {
  for (auto& [name, existing] : entries_) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Dict::operator==(const Dict& other) const = default;

namespace {

__extension__ typedef unsigned __int128 UInt128;

[[noreturn]] void refuse(const std::string& why) { throw PlistError("not a readable property list: " + why); }

// What one body has unfolded into so far, against the limits.
struct Budget {
  std::size_t values = 0;
  std::size_t text_bytes = 0;

  void value() { charge(1, 0); }
  void text(std::size_t bytes) { charge(0, bytes); }
  void charge(std::size_t more_values, std::size_t more_text_bytes) {
    if (more_values > MAX_VALUES - values) refuse("too many values");
    if (more_text_bytes > MAX_TEXT_BYTES - text_bytes) refuse("too much text");
    values += more_values;
    text_bytes += more_text_bytes;
  }
};

// ---- The binary form ------------------------------------------------------------------------------------------
constexpr std::string_view BINARY_MAGIC = "bplist00";
constexpr std::size_t TRAILER_BYTES = 32;

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view data) : data_(data) {}

  Value read() {
    if (data_.size() < BINARY_MAGIC.size() + TRAILER_BYTES) refuse("too short");
    const std::size_t trailer = data_.size() - TRAILER_BYTES;
    offset_size_ = byte(trailer + 6);
    ref_size_ = byte(trailer + 7);
    const std::uint64_t objects = unsigned_at(trailer + 8, 8);
    const std::uint64_t top = unsigned_at(trailer + 16, 8);
    const std::uint64_t table = unsigned_at(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) refuse("bad trailer sizes");
    if (objects == 0 || top >= objects) refuse("bad object count");
    if (table < BINARY_MAGIC.size() || table > trailer || objects > (trailer - table) / offset_size_) {
      refuse("bad offset table");
    }
    offsets_.reserve(objects);
    for (std::uint64_t i = 0; i < objects; ++i) {
      const std::uint64_t offset = unsigned_at(table + i * offset_size_, offset_size_);
      if (offset < BINARY_MAGIC.size() || offset >= table) refuse("object offset out of range");
      offsets_.push_back(static_cast<std::size_t>(offset));
    }
    on_path_.assign(objects, false);
    met_.assign(table, Met::never);
    return object(top, 0);
  }

 private:
  std::uint8_t byte(std::size_t at) const {
    if (at >= data_.size()) refuse("truncated");
    return static_cast<std::uint8_t>(data_[at]);
  }

  void need(std::size_t at, std::uint64_t count) const {
    if (at > data_.size() || count > data_.size() - at) refuse("truncated");
  }

  std::uint64_t unsigned_at(std::size_t at, std::size_t bytes) const {
    need(at, bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<std::uint8_t>(data_[at + i]);
    return value;
  }

  // The count that follows a marker whose low nibble is 0xF (an integer object), else the nibble itself.
  std::uint64_t count(std::uint8_t nibble, std::size_t& at) const {
    if (nibble != 0x0F) return nibble;
    const std::uint8_t marker = byte(at);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) refuse("bad length marker");
    const std::size_t bytes = std::size_t{1} << (marker & 0x0F);
    const std::uint64_t value = unsigned_at(at + 1, bytes);
    at += 1 + bytes;
    return value;
  }

  // An object's value. The first meeting of an object reads it; the second reads it again and keeps what it
  // made; every later one copies that (charged to the budget as if read, so copies are capped like readings).
  // Objects are known by their offset: two references to one place are the same object.
  Value object(std::uint64_t ref, int depth) {
    if (ref >= offsets_.size()) refuse("reference out of range");
    if (on_path_[ref]) refuse("a reference cycle");
    const std::size_t at = offsets_[ref];
    if (met_[at] == Met::kept) {
      const Kept& kept = kept_.at(at);
      if (kept.height >= 0) {
        if (depth + kept.height >= MAX_DEPTH) refuse("nested too deeply");
        deepest_ = std::max(deepest_, depth + kept.height);
      }
      budget_.charge(kept.values, kept.text_bytes);
      return kept.value;
    }
    const Budget before = budget_;
    const Budget keeping_before = keeping_;
    const int outer_deepest = std::exchange(deepest_, -1);
    Value value = read_object(ref, at, depth);
    const int height = deepest_ < 0 ? -1 : deepest_ - depth;
    deepest_ = std::max(outer_deepest, deepest_);
    if (met_[at] == Met::never) {
      met_[at] = Met::once;
    } else {
      // What the value holds: what its reading charged, less the copies kept on the way.
      const std::size_t values = budget_.values - before.values - (keeping_.values - keeping_before.values);
      const std::size_t text_bytes =
          budget_.text_bytes - before.text_bytes - (keeping_.text_bytes - keeping_before.text_bytes);
      budget_.charge(values, text_bytes);  // the copy kept
      keeping_.values += values;
      keeping_.text_bytes += text_bytes;
      kept_.emplace(at, Kept{value, values, text_bytes, height});
      met_[at] = Met::kept;
    }
    return value;
  }

  Value read_object(std::uint64_t ref, std::size_t at, int depth) {
    budget_.value();
    const std::uint8_t marker = byte(at++);
    const std::uint8_t low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return false;
        if (marker == 0x09) return true;
        refuse("a null or fill value");
      case 0x1:
        return integer_at(low, at);
      case 0x2:
        return real_of_size(low, at);
      case 0x3:
        if (marker != 0x33) refuse("bad date marker");
        return Date{real_at(at)};
      case 0x4:
        return Data{bytes_after(low, at)};
      case 0x5: {
        std::string text = bytes_after(low, at);
        for (char c : text) {
          if (static_cast<unsigned char>(c) >= 0x80) refuse("non-ASCII byte in an ASCII string");
        }
        return text;
      }
      case 0x6:
        return utf16_after(low, at);
      case 0xA:
      case 0xD:
        return container(marker >> 4 == 0xD, low, at, ref, depth);
      default:
        refuse("a value of an unsupported kind");
    }
  }

  // An integer of 2^low bytes at `at`: one to four bytes are unsigned; eight and sixteen are two's complement.
  Integer integer_at(std::uint8_t low, std::size_t at) const {
    if (low > 4) refuse("bad integer size");
    const std::size_t bytes = std::size_t{1} << low;
    need(at, bytes);
    UInt128 raw = 0;
    for (std::size_t i = 0; i < bytes; ++i) raw = (raw << 8) | static_cast<std::uint8_t>(data_[at + i]);
    Int128 value = 0;
    if (bytes == 8) {
      value = static_cast<std::int64_t>(static_cast<std::uint64_t>(raw));
    } else {
      value = static_cast<Int128>(raw);
    }
    return Integer{value};
  }

  // A real of 2^low bytes at `at`: four or eight.
  double real_of_size(std::uint8_t low, std::size_t at) const {
    if (low == 2) {
      std::uint32_t bits = static_cast<std::uint32_t>(unsigned_at(at, 4));
      float value;
      std::memcpy(&value, &bits, sizeof value);
      return static_cast<double>(value);
    }
    if (low == 3) return real_at(at);
    refuse("bad real size");
  }

  // The bytes of data or of an ASCII string whose count `low` starts at `at`, charged to the budget as text.
  std::string bytes_after(std::uint8_t low, std::size_t at) {
    const std::uint64_t length = count(low, at);
    need(at, length);
    budget_.text(length);
    return std::string(data_.substr(at, length));
  }

  // A UTF-16 string whose count of units `low` starts at `at`, charged as the most UTF-8 its units can make.
  std::string utf16_after(std::uint8_t low, std::size_t at) {
    const std::uint64_t units = count(low, at);
    if (units > data_.size() / 2) refuse("truncated");
    need(at, units * 2);
    budget_.text(units * 3);
    return utf16(at, units);
  }

  double real_at(std::size_t at) const {
    std::uint64_t bits = unsigned_at(at, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  std::string utf16(std::size_t at, std::uint64_t units) const {
    std::string out;
    for (std::uint64_t i = 0; i < units; ++i) {
      char32_t unit = static_cast<char32_t>(unsigned_at(at + 2 * i, 2));
      if (text::is_high_surrogate(unit)) {
        if (i + 1 == units) refuse("a lone surrogate");
        const auto low = static_cast<char32_t>(unsigned_at(at + 2 * (i + 1), 2));
        if (!text::is_low_surrogate(low)) refuse("a lone surrogate");
        unit = text::join_surrogates(unit, low);
        ++i;
      } else if (text::is_low_surrogate(unit)) {
        refuse("a lone surrogate");
      }
      text::append_utf8(out, unit);
    }
    return out;
  }

  Value container(bool dict, std::uint8_t low, std::size_t at, std::uint64_t ref, int depth) {
    if (depth >= MAX_DEPTH) refuse("nested too deeply");
    deepest_ = std::max(deepest_, depth);
    const std::uint64_t entries = count(low, at);
    const std::uint64_t refs = dict ? entries * 2 : entries;
    if (entries > data_.size() || refs > data_.size() / ref_size_) refuse("truncated");
    need(at, refs * ref_size_);
    auto ref_at = [&](std::uint64_t index) { return unsigned_at(at + index * ref_size_, ref_size_); };
    on_path_[ref] = true;
    Value result;
    if (dict) {
      Dict::Entries made;
      made.reserve(entries);
      for (std::uint64_t i = 0; i < entries; ++i) {
        Value key = object(ref_at(i), depth + 1);
        std::string* text = key.get<std::string>();
        if (text == nullptr) refuse("a dictionary key that is not text");
        made.emplace_back(std::move(*text), object(ref_at(entries + i), depth + 1));
      }
      result = Dict(std::move(made));
    } else {
      Array made;
      made.reserve(entries);
      for (std::uint64_t i = 0; i < entries; ++i) made.push_back(object(ref_at(i), depth + 1));
      result = std::move(made);
    }
    on_path_[ref] = false;
    return result;
  }

  enum class Met : std::uint8_t { never, once, kept };
  struct Kept {
    Value value;
    std::size_t values;      // what reading it charged to the budget
    std::size_t text_bytes;
    int height;              // how far below it its deepest list or dictionary lies; -1 for none
  };

  std::string_view data_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::vector<std::size_t> offsets_;
  std::vector<bool> on_path_;
  std::vector<Met> met_;  // by offset
  std::unordered_map<std::size_t, Kept> kept_;  // by offset
  int deepest_ = -1;      // the depth of the deepest list or dictionary of the reading under way
  Budget budget_;
  Budget keeping_;        // the part of budget_ charged for the copies kept (never past its caps itself)
};

// ---- The XML form ---------------------------------------------------------------------------------------------
bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// Not text::parse_integer: 128 bits, a '+' and a "0x" form are beyond std::from_chars.
std::optional<Int128> parse_integer(std::string_view text) {
  text = trim_xml_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // Magnitudes up to 2^127 fit (the most negative value included).
  const UInt128 limit = UInt128{1} << 127;
  UInt128 magnitude = 0;
  for (char c : text) {
    const int value = text::ascii::hex_value(c);
    if (value < 0 || value >= static_cast<int>(base)) return std::nullopt;
    const auto digit = static_cast<unsigned>(value);
    if (magnitude > (limit - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  if (!negative && magnitude == limit) return std::nullopt;
  return negative ? static_cast<Int128>(UInt128{0} - magnitude) : static_cast<Int128>(magnitude);
}

// Days from 1970-01-01 to a proleptic Gregorian date.
long long days_from_civil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

std::optional<Date> parse_date(std::string_view text) {
  text = trim_xml_space(text);
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
    return text::parse_integer<unsigned>(text.substr(at, digits));
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const long long days = days_from_civil(*year, *month, *day) - days_from_civil(2001, 1, 1);
  return Date{static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second)};
}

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  Value read() {
    if (!text::valid_utf8(text_)) refuse("the XML is not UTF-8");
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    skip_misc();
    Value top = element(0);
    skip_misc();
    if (at_ != text_.size()) refuse("content after the top value");
    return top;
  }

 private:
  bool ahead(std::string_view what) const { return text_.substr(at_).starts_with(what); }

  void skip_past(std::string_view end) {
    const std::size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) refuse("unterminated markup");
    at_ = found + end.size();
  }

  // White space, comments, processing instructions and a document type without an internal subset.
  void skip_misc() {
    for (;;) {
      while (at_ < text_.size() && xml_space(text_[at_])) ++at_;
      if (ahead("<?")) {
        skip_past("?>");
      } else if (ahead("<!--")) {
        skip_past("-->");
      } else if (ahead("<!DOCTYPE")) {
        const std::size_t close = text_.find('>', at_);
        if (close == std::string_view::npos) refuse("unterminated markup");
        if (text_.substr(at_, close - at_).find('[') != std::string_view::npos) refuse("a document type subset");
        at_ = close + 1;
      } else {
        return;
      }
    }
  }

  struct Tag {
    std::string name;
    bool empty = false;  // <name/>
  };

  Tag start_tag() {
    if (!ahead("<") || ahead("</")) refuse("a value was expected");
    ++at_;
    Tag tag;
    const std::size_t name_start = at_;
    while (at_ < text_.size() && !xml_space(text_[at_]) && text_[at_] != '>' && text_[at_] != '/') ++at_;
    tag.name = text_.substr(name_start, at_ - name_start);
    // Attributes are passed over, quoted values whole.
    char quote = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        tag.empty = at_ > 0 && text_[at_ - 1] == '/';
        ++at_;
        return tag;
      }
      ++at_;
    }
    refuse("unterminated tag");
  }

  void end_tag(std::string_view name) {
    skip_misc();
    if (!ahead("</") || !text_.substr(at_ + 2).starts_with(name)) refuse("a missing end tag");
    at_ += 2 + name.size();
    while (at_ < text_.size() && xml_space(text_[at_])) ++at_;
    if (!ahead(">")) refuse("a malformed end tag");
    ++at_;
  }

  // Character data up to the element's end tag, with references and CDATA sections resolved.
  std::string content(const Tag& tag) {
    std::string out;
    if (tag.empty) return out;
    for (;;) {
      if (at_ >= text_.size()) refuse("unterminated element");
      if (ahead("<![CDATA[")) {
        const std::size_t start = at_ + 9;
        skip_past("]]>");
        out.append(text_.substr(start, at_ - 3 - start));
      } else if (ahead("<!--")) {
        skip_past("-->");
      } else if (ahead("</")) {
        end_tag(tag.name);
        budget_.text(out.size());
        return out;
      } else if (text_[at_] == '<') {
        refuse("markup inside a text value");
      } else if (text_[at_] == '&') {
        reference(out);
      } else {
        const std::size_t run = std::min(text_.find_first_of("<&", at_), text_.size());
        out.append(text_.substr(at_, run - at_));
        at_ = run;
      }
    }
  }

  void reference(std::string& out) {
    const std::size_t semicolon = text_.find(';', at_);
    if (semicolon == std::string_view::npos || semicolon - at_ > 12) refuse("a malformed reference");
    const std::string_view name = text_.substr(at_ + 1, semicolon - at_ - 1);
    at_ = semicolon + 1;
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.starts_with("#")) {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string digits(name.substr(hex ? 2 : 1));
      // strtoul rather than text::parse_integer, which would refuse the white space and "0x" strtoul lets lead.
      char* end = nullptr;
      const unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (digits.empty() || *end != '\0' || digits.front() == '-' || digits.front() == '+' || code == 0 ||
          code > 0x10FFFF || text::is_surrogate(static_cast<char32_t>(code))) {
        refuse("a bad character reference");
      }
      text::append_utf8(out, static_cast<char32_t>(code));
    } else {
      refuse("an unknown entity");
    }
  }

  Value element(int depth) {
    skip_misc();
    budget_.value();
    const Tag tag = start_tag();
    const std::string& name = tag.name;
    if (name == "plist") {
      if (tag.empty || seen_plist_) refuse("a misplaced plist element");
      seen_plist_ = true;
      Value inner = element(depth);
      end_tag("plist");
      return inner;
    }
    if (name == "dict" || name == "array") {
      if (depth >= MAX_DEPTH) refuse("nested too deeply");
      return name == "dict" ? dict(tag, depth) : array(tag, depth);
    }
    if (name == "true" || name == "false") {
      if (!tag.empty) end_tag(name);
      return name == "true";
    }
    const std::string data = content(tag);
    if (name == "string") return data;
    if (name == "integer") {
      auto value = parse_integer(data);
      if (!value) refuse("a bad integer");
      return Integer{*value};
    }
    if (name == "real") {
      const std::string trimmed(trim_xml_space(data));
      // strtod rather than text::parse_double, which refuses a '+', a hexadecimal float and a value beyond range.
      char* end = nullptr;
      const double value = trimmed.empty() ? 0 : std::strtod(trimmed.c_str(), &end);
      if (trimmed.empty() || *end != '\0') refuse("a bad real");
      return value;
    }
    if (name == "data") {
      // Receivers wrap and pad their data as they please.
      constexpr text::base64::Rules DATA{text::base64::Alphabet::standard, text::base64::Padding::any, xml_space};
      auto bytes = text::base64::decode(data, DATA);
      if (!bytes) refuse("bad base64 data");
      return Data{std::move(*bytes)};
    }
    if (name == "date") {
      auto date = parse_date(data);
      if (!date) refuse("a bad date");
      return *date;
    }
    refuse("an unknown element");
  }

  Value dict(const Tag& tag, int depth) {
    Dict::Entries made;
    if (tag.empty) return Dict();
    for (;;) {
      skip_misc();
      if (ahead("</")) {
        end_tag("dict");
        return Dict(std::move(made));
      }
      const Tag key = start_tag();
      if (key.name != "key") refuse("a dictionary entry without its key");
      std::string name = content(key);
      made.emplace_back(std::move(name), element(depth + 1));
    }
  }

  Value array(const Tag& tag, int depth) {
    Array made;
    if (tag.empty) return made;
    for (;;) {
      skip_misc();
      if (ahead("</")) {
        end_tag("array");
        return made;
      }
      made.push_back(element(depth + 1));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool seen_plist_ = false;
  Budget budget_;
};

}  // namespace

Value read(std::string_view body) {
  if (body.starts_with(BINARY_MAGIC)) return BinaryReader(body).read();
  std::string_view rest = body;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && xml_space(rest.front())) rest.remove_prefix(1);
  if (rest.starts_with("<?xml") || rest.starts_with("<plist") || rest.starts_with("<!")) return XmlReader(body).read();
  refuse("neither the binary nor the XML form");
}

}  // namespace halvane::delivery::airplay::plist
