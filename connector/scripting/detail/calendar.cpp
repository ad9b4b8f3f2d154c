/*
 * Converts between Unix seconds and calendar fields by integer arithmetic, asking the C library
 * only for the local zone's offset. Day counts are computed in 128 bits so that extreme years and
 * days do not overflow midway, and Wrap cuts results back to 64 bits at the end. The local
 * functions build on the UTC arithmetic: LocalFields adds the offset before it splits an instant,
 * LocalDate subtracts it after composing one.
 */
#include "connector/scripting/detail/calendar.hpp"

#include <time.h>

#include <limits>

namespace connector::scripting::detail {
namespace {

using i128 = __int128;

// Wraps to 64 bits the way Go's integer arithmetic does (no trap, no undefined behaviour).
std::int64_t Wrap(i128 v) { return static_cast<std::int64_t>(static_cast<unsigned __int128>(v)); }

// Rounds toward negative infinity where C++ rounds toward zero: FloorDiv(-1, 86400) is -1, so the
// second before 1970 falls on the previous day.
i128 FloorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Years start in March here, which puts the leap day last; the day is added unchecked so that it
// may carry over. For 1970-01-01: y 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 +
// 135080 - 719468 = 0.
i128 DaysFromCivil128(i128 y, int m, i128 d) {
  y -= m <= 2;
  const i128 era = FloorDiv(y, 400);
  const i128 yoe = y - era * 400;
  const i128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, std::int64_t day) {
  return Wrap(DaysFromCivil128(year, month, day));
}

Civil CivilFromUnix(std::int64_t unix_seconds) {
  const i128 days = FloorDiv(unix_seconds, 86400);
  const i128 secs = unix_seconds - days * 86400;
  const i128 z = days + 719468;
  const i128 era = FloorDiv(z, 146097);
  const i128 doe = z - era * 146097;
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = Wrap(yoe + era * 400 + (c.month <= 2));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

int LocalOffset(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<time_t>::min() || unix_seconds > std::numeric_limits<time_t>::max()) return 0;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Civil LocalFields(std::int64_t unix_seconds) {
  return CivilFromUnix(Wrap(static_cast<i128>(unix_seconds) + LocalOffset(unix_seconds)));
}

std::int64_t LocalDate(std::int64_t year, std::int64_t month, std::int64_t day, int hour, int minute, int second) {
  // Months outside 1..12 move the year.
  i128 y = year;
  i128 m = static_cast<i128>(month) - 1;
  // Month 14 gives m = 13, so the year moves by 1 and m becomes 1, February; month 0 gives m = -1
  // and December of the year before.
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  const i128 days = DaysFromCivil128(y, static_cast<int>(m + 1), day);
  std::int64_t unix = Wrap(days * 86400 + hour * 3600 + minute * 60 + second);
  // The wall clock read as UTC, moved by the offset in force at the instant it names; near a
  // zone change the offset of the corrected instant wins.
  const int guess = LocalOffset(unix);
  if (guess != 0) unix = Wrap(static_cast<i128>(unix) - LocalOffset(Wrap(static_cast<i128>(unix) - guess)));
  return unix;
}

std::int64_t UtcDate(std::int64_t year, int month, int day, int hour, int minute, int second) {
  return Wrap(DaysFromCivil128(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  // The month indexes the table unchecked, so it must be 1..12.
  return kDays[month - 1];
}

}  // namespace connector::scripting::detail
