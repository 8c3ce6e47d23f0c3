// Time values and their text forms. Civil dates are computed with day-count arithmetic on the
// proleptic Gregorian calendar (valid from year 0 to 9999 and beyond), so the zero time of year 1
// works without timegm. Only the local zone's data comes from the C library (localtime_r).
#include "support/timefmt.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <mutex>

namespace kerv {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date (month 1..12).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t Year;
  int Month, Day, Hour, Minute, Second;
};

Civil civilFromSeconds(int64_t localSeconds) {
  int64_t days = floorDiv(localSeconds, kSecondsPerDay);
  int64_t secs = localSeconds - days * kSecondsPerDay;
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.Year = yoe + era * 400 + (c.Month <= 2);
  c.Hour = static_cast<int>(secs / 3600);
  c.Minute = static_cast<int>(secs / 60 % 60);
  c.Second = static_cast<int>(secs % 60);
  return c;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// v zero-padded to width digits (a leading '-' for a negative v). Written by hand: times are
// formatted for every row of a key list, and snprintf cost most of that.
void appendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (end - p < width - (negative ? 1 : 0)) *--p = '0';
  if (negative) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

void appendDate(std::string& out, const Civil& c, char sep) {
  appendPadded(out, c.Year, 4);
  out += '-';
  appendPadded(out, c.Month, 2);
  out += '-';
  appendPadded(out, c.Day, 2);
  out += sep;
  appendPadded(out, c.Hour, 2);
  out += ':';
  appendPadded(out, c.Minute, 2);
  out += ':';
  appendPadded(out, c.Second, 2);
}

// ".5", ".000000001"; nothing for a whole second.
void appendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  std::string digits = ".";
  appendPadded(digits, nanos, 9);
  while (digits.back() == '0') digits.pop_back();
  out += digits;
}

// +hh:mm (colon) or +hhmm.
void appendOffset(std::string& out, int32_t offsetSeconds, bool colon) {
  int32_t minutes = offsetSeconds / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendPadded(out, minutes / 60, 2);
  if (colon) out += ':';
  appendPadded(out, minutes % 60, 2);
}

Civil civilOf(const Time& t) { return civilFromSeconds(t.UnixSeconds + t.OffsetSeconds); }

// The local zone at an instant: offset and abbreviation.
void localZoneAt(int64_t unixSeconds, int32_t& offset, std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  time_t tt = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) {
    offset = 0;
    name = "UTC";
    return;
  }
  offset = static_cast<int32_t>(tm.tm_gmtoff);
  name = tm.tm_zone != nullptr ? tm.tm_zone : "";
}

// A small cursor over the text being parsed; every reader returns false when the text does not fit.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    if (s.size() - pos < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
};

struct Fields {
  int Year = 0, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0, Nanos = 0;
};

// YYYY-MM-DD
bool readDate(Cursor& c, Fields& f) {
  return c.digits(4, f.Year) && c.eat('-') && c.digits(2, f.Month) && c.eat('-') &&
         c.digits(2, f.Day) && f.Month >= 1 && f.Month <= 12 && f.Day >= 1 &&
         f.Day <= daysInMonth(f.Year, f.Month);
}

// HH:MM, then :SS when withSeconds.
bool readClock(Cursor& c, Fields& f, bool withSeconds) {
  if (!(c.digits(2, f.Hour) && c.eat(':') && c.digits(2, f.Minute))) return false;
  if (withSeconds && !(c.eat(':') && c.digits(2, f.Second))) return false;
  return f.Hour <= 23 && f.Minute <= 59 && f.Second <= 59;
}

// An optional "." and 1..9 digits.
bool readFraction(Cursor& c, Fields& f) {
  if (!c.eat('.')) return true;
  int n = 0;
  int v = 0;
  while (c.pos < c.s.size() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
    if (++n > 9) return false;
    v = v * 10 + (c.s[c.pos++] - '0');
  }
  if (n == 0) return false;
  for (int i = n; i < 9; ++i) v *= 10;
  f.Nanos = v;
  return true;
}

// +hh:mm / -hh:mm (colon) or +hhmm / -hhmm.
bool readOffset(Cursor& c, int32_t& offset, bool colon) {
  int sign = 0;
  if (c.eat('+')) {
    sign = 1;
  } else if (c.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int h = 0, m = 0;
  if (!c.digits(2, h)) return false;
  if (colon && !c.eat(':')) return false;
  if (!c.digits(2, m) || h > 23 || m > 59) return false;
  offset = sign * (h * 3600 + m * 60);
  return true;
}

Time fromFields(const Fields& f, int32_t offset) {
  Time t;
  t.UnixSeconds = daysFromCivil(f.Year, f.Month, f.Day) * kSecondsPerDay + f.Hour * 3600 +
                  f.Minute * 60 + f.Second - offset;
  t.Nanos = f.Nanos;
  t.OffsetSeconds = offset;
  t.ZoneName = offset == 0 ? "UTC" : "";
  return t;
}

// A text parsed with a numeric offset takes the local zone's name when the local zone has that
// offset at that instant, else no name (the offset stands for it).
void nameFromLocal(Time& t) {
  int32_t localOffset = 0;
  std::string localName;
  localZoneAt(t.UnixSeconds, localOffset, localName);
  t.ZoneName = localOffset == t.OffsetSeconds ? localName : "";
}

bool isZoneNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_' || c == '/';
}

