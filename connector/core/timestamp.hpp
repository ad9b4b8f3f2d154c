#pragma once
// A point in time with its zone offset, as the configuration records carry it: read from and
// written to JSON as RFC 3339 text ("2026-12-17T10:04:05.5-03:00"), fraction trimmed, "Z" for UTC.
// The default value is the zero time "0001-01-01T00:00:00Z", which is what an absent or null time
// in a record means.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "connector/support/error.hpp"

namespace connector::core {

struct Timestamp {
  /// Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;               // 0 .. 999'999'999
  std::int32_t utc_offset_seconds = 0;  // zone of the text form; does not change the instant

  /// The current time in the machine's local zone, nanosecond precision.
  static Timestamp Now();
  /// The instant `unix_seconds` in UTC.
  static Timestamp FromUnix(std::int64_t unix_seconds, std::int32_t nanos = 0);

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  /// RFC 3339 with the fraction trimmed (no fraction when it is zero).
  std::string ToRFC3339Nano() const;

  /// Parses RFC 3339 text ("YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"). The error text
  /// follows Go's: `parsing time "..." as "2006-01-02T15:04:05Z07:00": cannot parse ...`.
  static Result<Timestamp> Parse(std::string_view text);

  /// Same instant (the zone does not matter).
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

/// Parses a time's JSON text, double quotes included, the way Go's Time.UnmarshalJSON does (the
/// error texts name the quoted layout).
Result<Timestamp> ParseJsonTime(std::string_view json_text);

}  // namespace connector::core
