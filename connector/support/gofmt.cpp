/*
 * Turns floats, decoded JSON values, strings, durations and instants into text. A float is first
 * reduced by ScientificDigits to a Decimal, and FormatE, FormatF or FormatG then lays those digits
 * out; only 'f' with a given precision skips that step. V walks a JSON value recursively and sends
 * its doubles through the same float path. The RFC 3339 functions meet in FormatTime, which shifts
 * the instant by its offset before CivilFromDays finds the date. Nothing is kept between calls,
 * and only RFC3339Local depends on the process's time zone.
 */
#include "connector/support/gofmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <unicode/uchar.h>

#include "connector/support/utf8.hpp"

namespace connector::gofmt {
namespace {

namespace bj = boost::json;

constexpr char kLowerHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Floats

// A decimal form of a float: digits d (no leading zeros, trailing zeros trimmed where it matters)
// with the decimal point dp digits from their start; zero has no digits.
struct Decimal {
  // The value is 0.d times 10^dp: 1234.5 is "12345" with dp 4, and 0.00012 is "12" with dp -3.
  std::string d;
  int dp = 0;
  // Kept apart because the digits come from the absolute value; negative zero keeps its sign too,
  // so it prints as "-0".
  bool neg = false;
};

// Digits of |v| in scientific form: the shortest round-trip digits, or `sig` significant digits
// correctly rounded when sig > 0.
template <class F>
Decimal ScientificDigits(F v, int sig) {
  Decimal dec;
  dec.neg = std::signbit(v);
  // Zero must leave with no digits and dp 0, since the layout functions recognise it by the empty
  // digit string.
  if (v == 0) return dec;
  // The 32 spare chars hold the point and exponent, or the whole shortest form (at most 17 digits
  // for a double), so the conversion cannot run out of room.
  std::vector<char> buf(static_cast<std::size_t>(std::max(sig, 0)) + 32);
  // The precision of to_chars counts digits after the point, hence sig - 1 for sig significant
  // digits.
  const auto r = sig > 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                         std::chars_format::scientific, sig - 1)
                         : std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                         std::chars_format::scientific);
  const char* p = buf.data();
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') dec.d.push_back(*p);
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over: "1.5e+06" yields 6,
  // and dp becomes 7.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  dec.dp = exp + 1;
  return dec;
}

// Dropping trailing zeros leaves dp alone, because the point is counted from the front. FormatG
// needs this trimming to tell real digits from padding.
void TrimZeros(Decimal& dec) {
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  if (dec.d.empty()) dec.dp = 0;
}

