#pragma once
// Text forms that peers and users see, reproduced exactly as Go's standard library prints them:
// %v of decoded JSON values, %q, strconv float forms, durations and RFC 3339 times.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace connector::gofmt {

/// strconv.FormatFloat(d, fmt, prec, 64) for fmt in 'e', 'E', 'f', 'g', 'G'; prec -1 is shortest.
std::string FormatFloat(double d, char fmt, int prec);
/// %v of a float64: shortest 'g', exponent form from 1e+06 up and below 1e-4 ("1e+06", "1e-05").
std::string FloatV(double d);
/// %v of a float32: the shortest digits that read back as the same float32, same layout rules.
std::string FloatV32(float f);

/// %v of a value decoded from JSON (Go's interface{}): nil "<nil>", bool, float64 as FloatV,
/// int64 and uint64 in decimal, string as is, array "[a b]", object "map[k:v k2:v2]" (sorted keys).
std::string V(const boost::json::value& v);

/// %q: a double-quoted Go string literal with Go's escapes (\a \b \f \n \r \t \v \\ \", \xNN for
/// invalid bytes, \uXXXX / \UXXXXXXXX for non-printable runes, printable Unicode kept).
std::string Quote(std::string_view s);

/// time.Duration.String(): "0s", "1.5µs", "45.5s", "1m30s", "1h0m0s", "-2ms".
std::string Duration(std::chrono::nanoseconds d);
/// Any other duration (seconds, milliseconds, ...), truncated to nanoseconds.
template <class Rep, class Period>
std::string Duration(std::chrono::duration<Rep, Period> d) {
  return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

/// Days since 1970-01-01 to a civil date (proleptic Gregorian): year, month 1-12, day 1-31.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

/// RFC 3339 with whole seconds in the local zone: "2026-12-17T10:04:05-03:00", "Z" for UTC.
std::string RFC3339Local(std::chrono::system_clock::time_point t);
/// RFC 3339 with whole seconds, given a time in Unix seconds and an offset from UTC in seconds.
std::string RFC3339(std::int64_t unix_seconds, int utc_offset_seconds);
/// RFC 3339 with nanoseconds, trailing zeros of the fraction trimmed (Go's RFC3339Nano).
std::string RFC3339Nano(std::int64_t unix_seconds, std::int32_t nanos, int utc_offset_seconds);

}  // namespace connector::gofmt
