// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/file_time.h"

namespace kestrune {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February count towards
  // the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing: day 1460, the first 29 February, gives 1459 / 365 =
  // 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

uint64_t CivilToFileTime(const CivilTime& t) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays. The year limits keep the result from going
  // negative or past a signed 64-bit value.
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1) return 0;
  int dim = kDays[t.month - 1] + (t.month == 2 && IsLeap(t.year) ? 1 : 0);
  if (t.day > dim || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999)
    return 0;
  int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return static_cast<uint64_t>(static_cast<int64_t>(kFileTimeUnixEpoch) + secs * 10000000LL +
                               t.millisecond * 10000LL);
}

CivilTime FileTimeToCivil(uint64_t ft) {
  CivilTime c;
  uint64_t secs = ft / 10000000ULL;
  c.millisecond = static_cast<int>((ft % 10000000ULL) / 10000ULL);
  int64_t unix = static_cast<int64_t>(secs) - static_cast<int64_t>(kFileTimeUnixEpoch / 10000000ULL);
  // Rounds down, so that rem stays within 0..86399: one second before 1970 is day -1 with rem
  // 86399, or 23:59:59.
  int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
  int64_t rem = unix - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem % 3600) / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds) {
  return static_cast<uint64_t>(static_cast<int64_t>(kFileTimeUnixEpoch) + seconds * 10000000LL +
                               nanoseconds / 100);
}

int64_t FileTimeToUnix(uint64_t ft, uint32_t* nanoseconds) {
  int64_t delta = static_cast<int64_t>(ft) - static_cast<int64_t>(kFileTimeUnixEpoch);
  // Rounds down to keep the fraction non-negative: a delta of -1 gives -1 second and 999999900 ns.
  int64_t secs = delta >= 0 ? delta / 10000000LL : -((-delta + 9999999LL) / 10000000LL);
  if (nanoseconds) *nanoseconds = static_cast<uint32_t>((delta - secs * 10000000LL) * 100);
  return secs;
}

}  // namespace kestrune
