/*
 * Turns an RFC 3339 timestamp into a short local date and time for people to read. The text is
 * parsed strictly at fixed positions, converted to epoch seconds with integer calendar arithmetic,
 * and then formatted in the process's time zone. Text that fails at one of these steps is shown as
 * it came, made safe for the terminal, so a bad timestamp never becomes an error.
 */
#include <ctime>
#include <optional>

#include "render/render.h"

namespace norvane::render {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the counted year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 from a negative year makes the division
  // round down instead of towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March. The -3 wraps in unsigned arithmetic and still gives 0
  // for March; January gives 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves the zero day to 1970-01-01. For that date y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Reads `n` decimal digits at `at`.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
  // Running past the end counts as no match, so callers may ask for positions beyond a short text.
  if (at + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

// Seconds since the epoch of an RFC 3339 date-time ("2025-03-04T16:05:00Z", "...05.25+01:00").
std::optional<std::int64_t> rfc3339_seconds(std::string_view s) {
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // These indexes are in range because the seconds at 17 and 18 were read above.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  if (*day > month_days[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  // A fraction needs at least one digit and is then dropped, not rounded.
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return std::nullopt;
    at = end;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    // The colon is looked at after both numbers were read, which proves the text reaches that far.
    if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // A leap second is shown as the minute it ends.
  const unsigned sec = *second == 60 ? 59 : *second;
  // Local time minus its offset is UTC: 16:05:00+01:00 becomes 15:05:00.
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
}

}  // namespace

std::string format_time(std::string_view text) {
  const auto seconds = rfc3339_seconds(text);
  if (!seconds) return terminal_safe(text);
  // Re-read TZ, so a changed zone applies.
  ::tzset();
  const auto t = static_cast<std::time_t>(*seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return terminal_safe(text);
  char out[64];
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local);
  // strftime returns 0 when the result doesn't fit, and the buffer is then not usable.
  if (n == 0) return terminal_safe(text);
  return std::string(out, n);
}

}  // namespace norvane::render
