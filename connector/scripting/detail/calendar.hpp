#pragma once
// Calendar arithmetic on Unix seconds, in UTC and in the machine's local time zone (TZ), with the
// normalisation rules of Go's time.Date: months and days outside their range carry over, and a
// local wall-clock time that a zone change skips or repeats is resolved the same way.
#include <cstdint>

namespace connector::scripting::detail {

struct Civil {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
};

/// Days since 1970-01-01 of the given date; `month` 1..12, `day` may lie outside the month.
std::int64_t DaysFromCivil(std::int64_t year, int month, std::int64_t day);
/// The UTC calendar fields of an instant.
Civil CivilFromUnix(std::int64_t unix_seconds);
/// Offset of local time from UTC at the instant, in seconds (0 where the zone cannot say).
int LocalOffset(std::int64_t unix_seconds);
/// The local calendar fields of an instant.
Civil LocalFields(std::int64_t unix_seconds);
/// The instant of a local wall-clock time; month and day may lie outside their ranges.
std::int64_t LocalDate(std::int64_t year, std::int64_t month, std::int64_t day, int hour, int minute, int second);
/// The instant of a UTC calendar time (fields in range).
std::int64_t UtcDate(std::int64_t year, int month, int day, int hour, int minute, int second);
/// Days in the month of that year.
int DaysIn(int month, std::int64_t year);

}  // namespace connector::scripting::detail
