/*
 * Turns RFC 3339 and RFC 2822 date texts into UTC instants, and instants into Unix milliseconds.
 * Both parsers walk a Cursor from left to right, gather the fields as plain integers and leave the
 * range checks on date and time to civil_seconds, which reads the fields as if they were UTC. The
 * zone offset is subtracted afterwards, so 03:04:05 at +08:00 lands on 19:04:05 of the day before.
 * On failure the RFC 3339 path returns a fixed phrase and the RFC 2822 path an empty optional.
 */
#include "core/json/datetime.h"

#include <array>
#include <chrono>
#include <cstddef>

namespace vt::datetime {
namespace {

// Left-to-right reader over the text; every step either consumes what it wants or fails.
struct Cursor {
  std::string_view s;
  std::size_t at = 0;

  bool done() const { return at == s.size(); }
  bool peek(char c) const { return at < s.size() && s[at] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at;
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, int& out) {
    // `at` never passes the end of `s`, so the subtraction cannot wrap. On failure neither `at`
    // nor `out` changes.
    if (s.size() - at < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[at + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    at += n;
    out = v;
    return true;
  }
  // From `min` to `max` decimal digits; returns how many were read.
  std::size_t digit_run(std::size_t min, std::size_t max, std::int64_t& out) {
    std::size_t n = 0;
    std::int64_t v = 0;
    // Stops at `max` even when more digits follow, so the caller's next step has to refuse the
    // rest: a day of "123" reads as 12 and then fails for want of a space.
    while (n < max && at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') {
      v = v * 10 + (s[at + n] - '0');
      ++n;
    }
    // Zero is also the failure result, so `min` must be at least 1 for callers to tell the two
    // apart.
    if (n < min) return 0;
    at += n;
    out = v;
    return n;
  }
  // Space and tab; RFC 2822's folding white space without the line breaks HTTP has removed.
  bool spaces() {
    const std::size_t from = at;
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    return at != from;
  }
  std::string_view word() {
    const std::size_t from = at;
    while (at < s.size() && ((s[at] >= 'A' && s[at] <= 'Z') || (s[at] >= 'a' && s[at] <= 'z'))) ++at;
    return s.substr(from, at - from);
  }
};

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, which keeps the match independent of the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Seconds since the epoch of a valid calendar date and time of day; none for a date that
// does not exist. Seconds may be 60 (a leap second).
std::optional<std::int64_t> civil_seconds(std::int64_t year, int month, int day, int hour, int minute,
                                          int second) {
  using namespace std::chrono;
  // std::chrono::year covers just this range, and digit_run can deliver a year of nine digits, so
  // the test has to come before the cast.
  if (year < -32767 || year > 32767) return std::nullopt;
  const year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses month 0 or 13 and days such as 29 February 2025. The time fields need no lower
  // bound, as the digit readers cannot produce a negative number.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // A second of 60 simply adds up: 2016-12-31T23:59:60 gives 1483228800, the same as midnight of
  // 2017-01-01.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, the numbering that the weekday check in parse_rfc2822 computes.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The offset in minutes of RFC 2822's named zones; none for an unknown name.
std::optional<int> named_zone(std::string_view name) {
  // Minutes east of UTC, so EST is -300: five hours behind.
  static constexpr std::array<std::pair<std::string_view, int>, 10> kZones = {{
      {"UT", 0}, {"GMT", 0}, {"EST", -300}, {"EDT", -240}, {"CST", -360},
      {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
  }};
  for (const auto& [zone, minutes] : kZones) {
    if (same_word(name, zone)) return minutes;
  }
  // The military letters carry no reliable meaning; RFC 2822 reads them as -0000.
  if (name.size() == 1 && name[0] != 'J' && name[0] != 'j') return 0;
  // An empty name ends here too, which refuses a text that stops after the time and a space.
  return std::nullopt;
}

}  // namespace

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day)) {
    return std::unexpected(std::string("input contains invalid characters"));
  }
  if (!c.take('T') && !c.take('t')) return std::unexpected(std::string("input contains invalid characters"));
  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second)) {
    return std::unexpected(std::string("input contains invalid characters"));
  }
  std::uint32_t nanos = 0;
  if (c.take('.')) {
    std::size_t n = 0;
    while (!c.done() && c.s[c.at] >= '0' && c.s[c.at] <= '9') {
      // Later digits are consumed but not added, which keeps `nanos` below 1e9.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.s[c.at] - '0');
      ++n;
      ++c.at;
    }
    if (n == 0) return std::unexpected(std::string("input contains invalid characters"));
    // Scales a short fraction up to nanoseconds: ".25" arrives as 25 with n = 2, and seven
    // multiplications make it 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!c.take('Z') && !c.take('z')) {
    // The sign is noted before take() moves past it.
    const bool minus = c.peek('-');
    if (!c.take('+') && !c.take('-')) return std::unexpected(std::string("premature end of input"));
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om)) {
      return std::unexpected(std::string("input contains invalid characters"));
    }
    if (oh > 23 || om > 59) return std::unexpected(std::string("input is out of range"));
    offset_minutes = (minus ? -1 : 1) * (oh * 60 + om);
  }
  if (!c.done()) return std::unexpected(std::string("trailing input"));
  const auto local = civil_seconds(year, month, day, hour, minute, second);
  if (!local) return std::unexpected(std::string("input is out of range"));
  return Instant{*local - offset_minutes * 60, nanos};
}