// Writes one digit, then prec more, padding with zeros: digits "15" with dp 7 and prec 3 give
// "1.500e+06". Surplus digits are cut, not rounded, so the caller must have rounded to prec + 1
// digits already.
std::string FormatE(const Decimal& dec, int prec, char fmt) {
  std::string out;
  if (dec.neg) out.push_back('-');
  const int nd = static_cast<int>(dec.d.size());
  out.push_back(nd != 0 ? dec.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(dec.d, 1, static_cast<std::size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // Zero has dp 0, which would otherwise print as exponent -1.
  int exp = nd == 0 ? 0 : dec.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
  return out;
}

// Lays the digits around the point without rounding. Where dp runs past the digits, zeros fill the
// integer part: "15" with dp 3 and prec 1 gives "150.0".
std::string FormatF(const Decimal& dec, int prec) {
  std::string out;
  if (dec.neg) out.push_back('-');
  const int nd = static_cast<int>(dec.d.size());
  if (dec.dp > 0) {
    const int m = std::min(nd, dec.dp);
    out.append(dec.d, 0, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(dec.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is negative for the zeros between the point and the first digit. For 0.0015 (dp -2) it
      // runs -2, -1, 0, 1, giving "0015".
      const int j = dec.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? dec.d[static_cast<std::size_t>(j)] : '0');
    }
  }
  return out;
}

// The 'g' choice between the two layouts, given the digits and the precision asked for.
std::string FormatG(const Decimal& dec, int prec, bool shortest, char fmt) {
  const int nd = static_cast<int>(dec.d.size());
  int eprec = prec;
  if (eprec > nd && nd >= dec.dp) eprec = nd;
  // The shortest form uses a fixed limit instead of its own digit count, so 100000 stays plain
  // while 1234567 becomes "1.234567e+06".
  if (shortest) eprec = 6;
  const int exp = dec.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    return FormatE(dec, prec - 1, fmt == 'G' ? 'E' : 'e');
  }
  // With places left after the point, only the digits that exist are shown: 3.25 at precision 5
  // has three digits and dp 1, so two decimals are printed.
  if (prec > dec.dp) prec = nd;
  return FormatF(dec, std::max(prec - dec.dp, 0));
}

// ---------------------------------------------------------------------------------------------
// Runes

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// ---------------------------------------------------------------------------------------------
// %v

void AppendV(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "<nil>"; return;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case bj::kind::int64: out += std::to_string(v.get_int64()); return;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case bj::kind::double_: out += FloatV(v.get_double()); return;
    // Strings go in without quotes or escapes, even inside containers, so ["a b"] and ["a","b"]
    // both print as "[a b]".
    case bj::kind::string: out.append(v.get_string().data(), v.get_string().size()); return;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendV(out, e);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      // Pointers are sorted so the members are neither copied nor reordered in the caller's
      // object. Keys compare as unsigned bytes, which makes the output independent of insertion
      // order.
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out += "map[";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out.push_back(':');
        AppendV(out, kv->value());
      }
      out.push_back(']');
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Times

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // Integer division truncates toward zero, so an inexact quotient of mixed signs is lowered by
  // one: -1 over 86400 gives -1, not 0. b must not be zero.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Instants are clamped to ±2^62 seconds (some 146 billion years) and zone offsets to ±99:59, so
// that no sum below can overflow, whatever a caller passes; real times are far inside both.
constexpr std::int64_t kMaxFormattedSeconds = std::int64_t{1} << 62;
constexpr int kMaxFormattedOffset = 99 * 3600 + 59 * 60;

std::string FormatTime(std::int64_t unix_seconds, std::int32_t nanos, int offset, bool with_fraction) {
  unix_seconds = std::clamp(unix_seconds, -kMaxFormattedSeconds, kMaxFormattedSeconds);
  offset = std::clamp(offset, -kMaxFormattedOffset, kMaxFormattedOffset);
  // Normalise the fraction into [0, 1e9).
  unix_seconds += FloorDiv(nanos, 1'000'000'000);
  // Uses the same nanos that fed the carry into the seconds, so the carry has to come first: -1
  // takes one second off and leaves 999999999.
  nanos = static_cast<std::int32_t>(nanos - FloorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  const std::int64_t local = unix_seconds + offset;
  // Flooring keeps secs within 0 to 86399 before 1970 as well: local second -1 is day -1, second
  // 86399, or 23:59:59 on 1969-12-31.
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  std::string out;
  // The sign is written first so that the padding counts digits only: year -5 becomes "-0005".
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  char buf[64];
  const auto hh = secs / 3600, mm = secs / 60 % 60, ss = secs % 60;
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", mo, d, static_cast<int>(hh),
                static_cast<int>(mm), static_cast<int>(ss));
  out += buf;
  // The nonzero test also guarantees that the trimming loop meets a nonzero digit and stops before
  // the point.
  if (with_fraction && nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const int a = std::abs(offset) / 60;  // whole minutes; seconds of an offset are not shown
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
    out += buf;
  }
  return out;
}

}  // namespace

// Counts in years that start on 1 March, so a leap day is the last day of its year and month
// lengths follow one formula. Day 0 becomes 719468, giving era 4, year 369 of the era and day 306
// of that year, which is 1 January 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division rounds down for negative z too, which keeps doe within 0 to 146096 and makes the
  // unsigned arithmetic below valid.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year.
  if (m <= 2) ++y;
}