// "YYYY-MM-DD HH:MM:SS[.f] +hhmm NAME"; the numeric offset fixes the instant, NAME is kept.
std::optional<Time> parseTimeTextForm(std::string_view s) {
  Cursor c{s};
  Fields f;
  int32_t offset = 0;
  if (!(readDate(c, f) && c.eat(' ') && readClock(c, f, true) && readFraction(c, f) && c.eat(' ') &&
        readOffset(c, offset, false) && c.eat(' '))) {
    return std::nullopt;
  }
  std::string_view name = s.substr(c.pos);
  if (name.empty() || name.size() > 32) return std::nullopt;
  for (char ch : name) {
    if (!isZoneNameChar(ch)) return std::nullopt;
  }
  Time t = fromFields(f, offset);
  // A name that only repeats the offset means the zone has none.
  std::string offsetText;
  appendOffset(offsetText, offset, false);
  t.ZoneName = name == offsetText ? "" : std::string(name);
  return t;
}

// The SQLite-side forms, tried in order; a trailing "Z" has already been dropped.
std::optional<Time> parseSQLiteForm(std::string_view s) {
  for (int form = 0; form < 7; ++form) {
    Cursor c{s};
    Fields f;
    int32_t offset = 0;
    bool hasOffset = form <= 1;
    bool withSeconds = form <= 3;
    bool dateOnly = form == 6;
    char sep = form % 2 == 0 ? ' ' : 'T';
    if (!readDate(c, f)) return std::nullopt;  // every form starts with the date
    if (!dateOnly) {
      if (!(c.eat(sep) && readClock(c, f, withSeconds))) continue;
      if (withSeconds && !readFraction(c, f)) continue;
      if (hasOffset && !readOffset(c, offset, true)) continue;
    }
    if (!c.done()) continue;
    Time t = fromFields(f, offset);
    if (hasOffset) nameFromLocal(t);
    return t;
  }
  return std::nullopt;
}

}  // namespace

Time timeNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.UnixSeconds = ts.tv_sec;
  t.Nanos = static_cast<int32_t>(ts.tv_nsec);
  return toLocal(t);
}

Time toUTC(const Time& t) {
  Time u = t;
  u.OffsetSeconds = 0;
  u.ZoneName = "UTC";
  return u;
}

Time toLocal(const Time& t) {
  Time l = t;
  localZoneAt(t.UnixSeconds, l.OffsetSeconds, l.ZoneName);
  return l;
}

Time makeUTC(int year, int month, int day, int hour, int minute, int second, int nanos) {
  Time t;
  t.UnixSeconds = daysFromCivil(year, month, day) * kSecondsPerDay + int64_t{hour} * 3600 +
                  int64_t{minute} * 60 + second;
  t.Nanos = nanos;
  return t;
}

Time addSeconds(const Time& t, int64_t seconds) {
  Time r = t;
  r.UnixSeconds += seconds;
  return r;
}

namespace {

// width digits of v (0 <= v < 10^width) at p; returns the end.
char* putDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

void appendRFC3339(std::string& out, const Time& t) {
  const Civil c = civilOf(t);
  if (c.Year < 0 || c.Year > 9999) {
    appendDate(out, c, 'T');
    appendFraction(out, t.Nanos);
  } else {
    // The common case in one append: key lists write two of these per key.
    char buf[40];
    char* p = putDigits(buf, c.Year, 4);
    *p++ = '-';
    p = putDigits(p, c.Month, 2);
    *p++ = '-';
    p = putDigits(p, c.Day, 2);
    *p++ = 'T';
    p = putDigits(p, c.Hour, 2);
    *p++ = ':';
    p = putDigits(p, c.Minute, 2);
    *p++ = ':';
    p = putDigits(p, c.Second, 2);
    if (t.Nanos != 0) {
      *p++ = '.';
      char* fraction = p;
      p = putDigits(p, t.Nanos, 9);
      while (p > fraction && p[-1] == '0') --p;
    }
    out.append(buf, static_cast<size_t>(p - buf));
  }
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    appendOffset(out, t.OffsetSeconds, true);
  }
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  out.reserve(35);
  appendRFC3339(out, t);
  return out;
}

std::string formatRFC3339Seconds(const Time& t) {
  Time whole = t;
  whole.Nanos = 0;
  return formatRFC3339(whole);
}

Result<Time> parseRFC3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  bool ok = readDate(c, f) && c.eat('T') && readClock(c, f, true) && readFraction(c, f);
  if (ok) {
    if (c.eat('Z')) {
      if (c.done()) return fromFields(f, 0);
    } else {
      int32_t offset = 0;
      if (readOffset(c, offset, true) && c.done()) {
        Time t = fromFields(f, offset);
        nameFromLocal(t);
        return t;
      }
    }
  }
  return fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid time");
}

std::string formatStoredTime(const Time& t) {
  std::string out;
  out.reserve(40);
  appendDate(out, civilOf(t), ' ');
  appendFraction(out, t.Nanos);
  out += ' ';
  appendOffset(out, t.OffsetSeconds, false);
  out += ' ';
  if (t.ZoneName.empty()) {
    appendOffset(out, t.OffsetSeconds, false);
  } else {
    out += t.ZoneName;
  }
  return out;
}

std::optional<Time> parseStoredTime(std::string_view text) {
  std::string_view s = text;
  // A reading of the monotonic clock ("m=+12.000000001") follows a time taken from the system
  // clock; it says nothing about the instant.
  if (size_t m = s.find("m="); m != std::string_view::npos) s = s.substr(0, m);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  if (auto t = parseTimeTextForm(s)) return t;

  std::string_view rest = text;
  if (!rest.empty() && rest.back() == 'Z') rest.remove_suffix(1);
  return parseSQLiteForm(rest);
}

std::string formatDateTime(const Time& t) {
  std::string out;
  out.reserve(19);
  appendDate(out, civilOf(t), ' ');
  return out;
}

}  // namespace kerv
