/*
 * Compares the Go-style formatting functions with recorded vectors first and with hand-written
 * edge cases after that. The vector tests pull one kind of record from a shared JSONL file, call
 * the formatter and compare the text exactly with the recorded output. Time vectors hold text, so
 * they are first parsed back into seconds, nanoseconds and offset with small helpers that do their
 * own calendar arithmetic. The tests share no mutable state, so they can run in any order.
 */
#include "connector/support/gofmt.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/support/json.hpp"

namespace connector::gofmt {
namespace {

namespace bj = boost::json;
using std::chrono::nanoseconds;

// Rereads the whole file on each call and keeps the records whose kind matches exactly. EXPECT is
// used because ASSERT needs a void function; a line that doesn't parse marks the test as failed
// and is skipped. An empty result is a failure too, so a misspelt kind can't turn a caller's loop
// into a silent pass.
std::vector<bj::object> VectorsOfKind(std::string_view kind) {
  std::ifstream in(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/vectors/go-text-forms.jsonl");
  EXPECT_TRUE(in.good());
  std::vector<bj::object> out;
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (!v.ok() || !v->is_object()) continue;
    if (v->as_object().at("kind").as_string() == kind) out.push_back(v->as_object());
  }
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

std::string Str(const bj::value& v) { return std::string(v.as_string()); }

// "2026-01-02T03:04:05.12-03:00" -> Unix seconds, nanoseconds and offset.
struct Instant {
  // Counted in UTC, with the offset already taken out.
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;
  // Seconds east of UTC, negative to the west: -03:00 is -10800.
  int offset = 0;
};

// Days since 1970-01-01 in the Gregorian calendar. January and February count as part of the year
// before, which puts the leap day at the year's end. For 1970-01-01: y = 1969, era = 4, yoe = 369,
// doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division truncates towards zero, so negative years are shifted by 399 to round down: y
  // = -1 gives era -1 and yoe 399, keeping yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March as 0; the 153/5 factor reproduces the 31 and 30 day
  // pattern, so 1 April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads fields at fixed positions, so the year must have four digits and each other field two.
Instant ParseRfc3339(const std::string& s) {
  Instant t;
  const int y = std::stoi(s.substr(0, 4)), mo = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  const int h = std::stoi(s.substr(11, 2)), mi = std::stoi(s.substr(14, 2)), se = std::stoi(s.substr(17, 2));
  std::size_t i = 19;
  if (s[i] == '.') {
    std::string frac;
    for (++i; std::isdigit(static_cast<unsigned char>(s[i])); ++i) frac += s[i];
    // Padding on the right turns the fraction into nanoseconds: "12" becomes "120000000". Nine
    // digits still fit an int.
    frac.resize(9, '0');
    t.nanos = std::stoi(frac);
  }
  if (s[i] != 'Z') {
    const int sign = s[i] == '-' ? -1 : 1;
    // The sign covers hours and minutes alike: -03:30 is -(10800 + 1800) = -12600.
    t.offset = sign * (std::stoi(s.substr(i + 1, 2)) * 3600 + std::stoi(s.substr(i + 4, 2)) * 60);
  }
  // The fields are local time, so subtracting the offset gives UTC: 03:04:05-03:00 becomes
  // 06:04:05Z.
  t.unix_seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                   mi * 60 + se - t.offset;
  return t;
}

// The composite value the "%v map" and "json map" vectors were made from.
bj::object ReferenceMap() {
  // Keys go in from z down to a, and a Boost.JSON object keeps insertion order. Go prints map keys
  // sorted, so a match needs V to sort them.
  bj::object m;
  m["z"] = bj::array{1.0, "x", nullptr, false, bj::object{{"k2", 2.5}, {"k1", "v"}}};
  m["u"] = "line\u2028sep\u2029";
  m["s"] = "<tag> & \"q\"";
  m["n"] = 1e6;
  m["l"] = bj::array{};
  m["e"] = bj::object{};
  m["b"] = true;
  m["a"] = nullptr;
  return m;
}

TEST(GoFmtVectors, FloatV) {
  for (const auto& vec : VectorsOfKind("%v float64")) {
    const std::string note = Str(vec.at("note"));
    // JSON has no literal for NaN or the infinities, so the note selects them; other inputs are
    // stored as text and read with strtod.
    double d;
    if (note == "NaN") {
      d = std::numeric_limits<double>::quiet_NaN();
    } else if (note == "+Inf") {
      d = std::numeric_limits<double>::infinity();
    } else if (note == "-Inf") {
      d = -std::numeric_limits<double>::infinity();
    } else {
      d = std::strtod(Str(vec.at("input")).c_str(), nullptr);
    }
    SCOPED_TRACE(Str(vec.at("output")));
    EXPECT_EQ(FloatV(d), Str(vec.at("output")));
    // A double inside a JSON value must print the same as one given to FloatV directly.
    EXPECT_EQ(V(bj::value(d)), Str(vec.at("output")));
  }
}

TEST(GoFmtVectors, CompositeV) {
  EXPECT_EQ(V(ReferenceMap()), Str(VectorsOfKind("%v map").front().at("output")));
  EXPECT_EQ(V(bj::array{1.0, "two", nullptr, true, bj::array{}, bj::object{}}),
            Str(VectorsOfKind("%v list").front().at("output")));
  EXPECT_EQ(V(nullptr), Str(VectorsOfKind("%v nil").front().at("output")));
  EXPECT_EQ(V(std::int64_t{-42}), Str(VectorsOfKind("%v int64").front().at("output")));
  EXPECT_EQ(V("texto ção"), Str(VectorsOfKind("%v string").front().at("output")));
  EXPECT_EQ(V(true) + " " + V(false), Str(VectorsOfKind("%v bool").front().at("output")));
  // Above the int64 maximum, so a detour through a signed integer or a double would change the
  // digits.
  EXPECT_EQ(V(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(GoFmtVectors, Quote) {
  for (const auto& vec : VectorsOfKind("%q")) {
    std::string input = Str(vec.at("input"));
    // The vector file is JSON, which turned the invalid byte of this case into U+FFFD.
    if (input == "invalid \uFFFD byte") input = "invalid \xff byte";
    SCOPED_TRACE(input);
    EXPECT_EQ(Quote(input), Str(vec.at("output")));
  }
}

TEST(GoFmtVectors, Duration) {
  for (const auto& vec : VectorsOfKind("duration")) {
    // to_number throws if the value isn't exactly an int64, so a bad count ends the test instead
    // of being rounded.
    const auto ns = vec.at("input").to_number<std::int64_t>();
    SCOPED_TRACE(ns);
    EXPECT_EQ(Duration(nanoseconds(ns)), Str(vec.at("output")));
  }
}

TEST(GoFmtVectors, Rfc3339) {
  for (const auto& vec : VectorsOfKind("RFC3339")) {
    SCOPED_TRACE(Str(vec.at("input")));
    const auto t = ParseRfc3339(Str(vec.at("input")));
    EXPECT_EQ(RFC3339(t.unix_seconds, t.offset), Str(vec.at("output")));
  }
  for (const auto& vec : VectorsOfKind("json time (RFC3339Nano, trimmed fraction)")) {
    SCOPED_TRACE(Str(vec.at("input")));
    const auto t = ParseRfc3339(Str(vec.at("input")));
    std::string quoted;
    // The recorded output is a JSON string with its quotes, so the formatted time is encoded as
    // JSON before comparing.
    json::AppendString(quoted, RFC3339Nano(t.unix_seconds, t.nanos, t.offset));
    EXPECT_EQ(quoted, Str(vec.at("output")));
  }
}

// ---------------------------------------------------------------------------------------------
// Beyond the vectors

TEST(GoFmt, FormatFloatVerbs) {
  // Precision -1 asks for the fewest digits that read back as the same double. Exact ties round to
  // even, so 2.5 gives 2 and 3.5 gives 4. With 'g' the exponent decides the form: at precision 3,
  // 123 stays plain but 1234 has exponent 3 and becomes 1.23e+03, while on the small side exponent
  // -4 stays plain and -5 doesn't. Precision 0 acts as 1 there, so 100 gives 1e+02.
  const struct {
    double d;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {1.5, 'e', -1, "1.5e+00"},
      {0, 'e', -1, "0e+00"},
      {-0.0, 'g', -1, "-0"},
      {123456789, 'E', -1, "1.23456789E+08"},
      {1.5, 'e', 3, "1.500e+00"},
      {1e100, 'e', 0, "1e+100"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {-0.001, 'f', 2, "-0.00"},
      {1.0 / 3, 'f', 4, "0.3333"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {9.999999999999999e20, 'f', -1, "999999999999999900000"},
      {1e-7, 'f', -1, "0.0000001"},
      {1.5, 'g', 6, "1.5"},
      {1234567, 'g', 3, "1.23e+06"},
      {123, 'g', 3, "123"},
      {1234, 'g', 3, "1.23e+03"},
      {0.0001234, 'g', 2, "0.00012"},
      {0.00001234, 'G', 2, "1.2E-05"},
      {0, 'g', 3, "0"},
      {100, 'g', 0, "1e+02"},
      {1e20, 'g', -1, "1e+20"},
      {1e-5, 'g', -1, "1e-05"},
      {-2.5e-5, 'g', -1, "-2.5e-05"},
      {std::numeric_limits<double>::quiet_NaN(), 'f', 2, "NaN"},
      {-std::numeric_limits<double>::infinity(), 'e', -1, "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(FormatFloat(c.d, c.fmt, c.prec), c.want);
  }
}

TEST(GoFmt, QuoteEscapes) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"\a\b\f\v\r", R"("\a\b\f\v\r")"},
      {"\x01\x1f", R"("\x01\x1f")"},
      {"\xc2\x80", R"("\u0080")"},           // a C1 control
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},       // format character (zero-width space)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // non-character
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate: three invalid bytes
      {"\xe2\x82", R"("\xe2\x82")"},
      {"日本", "\"日本\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(GoFmt, DurationEdges) {
  EXPECT_EQ(Duration(nanoseconds(999)), "999ns");
  EXPECT_EQ(Duration(nanoseconds(-1500)), "-1.5µs");
  EXPECT_EQ(Duration(std::chrono::milliseconds(2)), "2ms");
  EXPECT_EQ(Duration(std::chrono::milliseconds(-2)), "-2ms");
  EXPECT_EQ(Duration(std::chrono::milliseconds(45500)), "45.5s");
  EXPECT_EQ(Duration(std::chrono::hours(1)), "1h0m0s");
  // The minimum has no positive counterpart in int64, so its magnitude can't be had by plain
  // negation; it ends in 808 where the maximum ends in 807.
  EXPECT_EQ(Duration(nanoseconds(std::numeric_limits<std::int64_t>::min())), "-2562047h47m16.854775808s");
  EXPECT_EQ(Duration(nanoseconds(std::numeric_limits<std::int64_t>::max())), "2562047h47m16.854775807s");
}

TEST(GoFmt, TimeForms) {
  EXPECT_EQ(RFC3339(0, 0), "1970-01-01T00:00:00Z");
  // Seconds before the epoch must round down to the day: -1 is second 86399 of the previous day.
  EXPECT_EQ(RFC3339(-1, 0), "1969-12-31T23:59:59Z");
  EXPECT_EQ(RFC3339(1'800'000'000, 5 * 3600 + 30 * 60), "2027-01-15T13:30:00+05:30");
  EXPECT_EQ(RFC3339(951782400, 0), "2000-02-29T00:00:00Z");
  EXPECT_EQ(RFC3339Nano(0, 500'000'000, -3 * 3600), "1969-12-31T21:00:00.5-03:00");
  EXPECT_EQ(RFC3339Nano(10, 0, 0), "1970-01-01T00:00:10Z");
  // Nanoseconds outside 0..999999999 carry into the seconds: 10 s and -1 ns is 9.999999999 s.
  EXPECT_EQ(RFC3339Nano(10, -1, 0), "1970-01-01T00:00:09.999999999Z");
  EXPECT_EQ(RFC3339Nano(0, 1'000'000'001, 0), "1970-01-01T00:00:01.000000001Z");
}

// Instants and offsets far outside any calendar use still give a well-formed text, never an
// overflow: the year keeps its sign and the offset stays ±hh:mm.
TEST(GoFmt, TimeFormsAtTheLimits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kIntMin = std::numeric_limits<int>::min();
  struct Case {
    const char* name;
    std::string text;
    const char* shape;
  };
  // Only the shape is checked, and regex_match must cover the whole text. Adding 3600 to kMax, or
  // borrowing a second from kMin for -1 ns, would leave int64. An int-sized offset is about 68
  // years, yet the expected dates stay within a month of the epoch, so the offset has to be
  // reduced before it is applied.
  const Case cases[] = {
      {"max_seconds_east", RFC3339(kMax, 3600), R"(\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00)"},
      {"min_seconds_west", RFC3339(kMin, -3600), R"(-\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d-01:00)"},
      {"max_with_fraction", RFC3339Nano(kMax, 999'999'999, 0), R"(\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d\.999999999Z)"},
      {"min_with_negative_fraction", RFC3339Nano(kMin, -1, 0), R"(-\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d\.999999999Z)"},
      {"int_min_offset", RFC3339(0, kIntMin), R"(1969-12-\d\dT\d\d:\d\d:\d\d-\d\d:\d\d)"},
      {"int_max_offset", RFC3339(0, std::numeric_limits<int>::max()), R"(1970-01-\d\dT\d\d:\d\d:\d\d\+\d\d:\d\d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::regex_match(c.text, std::regex(c.shape))) << c.text;
  }
}

TEST(GoFmt, LocalTimeUsesTheZoneOffset) {
  // Read once, so both sides describe the same instant.
  const auto now = std::chrono::system_clock::now();
  const std::string local = RFC3339Local(now);
  const auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ASSERT_NE(localtime_r(&tt, &tm), nullptr);
  EXPECT_EQ(local, RFC3339(secs, static_cast<int>(tm.tm_gmtoff)));
  // Local wall-clock fields appear as such.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The check above has RFC3339 on its expected side; strftime gives a second opinion on the first
  // 19 characters, the date and time without the offset.
  EXPECT_EQ(local.substr(0, 19), buf);
}

}  // namespace
}  // namespace connector::gofmt
