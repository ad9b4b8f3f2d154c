/*
 * Reads numbers and handles UTF-8 text independently of the process locale. ParseFloat checks the
 * notation itself and leaves only the final conversion to the C library, while ParseInt works
 * digit by digit. The text functions walk their input with DecodeUtf8, which reports 0 for a byte
 * that starts no valid sequence; the mapping and counting loops then advance by one byte, so
 * broken input cannot stall them.
 */
#include "connector/scripting/detail/go_text.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "connector/support/utf8.hpp"

namespace connector::scripting::detail {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the common prefix of s and the lower-case word, ignoring the case of s.
std::size_t PrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// Go's rule for underscores in number literals: only between digits, or between a base prefix
// and a digit.
bool UnderscoreOK(std::string_view s) {
  // Class of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_000" and "0x_1p0" pass; "_1", "1__0" and "1_.5" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Created on first use and kept for the life of the process. With it strtod_l expects '.' as the
// decimal point whatever locale the process has set.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // inf, infinity (signed) and nan.
  {
    std::string_view t = s;
    double sign = 1;
    bool signed_form = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      signed_form = true;
      t.remove_prefix(1);
    }
    if (!t.empty() && Lower(t[0]) == 'i') {
      const std::size_t n = PrefixIgnoreCase(t, "infinity");
      if ((n == 3 && t.size() == 3) || (n == 8 && t.size() == 8)) return sign * std::numeric_limits<double>::infinity();
      return std::nullopt;
    }
    // Testing signed_form first also keeps t[0] from being read when s is a lone sign and t is
    // empty. A signed "nan" goes on to the digit scan and fails there.
    if (!signed_form && Lower(t[0]) == 'n') {
      if (t.size() == 3 && PrefixIgnoreCase(t, "nan") == 3) return std::numeric_limits<double>::quiet_NaN();
      return std::nullopt;
    }
  }
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') ++i;
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if ((c >= '0' && c <= '9') || (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  // At least one digit must be present in the mantissa, on either side of the dot: "5." and ".5"
  // go on, "." and "0x" end here.
  if (!saw_digits) return std::nullopt;
  const char exp_char = base == 10 ? 'e' : 'p';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        exp_digits = true;
      }
    }
    if (!exp_digits) return std::nullopt;
  } else if (base == 16) {
    return std::nullopt;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !UnderscoreOK(s)) return std::nullopt;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '_') clean.push_back(c);
  errno = 0;
  char* end = nullptr;
  const double d = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;  // overflow; underflow keeps its value
  return d;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |int64 min|
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tests n * 10 + digit <= 2^63 without computing it, as the product could wrap. With n =
    // 922337203685477580 a digit 8 passes and gives exactly 2^63, while for 9 the bound drops to
    // 922337203685477579 and the text is refused.
    if (n > (kLimit - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!neg && n >= kLimit) return std::nullopt;
  // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  if (neg) return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::int64_t FloatToInt(double d) {
  // Converting a double outside the int64 range is undefined in C++, so those cases are taken out
  // first. Both bounds are exact doubles; 2^63 itself is already too large, while -2^63 still
  // fits.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

double Pow10(std::int64_t n) {
  if (n == 0) return 1;
  if (n == std::numeric_limits<std::int64_t>::min()) return 0;
  // Square-and-multiply over the bits of |n|, with mantissa and binary exponent kept apart so that
  // intermediate powers cannot overflow. 10 starts as 0.625 * 2^4. For n = 2 the square 0.390625 *
  // 2^8 is renormalised to 0.78125 * 2^7, which the next bit multiplies into a1, giving 100.
  const std::uint64_t yi = n < 0 ? static_cast<std::uint64_t>(-n) : static_cast<std::uint64_t>(n);
  double a1 = 1.0;
  long ae = 0;
  int xe_int = 0;
  double x1 = std::frexp(10.0, &xe_int);
  long xe = xe_int;
  for (std::uint64_t i = yi; i != 0; i >>= 1) {
    if (xe < -(1L << 12) || (1L << 12) < xe) {
      // Catastrophic overflow: the result is out of range either way.
      ae += xe;
      break;
    }
    if (i & 1) {
      a1 *= x1;
      ae += xe;
    }
    x1 *= x1;
    xe <<= 1;
    if (x1 < .5) {
      x1 += x1;
      --xe;
    }
  }
  if (n < 0) {
    a1 = 1 / a1;
    ae = -ae;
  }
  // Keeps the exponent within int for the cast; at either limit ldexp already gives infinity or
  // zero.
  if (ae > 1 << 20) ae = 1 << 20;
  if (ae < -(1 << 20)) ae = -(1 << 20);
  return std::ldexp(a1, static_cast<int>(ae));
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t r = 0;
    const std::size_t n = DecodeUtf8(s, start, r);
    if (n == 0 || !IsSpace(r)) break;
    start += n;
  }
  std::size_t stop = s.size();
  while (stop > start) {
    // Find the start of the last sequence.
    std::size_t b = stop - 1;
    while (b > start && stop - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    char32_t r = 0;
    const std::size_t n = DecodeUtf8(s, b, r);
    // The sequence found by stepping back must end exactly at stop. Otherwise the tail is a stray
    // or broken byte, which is not white space and ends the trimming.
    if (n == 0 || b + n != stop || !IsSpace(r)) break;
    stop = b;
  }
  return s.substr(start, stop - start);
}

namespace {

// The map must take ASCII to ASCII, because its result for a byte below 0x80 is stored as a single
// byte. Other characters may change their encoded length, so the reserved size is only an
// estimate.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = DecodeUtf8(s, i, r);
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    AppendUtf8(out, static_cast<char32_t>(map(r)));
    i += n;
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    // ICU's simple mapping yields one character for one, so U+00DF stays as it is and does not
    // become "SS".
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
  });
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
  });
}

std::size_t SequenceLength(std::string_view s, std::size_t i) {
  char32_t r = 0;
  const std::size_t n = DecodeUtf8(s, i, r);
  return n == 0 ? 1 : n;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = DecodeUtf8(s, i, r);
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    out.push_back(r);
    i += n;
  }
  return out;
}

// Steps like Runes does, so the count equals Runes(s).size() for broken input too, without
// building the string.
std::int64_t RuneCount(std::string_view s) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += SequenceLength(s, i)) ++count;
  return count;
}

std::string Utf8(const std::u32string& runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendUtf8(out, r);
  return out;
}

}  // namespace connector::scripting::detail