std::optional<Instant> parse_rfc2822(std::string_view text) {
  Cursor c{text};
  c.spaces();
  // Optional day name with its comma.
  std::optional<int> weekday;
  {
    const std::size_t mark = c.at;
    const std::string_view name = c.word();
    if (!name.empty()) {
      for (std::size_t i = 0; i < kDays.size(); ++i) {
        if (same_word(name, kDays[i])) weekday = static_cast<int>(i);
      }
      // A leading word that is no day name refuses the whole text, so "soon" ends here.
      if (!weekday) return std::nullopt;
      c.spaces();
      if (!c.take(',')) return std::nullopt;
      c.spaces();
    } else {
      c.at = mark;
    }
  }
  std::int64_t day = 0;
  // An ISO text such as "2026-01-01" stops here: two digits are taken as the day and no space
  // follows.
  if (c.digit_run(1, 2, day) == 0 || !c.spaces()) return std::nullopt;
  const std::string_view month_name = c.word();
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (same_word(month_name, kMonths[i])) month = static_cast<int>(i) + 1;
  }
  if (month == 0 || !c.spaces()) return std::nullopt;
  std::int64_t year = 0;
  const std::size_t year_digits = c.digit_run(2, 9, year);
  if (year_digits == 0) return std::nullopt;
  // The number of digits written decides, not the value: "26" becomes 2026, "75" becomes 1975 and
  // "126" becomes 2026, while "0026" stays the year 26.
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  if (year_digits == 3) year += 1900;
  if (!c.spaces()) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute)) return std::nullopt;
  // A ':' commits to seconds; without one, `second` stays 0.
  if (c.take(':') && !c.digits(2, second)) return std::nullopt;
  if (!c.spaces()) return std::nullopt;
  int offset_minutes = 0;
  if (c.peek('+') || c.peek('-')) {
    const bool minus = c.peek('-');
    ++c.at;
    int hh = 0, mm = 0;
    if (!c.digits(2, hh) || !c.digits(2, mm) || mm > 59) return std::nullopt;
    offset_minutes = (minus ? -1 : 1) * (hh * 60 + mm);
  } else {
    const auto zone = named_zone(c.word());
    if (!zone) return std::nullopt;
    offset_minutes = *zone;
  }
  c.spaces();
  if (!c.done()) return std::nullopt;
  // The hours were read as any two digits, so the limit is applied to the total: +2359 is 1439
  // minutes and passes, +2400 is 1440 and does not.
  if (offset_minutes >= 24 * 60 || offset_minutes <= -24 * 60) return std::nullopt;
  const auto at = civil_seconds(year, month, static_cast<int>(day), hour, minute, second);
  if (!at) return std::nullopt;
  // Checked against the date as written, before the offset shifts it: "Fri, 02 Jan 2026 03:04:05
  // +0800" is a Friday locally but still Thursday in UTC.
  if (weekday) {
    // 1970-01-01 was a Thursday.
    const std::int64_t days = (*at - hour * 3600 - minute * 60 - second) / 86400;
    // Day 0 has index 4 in kDays. The remainder is negative before 1970, hence the added 7: day -1
    // gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
    const std::int64_t wd = ((days % 7) + 7 + 4) % 7;
    if (wd != *weekday) return std::nullopt;
  }
  return Instant{*at - offset_minutes * 60, 0};
}

std::optional<std::uint64_t> unix_ms(const Instant& at) {
  if (at.seconds < 0) return std::nullopt;
  // The cast relies on the sign test above. The fraction is cut, not rounded: 250999999 ns adds
  // 250.
  return static_cast<std::uint64_t>(at.seconds) * 1000 + at.nanos / 1000000;
}

}  // namespace vt::datetime
