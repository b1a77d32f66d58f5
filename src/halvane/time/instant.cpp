#include "halvane/time/instant.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "halvane/error_types.h"
#include "halvane/text/ascii.h"
#include "halvane/text/number.h"

namespace halvane::time {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
  long long micro;
};

Civil civil_of(Instant moment) {
  auto day = floor<days>(moment);
  std::chrono::year_month_day ymd{day};
  auto in_day = moment - day;
  auto s = floor<seconds>(in_day);
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(floor<hours>(s).count());
  c.minute = static_cast<unsigned>(floor<minutes>(s).count() % 60);
  c.second = static_cast<unsigned>(s.count() % 60);
  c.micro = (in_day - s).count();
  return c;
}

std::string date_time_text(const Civil& c) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buffer;
}

// A hand-written ISO 8601 date-time reader. It takes the extended and basic calendar forms (2026-03-01,
// 20260301), week dates (2026-W09-7, 2026W097), "T", "t" or a space between date and time, times of hours,
// minutes, seconds and a fraction of any length after "." or "," (kept to the microsecond, the rest dropped),
// and an offset of "Z" or a sign with hours and optional minutes, seconds and fraction. Its errors never quote
// the text, which may be anything a server sent.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Instant read() {
    if (text_.empty()) fail("empty text");
    auto date = read_date();
    if (at_end()) throw ValueError("an instant without an offset");
    char separator = take();
    if (separator != 'T' && separator != 't' && separator != ' ') fail("expected \"T\" between date and time");
    microseconds time = read_time(/*hours_limit=*/23);
    if (at_end()) throw ValueError("an instant without an offset");
    microseconds offset{0};
    char sign = take();
    if (sign == 'Z') {
      // UTC
    } else if (sign == '+' || sign == '-') {
      offset = read_time(/*hours_limit=*/23);
      if (sign == '-') offset = -offset;
    } else {
      fail("unexpected character after the time");
    }
    if (!at_end()) fail("unexpected text after the offset");
    Instant local{std::chrono::sys_days{date}.time_since_epoch() + time};
    Instant utc = local - offset;
    auto year = static_cast<int>(std::chrono::year_month_day{floor<days>(utc)}.year());
    if (year < 1 || year > 9999) fail("the instant falls outside years 1 to 9999");
    return utc;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { throw ValueError("not an ISO 8601 date and time: " + why); }

  bool at_end() const { return position_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[position_]; }
  char take() { return at_end() ? '\0' : text_[position_++]; }
  static bool digit(char c) { return text::ascii::is_digit(c); }

  unsigned number(int width, const char* what) {
    const auto size = static_cast<std::size_t>(width);
    const std::string_view field = text_.substr(std::min(position_, text_.size()), size);
    const auto value = field.size() == size ? text::parse_integer<unsigned>(field) : std::nullopt;
    if (!value) fail(std::string("expected ") + std::to_string(width) + " digits for the " + what);
    position_ += field.size();
    return *value;
  }

  void in_range(unsigned value, unsigned low, unsigned high, const char* what) const {
    if (value < low || value > high) fail(std::string(what) + " out of range");
  }

  std::chrono::year_month_day read_date() {
    unsigned year = number(4, "year");
    in_range(year, 1, 9999, "year");
    const auto y = std::chrono::year{static_cast<int>(year)};
    bool extended = peek() == '-';
    if (extended) take();
    if (peek() == 'W') {
      take();
      unsigned week = number(2, "week");
      unsigned weekday = 1;
      if (extended ? peek() == '-' : digit(peek())) {
        if (extended) take();
        weekday = number(1, "weekday");
        in_range(weekday, 1, 7, "weekday");
      }
      return week_date(y, week, weekday);
    }
    unsigned month = number(2, "month");
    if (extended && take() != '-') fail("expected \"-\" between month and day");
    unsigned day = number(2, "day");
    in_range(month, 1, 12, "month");
    std::chrono::year_month_day date{y, std::chrono::month{month}, std::chrono::day{day}};
    if (day < 1 || !date.ok()) fail("day out of range for the month");
    return date;
  }

  // The Monday of ISO week 1 is the Monday of the week that holds 4 January.
  std::chrono::year_month_day week_date(std::chrono::year y, unsigned week, unsigned weekday) const {
    using std::chrono::sys_days;
    auto week_one = [](std::chrono::year year) {
      sys_days fourth{year / std::chrono::January / 4};
      auto iso_weekday = std::chrono::weekday{fourth}.iso_encoding();
      return fourth - days{iso_weekday - 1};
    };
    sys_days start = week_one(y);
    auto weeks_in_year = static_cast<unsigned>((week_one(y + std::chrono::years{1}) - start).count() / 7);
    in_range(week, 1, weeks_in_year, "week");
    return std::chrono::year_month_day{start + days{(week - 1) * 7 + (weekday - 1)}};
  }

  // hh, hh:mm, hh:mm:ss, hhmm, hhmmss, the seconds optionally with a fraction.
  microseconds read_time(unsigned hours_limit) {
    unsigned h = number(2, "hour");
    in_range(h, 0, hours_limit, "hour");
    unsigned m = 0;
    unsigned s = 0;
    long long micro = 0;
    bool extended = peek() == ':';
    auto more = [&] { return extended ? peek() == ':' : digit(peek()); };
    if (more()) {
      if (extended) take();
      m = number(2, "minute");
      in_range(m, 0, 59, "minute");
      if (more()) {
        if (extended) take();
        s = number(2, "second");
        in_range(s, 0, 59, "second");
        if (peek() == '.' || peek() == ',') {
          take();
          if (!digit(peek())) fail("expected digits after the decimal mark");
          const std::size_t start = position_;
          while (digit(peek())) take();
          // Microseconds: the first six digits, zeros after fewer; any further digits are dropped.
          std::string six(text_.substr(start, std::min<std::size_t>(position_ - start, 6)));
          six.resize(6, '0');
          micro = static_cast<long long>(text::decimal_u64(six).value_or(0));
        }
      }
    }
    return hours{h} + minutes{m} + seconds{s} + microseconds{micro};
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

std::string utc_text(Instant moment) { return date_time_text(civil_of(moment)) + "Z"; }

Instant parse_instant(std::string_view text) { return Reader(text).read(); }
Instant parse_instant(const std::string& text) { return Reader(text).read(); }
Instant parse_instant(const char* text) { return Reader(text).read(); }

Instant parse_instant(const nlohmann::ordered_json& value) {
  if (!value.is_string()) throw ValueError("not an instant");
  return parse_instant(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<Instant> maybe_instant(const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  return parse_instant(value);
}

std::string isoformat(Instant moment) {
  Civil c = civil_of(moment);
  std::string out = date_time_text(c);
  if (c.micro != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", c.micro);
    out += fraction;
  }
  return out + "+00:00";
}

}  // namespace halvane::time
