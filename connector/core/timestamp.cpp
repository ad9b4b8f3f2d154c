/*
 * Reads and writes RFC 3339 times and reads the clock, keeping an instant as Unix seconds and
 * nanoseconds with the zone offset beside it. Timestamp::Parse and ParseJsonTime each build a
 * parser for one use, differing only in whether double quotes are required. Its Run eats the text
 * from left to right through Literal, Fixed and Variable, which shorten `rest_`, and the first
 * mismatch ends it with an error quoting what was left. DaysFromCivil then turns the date into
 * days for the seconds count.
 */
#include "connector/core/timestamp.hpp"

#include <chrono>
#include <ctime>

#include "connector/support/gofmt.hpp"

namespace connector::core {
namespace {

// Used only in error texts; the parser's steps are written out by hand in Run and do not read it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end and the month lengths follow
  // one formula. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, where plain division would
  // give era 0 and a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1 to 12, as it indexes the table; Run checks that before calling.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's quoting of time texts in parse errors: quotes and backslashes escaped, bytes outside
// printable ASCII as \xNN.
std::string GoTimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up compare and shift as positive numbers. A tab comes out
  // as \x09.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses `value` against the RFC 3339 layout, optionally wrapped in double quotes (the JSON
// form). Errors carry Go's text for the same input.
class Rfc3339Parser {
 public:
  Rfc3339Parser(std::string_view value, bool quoted) : value_(value), rest_(value), quoted_(quoted) {
    layout_ = quoted ? "\"" + std::string(kLayout) + "\"" : std::string(kLayout);
  }

  // Call it once per parser, since it consumes `rest_`. The checks run in the order of the text,
  // so the leftmost problem is the one reported, except for the day's range.
  Result<Timestamp> Run() {
    if (quoted_ && !Literal("\"")) return CannotParse("\"");
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Fixed(4, year)) return CannotParse("2006");
    if (!Literal("-")) return CannotParse("-");
    if (!Fixed(2, month)) return CannotParse("01");
    if (month < 1 || month > 12) return OutOfRange("month");
    if (!Literal("-")) return CannotParse("-");
    if (!Fixed(2, day)) return CannotParse("02");
    if (!Literal("T")) return CannotParse("T");
    // The hour takes one or two digits.
    if (!Variable(hour)) return CannotParse("15");
    if (hour > 23) return OutOfRange("hour");
    if (!Literal(":")) return CannotParse(":");
    if (!Fixed(2, minute)) return CannotParse("04");
    if (minute > 59) return OutOfRange("minute");
    if (!Literal(":")) return CannotParse(":");
    if (!Fixed(2, second)) return CannotParse("05");
    if (second > 59) return OutOfRange("second");
    std::int32_t nanos = 0;
    // A point or comma counts as a fraction only when a digit follows; otherwise it is left for
    // the zone step, which rejects it.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_[1])) {
      std::size_t n = 1;
      while (n < rest_.size() && IsDigit(rest_[n])) ++n;
      std::int64_t scaled = 0;
      // Brings the fraction to nine digits: ".5" reads 5, then eight multiplications by ten give
      // 500000000. Digits past the ninth are cut off without rounding, but still consumed through
      // `n`.
      for (std::size_t i = 1; i < n && i <= 9; ++i) scaled = scaled * 10 + (rest_[i] - '0');
      for (std::size_t i = n; i <= 9; ++i) scaled *= 10;  // fewer than nine digits
      nanos = static_cast<std::int32_t>(scaled);
      rest_.remove_prefix(n);
    }
    int offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      // The size test comes first, because the other tests index up to rest_[5].
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
          !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
        return CannotParse("Z07:00");
      }
      const int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      const int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (hh > 24 || mm > 59) return OutOfRange("time zone offset");
      offset = (hh * 3600 + mm * 60) * (rest_[0] == '-' ? -1 : 1);
      rest_.remove_prefix(6);
    }
    if (quoted_ && !Literal("\"")) return CannotParse("\"");
    if (!rest_.empty()) {
      return Error::Make(Errc::kInvalidInput,
                         "parsing time " + GoTimeQuote(value_) + ": extra text: " + GoTimeQuote(rest_));
    }
    // Checked only after the whole text has matched, so a malformed ending is reported before a
    // bad day. This is where day 0 and 2023-02-29 are refused.
    if (day < 1 || day > DaysIn(month, year)) return OutOfRange("day");

    Timestamp t;
    // The fields are local time, so the offset is subtracted to reach UTC: 10:00 at -03:00 has
    // offset -10800 and becomes 13:00Z.
    t.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                     hour * 3600 + minute * 60 + second - offset;
    t.nanos = nanos;
    t.utc_offset_seconds = offset;
    return t;
  }

 private:
  // Like Fixed, leaves `rest_` untouched on a mismatch, so the error can quote the text from the
  // failing element on.
  bool Literal(std::string_view lit) {
    if (rest_.substr(0, lit.size()) != lit) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }
  bool Fixed(std::size_t digits, int& out) {
    if (rest_.size() < digits) return false;
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (!IsDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    out = v;
    rest_.remove_prefix(digits);
    return true;
  }
  // "9:05" gives 9 and "12:05" gives 12; a third digit stays behind and fails at the colon.
  bool Variable(int& out) {
    if (rest_.empty() || !IsDigit(rest_[0])) return false;
    if (rest_.size() >= 2 && IsDigit(rest_[1])) return Fixed(2, out);
    return Fixed(1, out);
  }
  Error CannotParse(std::string_view layout_elem) const {
    return Error::Make(Errc::kInvalidInput, "parsing time " + GoTimeQuote(value_) + " as " +
                                                GoTimeQuote(layout_) + ": cannot parse " +
                                                GoTimeQuote(rest_) + " as " + GoTimeQuote(layout_elem));
  }
  Error OutOfRange(std::string_view what) const {
    return Error::Make(Errc::kInvalidInput,
                       "parsing time " + GoTimeQuote(value_) + ": " + std::string(what) + " out of range");
  }

  // Both views point into the caller's text, which must outlive the parser.
  std::string_view value_;
  std::string_view rest_;
  bool quoted_;
  std::string layout_;
};

}  // namespace

Timestamp Timestamp::Now() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Timestamp t;
  t.unix_seconds = ns / 1'000'000'000;
  t.nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. At -1 ns
  // this turns 0 s and -1 ns into -1 s and 999999999 ns, keeping nanos in range.
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    t.unix_seconds -= 1;
  }
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
  std::tm local{};
  // If the conversion fails, the offset stays 0 and the time is shown as UTC.
  if (localtime_r(&secs, &local) != nullptr) t.utc_offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

// `nanos` is stored unchecked, so the caller keeps it within 0 to 999'999'999.
Timestamp Timestamp::FromUnix(std::int64_t unix_seconds, std::int32_t nanos) {
  Timestamp t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  return t;
}

std::string Timestamp::ToRFC3339Nano() const {
  return gofmt::RFC3339Nano(unix_seconds, nanos, utc_offset_seconds);
}

Result<Timestamp> Timestamp::Parse(std::string_view text) { return Rfc3339Parser(text, false).Run(); }

Result<Timestamp> ParseJsonTime(std::string_view json_text) { return Rfc3339Parser(json_text, true).Run(); }

}  // namespace connector::core
