/*
 * Converts between nanosecond instants on the system clock and three kinds of value: Unix seconds,
 * RFC 3339 text and HTTP dates. The calendar arithmetic runs through day counts from 1970-01-01:
 * both parsers go from checked fields through daysFromCivil to seconds, and the RFC 3339
 * formatters go back through civilFromDays, while HTTP dates are formatted from a broken-down UTC
 * time. Parsers check the shape and range of each field before doing arithmetic and return
 * malformed text as an Error. No state is kept between calls.
 */
#include "lib/core/timeutil.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "lib/core/os.h"

namespace lumbra::timeutil {

Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// Counts years from 1 March, so that a leap day falls at the end of the year and month lengths
// follow one linear formula. Years are grouped into 400-year eras of 146097 days, and 719468 moves
// day zero to 1970-01-01. For that date y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
// 584388 + 135080 - 719468 gives 0. The month and day must already be valid, as nothing is checked
// here.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to get the floor;
  // yoe then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, with the same March-based year and eras.
static void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On an era's last day, doe 146096, the final
  // term brings 146000 down to 145999, so yoe is 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year.
  y += m <= 2;
}

std::string formatRFC3339Unix(int64_t s) {
  // Rounds down for times before 1970 too, which keeps rem within 0 to 86399. For s = -1, days is
  // -1 and rem 86399, giving 1969-12-31T23:59:59Z.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Room for the widest year the arithmetic allows, not only four digits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

std::string formatRFC3339(Instant t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return formatRFC3339Unix(secs);
}

std::string formatRFC3339Nano(Instant t) {
  // Floor, not truncation, so the remainder is never negative: half a second before 1970 becomes
  // second -1 plus 500000000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = (t - secs).count();
  std::string out = formatRFC3339Unix(secs.time_since_epoch().count());
  if (nanos == 0) return out;
  // Holds the dot, nine digits and the terminating zero. Since nanos is not zero here, stripping
  // zeros stops at a digit before it can reach the dot.
  char frac[11];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  std::string f(frac);
  while (f.back() == '0') f.pop_back();
  // The fraction goes in just before the closing Z.
  out.insert(out.size() - 1, f);
  return out;
}

// Reads exactly n decimal digits at pos, with no sign or blank allowed. The bounds check makes it
// usable on text of any length, and out is written only on success.
static bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Result<Instant> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\": invalid RFC 3339 time"); };
  int Y, M, D, h, mi, sec;
  // The length test comes before the first direct index, so the separators up to s[16] can be read
  // without further checks. Twenty characters is the shortest valid form, with a one-letter zone.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || h > 23 || mi > 59 || sec > 59) return bad();
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // February gets its 29th day in 2024 and 2000 but not in 1900.
  int maxDay = mdays[M - 1] + (M == 2 && leap ? 1 : 0);
  if (D < 1 || D > maxDay) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0, and further digits are accepted but dropped without rounding.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  // Reached when the text ends after the fraction; a time without a zone is refused.
  if (i >= s.size()) return bad();
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted below:
    // 12:00:00+02:00 has offset 7200 and becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                 mi * 60 + sec - offset;
  // Nanoseconds in 64 bits span the years 1677 to 2262; a valid time outside
  // them (an expiry in 2999, say) saturates instead of wrapping around.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit is 9223372035, one second short of the largest whole second, so that adding the
  // fraction cannot overflow.
  if (secs > limit) return Instant::max();
  if (secs < -limit) return Instant::min();
  return Instant(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

std::string formatHTTPDate(Instant t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  os::utcTime(tt, tm);
  // Fixed English names, indexed by the tm fields counted from Sunday and January, keep the header
  // text independent of the locale.
  static const char* wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", wd[tm.tm_wday], tm.tm_mday, mo[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// Matches the exact case and returns 1 to 12, or 0 for an unknown name, which parseHTTPDate treats
// as a failure.
int monthNumber(std::string_view m) {
  static const char* mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == mo[i]) return i + 1;
  }
  return 0;
}

// Reads exactly n digits at pos (a leading blank counts as a zero when
// blankPad is set, as in asctime's day of month).
bool dateDigits(std::string_view s, size_t pos, size_t n, int& out, bool blankPad = false) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    // Only the first position may be blank: " 6" reads as 6, while two blanks fail on the second.
    if (blankPad && i == 0 && c == ' ' && n > 1) continue;
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Checks the spelling only; the name is not compared with the date.
bool validWeekday(std::string_view w, bool longForm) {
  static const char* shortNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* longNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    if (w == (longForm ? longNames[i] : shortNames[i])) return true;
  }
  return false;
}

}  // namespace

Result<Instant> parseHTTPDate(std::string_view s) {
  int year = 0, month = 0, day = 0, hh = 0, mm = 0, ss = 0;
  // Captures s by reference, so pos counts from whatever s holds at the time of the call. Each
  // caller has fixed the length first, which keeps the colon lookups in range.
  auto clock = [&](size_t pos) {
    return dateDigits(s, pos, 2, hh) && s[pos + 2] == ':' && dateDigits(s, pos + 3, 2, mm) && s[pos + 5] == ':' &&
           dateDigits(s, pos + 6, 2, ss);
  };
  bool ok = false;
  size_t comma = s.find(',');
  if (s.size() == 29 && comma == 3) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    ok = validWeekday(s.substr(0, 3), false) && s[4] == ' ' && dateDigits(s, 5, 2, day) && s[7] == ' ' &&
         (month = monthNumber(s.substr(8, 3))) != 0 && s[11] == ' ' && dateDigits(s, 12, 4, year) && s[16] == ' ' &&
         clock(17) && s.substr(25) == " GMT";
  } else if (comma != std::string_view::npos && comma > 3) {
    // "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years below 70 are 20xx.
    std::string_view rest = s.substr(comma);
    // Offsets count from the comma because the weekday's length varies; from there on the form is
    // always 24 characters.
    ok = validWeekday(s.substr(0, comma), true) && rest.size() == 24 && rest[1] == ' ' && dateDigits(rest, 2, 2, day) &&
         rest[4] == '-' && (month = monthNumber(rest.substr(5, 3))) != 0 && rest[8] == '-' &&
         dateDigits(rest, 9, 2, year) && rest[11] == ' ';
    if (ok) {
      year += year < 70 ? 2000 : 1900;
      // Repointing s makes clock(12) and the GMT test use the same comma-based offsets.
      s = rest;
      ok = clock(12) && s.substr(20) == " GMT";
    }
  } else if (s.size() == 24) {
    // "Sun Nov  6 08:49:37 1994"
    ok = validWeekday(s.substr(0, 3), false) && s[3] == ' ' && (month = monthNumber(s.substr(4, 3))) != 0 &&
         s[7] == ' ' && dateDigits(s, 8, 2, day, true) && s[10] == ' ' && clock(11) && s[19] == ' ' &&
         dateDigits(s, 20, 4, year);
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!ok || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return fail("invalid HTTP date");
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A day past the month's end would roll over into the next month.
  if (month < 12 ? days >= daysFromCivil(year, static_cast<unsigned>(month) + 1, 1)
                 : days >= daysFromCivil(year + 1, 1, 1))
    return fail("invalid HTTP date");
  auto secs = std::chrono::seconds(days * 86400 + hh * 3600 + mm * 60 + ss);
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(secs));
}

}  // namespace lumbra::timeutil
