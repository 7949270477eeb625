/*
 * Converts Time to and from RFC 3339 text and std::chrono system time. Day counts use the
 * civil-date algorithms below; FormatRFC3339 writes the wall time of the offset the value carries,
 * and ParseRFC3339 checks each field at fixed positions before turning local time minus offset
 * into Unix seconds.
 */
#include "base/time.h"

#include <cstdio>

namespace quenby {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts the leap day last; for 1970-01-01 this yields 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n ASCII digits at pos; false when the text is too short or a byte is no digit,
// with out then partly written.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Floor division keeps nanos in 0..999999999 before the epoch: -1 ns becomes second -1 plus
  // 999999999 ns.
  int64_t secs = FloorDiv(ns, 1000000000);
  return Time::FromUnix(secs, static_cast<int32_t>(ns - secs * 1000000000));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using namespace std::chrono;
  // The zone offset plays no part; duration_cast truncates to the clock's resolution.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

std::string FormatRFC3339(const Time& t) {
  // Shifting by the offset gives the wall time of that zone: Unix 0 with offset 28800 prints as
  // 1970-01-01T08:00:00+08:00.
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = FloorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y),
                        m, d, static_cast<int>(secOfDay / 3600),
                        static_cast<int>(secOfDay / 60 % 60), static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    // Trailing zeros are dropped: 500000000 ns prints as ".5".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Only hours and minutes of the offset are written; leftover seconds are lost.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [s] { return Fail(Format("parsing time \"%s\": not an RFC 3339 date-time", s)); };
  int year, month, day, hour, minute, second;
  // A length of at least 20 ensures a byte follows the seconds for a fraction or a zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 29 passes only in leap years; second 60 is rejected.
  if (month < 1 || month > 12 || day < 1 ||
      day > kMonthDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int frac = 0;
    Digits(s, start, n, frac);
    // Scales the fraction to nanoseconds: ".5" reads 5 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = frac;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be ±hh:mm, hours at most 23 and minutes at most 59.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                      86400 +
                  hour * 3600 + minute * 60 + second;
  // UTC seconds are local time minus offset; the offset is kept so formatting writes the same zone
  // back.
  return Time{local - offset, nanos, offset};
}

}  // namespace quenby