std::string FormatFloat(double d, char fmt, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      const Decimal dec = ScientificDigits(d, shortest ? 0 : prec + 1);
      // Zero has no digits, so the count minus one is raised to 0.
      const int p = shortest ? std::max(static_cast<int>(dec.d.size()) - 1, 0) : prec;
      return FormatE(dec, p, fmt);
    }
    case 'f': {
      if (shortest) {
        const Decimal dec = ScientificDigits(d, 0);
        return FormatF(dec, std::max(static_cast<int>(dec.d.size()) - dec.dp, 0));
      }
      // The largest double has 309 integer digits; 330 leaves room for those, the sign and the
      // point beside the prec decimals.
      std::vector<char> buf(static_cast<std::size_t>(prec) + 330);
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed, prec);
      return std::string(buf.data(), r.ptr);
    }
    case 'g':
    case 'G': {
      if (shortest) {
        const Decimal dec = ScientificDigits(d, 0);
        return FormatG(dec, static_cast<int>(dec.d.size()), true, fmt);
      }
      const int p = prec == 0 ? 1 : prec;
      Decimal dec = ScientificDigits(d, p);
      // Conversion to p digits leaves padding zeros, which 'g' does not show: 2.0 at precision 3
      // arrives as "200" and prints "2".
      TrimZeros(dec);
      return FormatG(dec, p, false, fmt);
    }
    default:
      return std::string("%") + fmt;
  }
}

std::string FloatV(double d) { return FormatFloat(d, 'g', -1); }

std::string FloatV32(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Must receive the float itself: widened to double first, 0.1f would need the digits
  // 0.10000000149011612.
  const Decimal dec = ScientificDigits(f, 0);
  return FormatG(dec, static_cast<int>(dec.d.size()), true, 'g');
}

std::string V(const boost::json::value& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const std::size_t width = DecodeUtf8(s, i, r);
    // Width 0 means no rune could be decoded here. One byte is escaped and skipped, so the loop
    // still advances and decoding resumes at the next byte.
    if (width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Both characters are printable, so they have to be caught before the IsPrint branch copies
    // them unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string Duration(std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit in a signed one.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  if (u == 0) return "0s";

  // Built from the end, as the units are found.
  std::string rev;
  auto put_frac = [&](int prec) {
    // Writes the fraction of u / 10^prec without trailing zeros (no point when it is zero).
    bool print = false;
    // Each pass strips one digit, leaving the whole part in u for the put_int that follows. For
    // 1500 ns and prec 3 the two zeros are skipped, "5." is stored and u ends as 1, which reads
    // "1.5µs" once reversed.
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      u /= 10;
    }
    if (print) rev.push_back('.');
  };
  auto put_int = [&](std::uint64_t x) {
    if (x == 0) {
      rev.push_back('0');
      return;
    }
    while (x > 0) {
      rev.push_back(static_cast<char>('0' + x % 10));
      x /= 10;
    }
  };

  if (u < 1'000'000'000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u < 1'000ULL) {
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    put_frac(prec);
    put_int(u);
  } else {
    rev.push_back('s');
    // Turns u from nanoseconds into whole seconds, so it must run before the minutes and hours are
    // split off.
    put_frac(9);
    put_int(u % 60);
    u /= 60;
    // A larger unit appears only when something is left for it, but the smaller ones then stay
    // even at zero: 3600 seconds gives "1h0m0s". Hours are not folded into days.
    if (u > 0) {
      rev.push_back('m');
      put_int(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        put_int(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  // Floors instead of truncating, so a fractional instant before 1970 does not move forward to the
  // next second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  int offset = 0;
  // Only the offset in force at that instant is taken from tm; FormatTime works out the calendar
  // fields. If the lookup fails the offset stays 0 and the time is shown in UTC with "Z".
  if (localtime_r(&tt, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  return FormatTime(secs, 0, offset, false);
}

std::string RFC3339(std::int64_t unix_seconds, int utc_offset_seconds) {
  return FormatTime(unix_seconds, 0, utc_offset_seconds, false);
}

std::string RFC3339Nano(std::int64_t unix_seconds, std::int32_t nanos, int utc_offset_seconds) {
  return FormatTime(unix_seconds, nanos, utc_offset_seconds, true);
}

}  // namespace connector::gofmt
