// Go's fmt.Sprint, Sprintln and Sprintf for template values (the print, println and printf
// functions of the template engine): verbs, flags, width, precision and argument indexes, and
// Go's texts for wrong verbs ("%!d(string=x)"), missing arguments ("%!d(MISSING)") and extra ones
// ("%!(EXTRA string=x)"). Integer verbs also accept a float with a whole value (JSON numbers).
#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/support/gofmt.hpp"
#include "connector/support/gotemplate_internal.hpp"
#include "connector/support/utf8.hpp"

namespace connector::tmpl::detail {

namespace bj = boost::json;

// Renders template values as text the way Go's fmt package does, collecting the result in the buf
// of a Printer that lives for one call. Print and Println print their arguments with verb v, while
// Printf reads a format and picks an argument per verb. They meet in PrintArg, which switches on
// the JSON kind, recurses into arrays and objects, and hands numbers and strings to the Fmt
// functions, which pad last. Flags, width and precision travel as Printer members and not as
// parameters, so ClearFlags must run before a new directive.
std::string TypeName(const Value& v) {
  switch (v.Json().kind()) {
    case bj::kind::null: return "<nil>";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64: return "int";
    case bj::kind::uint64: return "uint64";
    case bj::kind::double_: return "float64";
    case bj::kind::string: return "string";
    case bj::kind::array: return "[]interface {}";
    case bj::kind::object: return "map[string]interface {}";
  }
  return "<nil>";
}

namespace {

constexpr int kTooLarge = 1'000'000;  // widths and precisions beyond this are refused, as in Go

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += DecodeUtf8OrReplacement(s, i, cp);
    ++n;
  }
  return n;
}

// Holds the output plus the state of the directive being printed. The flags are shared by the
// whole call tree below PrintArg, so a function that switches one off for its own padding puts it
// back: later elements of the same array or object still need it.
class Printer {
 public:
  std::string buf;

  void Print(std::span<const Value> args) {
    bool prev_string = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const bool is_string = args[i].Json().is_string();
      // A space goes between two neighbours only when neither is a string: the arguments 1, 2,
      // "a", 3 give "1 2a3".
      if (i > 0 && !is_string && !prev_string) buf.push_back(' ');
      ClearFlags();
      PrintArg(args[i].Json(), 'v', 0);
      prev_string = is_string;
    }
  }

  void Println(std::span<const Value> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) buf.push_back(' ');
      ClearFlags();
      PrintArg(args[i].Json(), 'v', 0);
    }
    buf.push_back('\n');
  }

  // Each pass of the loop copies literal text up to the next '%', then reads flags, width,
  // precision and verb in that order. arg_num is the next argument to use: it moves on after a
  // verb or a '*' and is set directly by an index such as [2]. A fault in the format becomes text
  // in the output; only a format that ends inside a directive stops the loop.
  void Printf(std::string_view format, std::span<const Value> a) {
    const std::size_t end = format.size();
    std::size_t arg_num = 0;
    bool after_index = false;
    reordered_ = false;
    for (std::size_t i = 0; i < end;) {
      good_arg_num_ = true;
      const std::size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      if (i > lasti) buf.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;  // past '%'
      ClearFlags();
      bool simple_done = false;
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') {
          sharp_ = true;
        } else if (c == '0') {
          // A '-' wins over '0' in either order, since zeros to the right of a number would change
          // its value.
          zero_ = !minus_;
        } else if (c == '+') {
          plus_ = true;
        } else if (c == '-') {
          minus_ = true;
          zero_ = false;
        } else if (c == ' ') {
          space_ = true;
        } else {
          if (c >= 'a' && c <= 'z' && arg_num < a.size()) {  // a plain verb: the common case
            PrintVerb(a[arg_num].Json(), c);
            ++arg_num;
            ++i;
            simple_done = true;
          }
          break;
        }
      }
      if (simple_done) continue;

      std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, a.size());
      if (i < end && format[i] == '*') {
        ++i;
        // The width comes from an argument, which is used up even when it is unsuitable. A
        // negative one means left alignment: %*d with -5 and 42 gives "42" followed by three
        // spaces.
        std::tie(wid_, wid_present_, arg_num) = IntFromArg(a, arg_num);
        if (!wid_present_) buf += "%!(BADWIDTH)";
        if (wid_ < 0) {
          wid_ = -wid_;
          minus_ = true;
          zero_ = false;
        }
        after_index = false;
      } else {
        std::tie(wid_, wid_present_, i) = ParseNum(format, i, end);
        // An index must stand directly before a '*' or the verb, so the 5 in %[1]5d spoils it and
        // the verb prints as %!d(BADINDEX).
        if (after_index && wid_present_) good_arg_num_ = false;
      }
      if (i + 1 < end && format[i] == '.') {
        ++i;
        if (after_index) good_arg_num_ = false;
        std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, a.size());
        if (i < end && format[i] == '*') {
          ++i;
          std::tie(prec_, prec_present_, arg_num) = IntFromArg(a, arg_num);
          if (prec_ < 0) {
            prec_ = 0;
            prec_present_ = false;
          }
          if (!prec_present_) buf += "%!(BADPREC)";
          after_index = false;
        } else {
          std::tie(prec_, prec_present_, i) = ParseNum(format, i, end);
          if (!prec_present_) {
            prec_ = 0;
            prec_present_ = true;
          }
        }
      }
      // This index selects the value after an earlier one may have selected the width: %[2]*[1]d
      // with 2 and 3 takes width 3, then prints 2 as "  2". If after_index is still set, no '*'
      // has used the index, so it already applies to the verb.
      if (!after_index) std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, a.size());
      if (i >= end) {
        buf += "%!(NOVERB)";
        break;
      }
      char32_t verb = static_cast<unsigned char>(format[i]);
      std::size_t size = 1;
      if (verb >= 0x80) size = DecodeUtf8OrReplacement(format, i, verb);
      i += size;
      if (verb == '%') {
        buf.push_back('%');
      } else if (!good_arg_num_) {
        BadVerbText(verb, "BADINDEX");
      } else if (arg_num >= a.size()) {
        BadVerbText(verb, "MISSING");
      } else {
        PrintVerb(a[arg_num].Json(), verb);
        ++arg_num;
      }
    }
    // Leftovers are reported only if no index was used, since arg_num then no longer tells which
    // arguments were printed. The format "x" with 1 and "a" gives "x%!(EXTRA int=1, string=a)".
    if (!reordered_ && arg_num < a.size()) {
      ClearFlags();
      buf += "%!(EXTRA ";
      for (std::size_t k = arg_num; k < a.size(); ++k) {
        if (k > arg_num) buf += ", ";
        if (a[k].IsNil()) {
          buf += "<nil>";
        } else {
          buf += TypeName(a[k]);
          buf.push_back('=');
          PrintArg(a[k].Json(), 'v', 0);
        }
      }
      buf.push_back(')');
    }
  }

 private:
  void ClearFlags() {
    sharp_ = zero_ = plus_ = minus_ = space_ = false;
    sharp_v_ = plus_v_ = false;
    wid_present_ = prec_present_ = false;
    wid_ = prec_ = 0;
  }

  // With v, '#' and '+' choose a style and are no numeric flags, so they move to sharp_v_ and
  // plus_v_. The number formatters look at sharp_ and plus_ and so add no prefix or plus sign.
  void PrintVerb(const bj::value& v, char32_t verb) {
    if (verb == 'v') {
      sharp_v_ = sharp_;
      sharp_ = false;
      plus_v_ = plus_;
      plus_ = false;
    }
    PrintArg(v, verb, 0);
  }

  // Reads an optional index such as [3] at i and returns the argument position, where to go on
  // reading, and whether a well-formed index was found. Indexes count from 1, so [3] yields 2 and
  // [0] is refused. On a bad index the position stays as it was and good_arg_num_ is cleared.
  std::tuple<std::size_t, std::size_t, bool> ArgNumber(std::size_t arg_num, std::string_view format, std::size_t i,
                                                       std::size_t num_args) {
    if (i >= format.size() || format[i] != '[') return {arg_num, i, false};
    reordered_ = true;
    const std::string_view f = format.substr(i);
    std::size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (f.size() >= 3) {
      for (std::size_t k = 1; k < f.size(); ++k) {
        if (f[k] == ']') {
          auto [n, present, newi] = ParseNum(f, 1, k);
          wid = k + 1;
          if (present && newi == k) {
            ok = true;
            index = n - 1;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<std::size_t>(index) < num_args) return {static_cast<std::size_t>(index), i + wid, true};
    good_arg_num_ = false;
    return {arg_num, i + wid, ok};
  }

  // Reads decimal digits and returns the number, whether there was one, and where it stopped.
  // Testing before the multiplication keeps num within an int: it is at most 1,000,000 there, so
  // the next step gives at most 10,000,009. A number that is too large reports end as its stopping
  // place, so Printf finds no verb after such a width and writes %!(NOVERB).
  static std::tuple<int, bool, std::size_t> ParseNum(std::string_view s, std::size_t start, std::size_t end) {
    if (start >= end) return {0, false, end};
    int num = 0;
    bool present = false;
    std::size_t i = start;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (num > kTooLarge) return {0, false, end};
      num = num * 10 + (s[i] - '0');
      present = true;
    }
    if (num > kTooLarge) return {0, false, end};
    return {num, present, i};
  }

  // Takes a width or precision from an argument; a whole float such as 5.0 will do. With no
  // argument left, next stays put; with one of the wrong kind or size it moves on and ok is false.
  std::tuple<int, bool, std::size_t> IntFromArg(std::span<const Value> a, std::size_t arg_num) {
    int num = 0;
    bool ok = false;
    std::size_t next = arg_num;
    if (arg_num < a.size()) {
      const bj::value& v = a[arg_num].Json();
      if (v.is_int64()) {
        ok = std::llabs(v.get_int64()) <= kTooLarge;
        if (ok) num = static_cast<int>(v.get_int64());
      } else if (v.is_uint64()) {
        ok = v.get_uint64() <= static_cast<std::uint64_t>(kTooLarge);
        if (ok) num = static_cast<int>(v.get_uint64());
      } else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() && std::fabs(v.get_double()) <= kTooLarge) {
        ok = true;
        num = static_cast<int>(v.get_double());
      }
      next = arg_num + 1;
    }
    return {num, ok, next};
  }

  // ---- padding
  void WritePadding(std::size_t n) {
    buf.append(n, zero_ ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!wid_present_ || wid_ == 0) {
      buf.append(s);
      return;
    }
    const std::size_t width = RuneCount(s);
    const std::size_t want = static_cast<std::size_t>(wid_);
    if (width >= want) {
      buf.append(s);
      return;
    }
    if (!minus_) {
      WritePadding(want - width);
      buf.append(s);
    } else {
      buf.append(s);
      const bool z = zero_;
      // Padding on the right is blank even under the zero flag, because "42" filled up with zeros
      // would read as another number.
      zero_ = false;
      WritePadding(want - width);
      zero_ = z;
    }
  }
  void PadString(std::string_view s) { Pad(s); }

  // ---- errors in the output
  void BadVerbText(char32_t verb, std::string_view what) {
    buf += "%!";
    AppendUtf8(buf, verb);
    buf.push_back('(');
    buf += what;
    buf.push_back(')');
  }
  // Writes a wrong verb as Go does: %t on 5 gives "%!t(int=5)" and %d on null gives "%!d(<nil>)".
  // The value itself is printed with v, which PrintArg handles for every kind, so this does not
  // call itself again.
  void BadVerb(const bj::value& v, char32_t verb) {
    buf += "%!";
    AppendUtf8(buf, verb);
    buf.push_back('(');
    if (v.is_null()) {
      buf += "<nil>";
    } else {
      buf += TypeName(Value::Ref(v));
      buf.push_back('=');
      const bool sv = sharp_v_, pv = plus_v_, s = sharp_, p = plus_, z = zero_, m = minus_, sp = space_;
      const bool wp = wid_present_, pp = prec_present_;
      ClearFlags();
      PrintArg(v, 'v', 0);
      sharp_v_ = sv, plus_v_ = pv, sharp_ = s, plus_ = p, zero_ = z, minus_ = m, space_ = sp;
      wid_present_ = wp, prec_present_ = pp;
    }
    buf.push_back(')');
  }

  // ---- values
  void PrintArg(const bj::value& v, char32_t verb, int depth) {
    if (verb == 'T') {
      Pad(TypeName(Value::Ref(v)));
      return;
    }
    switch (v.kind()) {
      case bj::kind::null:
        if (verb == 'v') {
          PadString("<nil>");
        } else {
          BadVerb(v, verb);
        }
        return;
      case bj::kind::bool_:
        if (verb == 't' || verb == 'v') {
          PadString(v.get_bool() ? "true" : "false");
        } else {
          BadVerb(v, verb);
        }
        return;
      case bj::kind::int64:
        FmtInteger(static_cast<std::uint64_t>(v.get_int64()), true, verb, v);
        return;
      case bj::kind::uint64:
        FmtInteger(v.get_uint64(), false, verb, v);
        return;
      case bj::kind::double_: {
        const double d = v.get_double();
        // A whole float prints as an integer, so %d gives 3 for 3.0 but "%!d(float64=3.5)" for
        // 3.5. The limit lies below 2^63 (about 9.22e18), from where the cast to int64 would be
        // undefined. It also turns away infinities, and NaN fails the comparison with itself.
        if (IsIntegerVerb(verb) && verb != 'v' && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
          FmtInteger(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)), true, verb, v);
          return;
        }
        switch (verb) {
          case 'v': FmtFloat(d, 'g', -1); return;
          case 'g': case 'G': FmtFloat(d, static_cast<char>(verb), -1); return;
          case 'e': case 'E': case 'f': FmtFloat(d, static_cast<char>(verb), 6); return;
          case 'F': FmtFloat(d, 'f', 6); return;
          default: BadVerb(v, verb); return;
        }
      }
      case bj::kind::string:
        FmtString(v.get_string(), verb, v);
        return;
      case bj::kind::array: {
        buf.push_back('[');
        bool first = true;
        for (const bj::value& e : v.get_array()) {
          if (!first) buf.push_back(' ');
          first = false;
          if (e.is_null()) {
            PadString("<nil>");  // a nil element prints as <nil> whatever the verb
          } else {
            PrintArg(e, verb, depth + 1);
          }
        }
        buf.push_back(']');
        return;
      }
      case bj::kind::object: {
        buf += "map[";
        std::vector<const bj::key_value_pair*> keys;
        keys.reserve(v.get_object().size());
        for (const auto& kv : v.get_object()) keys.push_back(&kv);
        // A JSON object keeps its own order, so the keys are sorted to make equal maps print
        // alike.
        std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        bool first = true;
        for (const auto* kv : keys) {
          if (!first) buf.push_back(' ');
          first = false;
          // The verb applies to keys too: %d on {"a":1} gives "map[%!d(string=a):1]".
          FmtString(kv->key(), verb, bj::value(kv->key()));
          buf.push_back(':');
          if (kv->value().is_null()) {
            PadString("<nil>");  // a nil element prints as <nil> whatever the verb
          } else {
            PrintArg(kv->value(), verb, depth + 1);
          }
        }
        buf.push_back(']');
        return;
      }
    }
  }

  static bool IsIntegerVerb(char32_t verb) {
    switch (verb) {
      case 'd': case 'b': case 'o': case 'O': case 'x': case 'X': case 'c': case 'q': case 'U': return true;
      default: return false;
    }
  }

  // Takes the value as 64 raw bits plus a sign flag, so that int64 and uint64 share one path.
  // original is used only for the text of a wrong verb.
  void FmtInteger(std::uint64_t u, bool is_signed, char32_t verb, const bj::value& original) {
    switch (verb) {
      case 'v': case 'd': FmtIntegerBase(u, 10, is_signed, verb, false); return;
      case 'b': FmtIntegerBase(u, 2, is_signed, verb, false); return;
      case 'o': case 'O': FmtIntegerBase(u, 8, is_signed, verb, false); return;
      case 'x': FmtIntegerBase(u, 16, is_signed, verb, false); return;
      case 'X': FmtIntegerBase(u, 16, is_signed, verb, true); return;
      case 'c': {
        std::string s;
        AppendUtf8(s, u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : static_cast<char32_t>(u));
        Pad(s);
        return;
      }
      case 'q': {
        std::string s;
        AppendUtf8(s, u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : static_cast<char32_t>(u));
        // strconv.QuoteRune: Quote's escapes, in single quotes.
        std::string inner = gofmt::Quote(s);
        // Quote escapes for double quotes, so the two quote characters swap treatment here: \"
        // loses its backslash and ' gains one.
        inner = inner.substr(1, inner.size() - 2);
        if (inner == "\\\"") inner = "\"";
        if (inner == "'") inner = "\\'";
        const std::string q = "'" + inner + "'";
        Pad(q);
        return;
      }
      case 'U': {
        std::string s = fmt::format("U+{:04X}", u);
        if (sharp_ && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
          s += " '";
          AppendUtf8(s, static_cast<char32_t>(u));
          s += "'";
        }
        Pad(s);
        return;
      }
      default:
        BadVerb(original, verb);
    }
  }

  void FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
    const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
    // Negation in unsigned arithmetic also works for the lowest int64, whose magnitude 2^63 does
    // not fit an int64.
    if (negative) u = ~u + 1;
    int prec = 0;
    if (prec_present_) {
      prec = prec_;
      if (prec == 0 && u == 0) {
        const bool z = zero_;
        zero_ = false;
        WritePadding(static_cast<std::size_t>(wid_));
        zero_ = z;
        return;
      }
    } else if (zero_ && wid_present_) {
      // The zero flag becomes a minimum digit count, with one place kept for a sign: %06d on -42
      // needs 5 digits and gives "-00042". An explicit precision rules this out, so %08.3d on 5
      // gives "005" after five blanks.
      prec = wid_;
      if (negative || plus_ || space_) --prec;
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string rev;
    do {
      rev.push_back(digits[u % static_cast<unsigned>(base)]);
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(rev.size()) < prec) rev.push_back('0');
    // Digits are collected from the lowest up, so prefixes are appended backwards too: 255 under
    // %#x builds "ffx0", which the reversal turns into "0xff".
    if (sharp_) {
      if (base == 2) rev += "b0";
      if (base == 8 && rev.back() != '0') rev.push_back('0');
      if (base == 16) rev += upper ? "X0" : "x0";
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev.push_back('-');
    } else if (plus_) {
      rev.push_back('+');
    } else if (space_) {
      rev.push_back(' ');
    }
    std::reverse(rev.begin(), rev.end());
    const bool z = zero_;
    zero_ = false;
    Pad(rev);
    zero_ = z;
  }

  void FmtFloat(double d, char verb, int prec) {
    if (prec_present_) prec = prec_;
    std::string num = gofmt::FormatFloat(d, verb, prec);
    // The text gets a sign in every case, so the code below can rely on num[0] being the sign and
    // num[1] the start of the number.
    if (num.empty() || (num[0] != '-' && num[0] != '+')) num.insert(num.begin(), '+');
    if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
    if (num.size() > 1 && (num[1] == 'I' || num[1] == 'N')) {
      const bool z = zero_;
      zero_ = false;
      if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
      Pad(num);
      zero_ = z;
      return;
    }
    if (plus_ || num[0] != '+') {
      if (zero_ && wid_present_ && static_cast<std::size_t>(wid_) > num.size()) {
        // Zeros go between sign and digits: %08.2f on -3.14159 writes '-', three zeros and "3.14".
        buf.push_back(num[0]);
        WritePadding(static_cast<std::size_t>(wid_) - num.size());
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  void FmtString(std::string_view s, char32_t verb, const bj::value& original) {
    switch (verb) {
      case 'v':
        if (sharp_v_) {
          Pad(gofmt::Quote(s));
        } else {
          FmtS(s);
        }
        return;
      case 's': FmtS(s); return;
      case 'q':
        if (sharp_ && s.find('`') == std::string_view::npos &&
            std::none_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; })) {
          Pad("`" + std::string(s) + "`");
        } else {
          std::string t(s);
          if (prec_present_) TruncateRunes(t, static_cast<std::size_t>(prec_));
          Pad(gofmt::Quote(t));
        }
        return;
      case 'x': case 'X': {
        const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::size_t n = s.size();
        if (prec_present_ && static_cast<std::size_t>(prec_) < n) n = static_cast<std::size_t>(prec_);
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
          // For "abc", %x gives 616263 and % x gives "61 62 63". With '#' the prefix comes once,
          // or before each byte if the space flag is set too.
          if (space_ && i > 0) out.push_back(' ');
          if (sharp_ && (space_ || i == 0)) out += verb == 'X' ? "0X" : "0x";
          const auto c = static_cast<unsigned char>(s[i]);
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0xF]);
        }
        Pad(out);
        return;
      }
      default:
        BadVerb(original, verb);
    }
  }

  void FmtS(std::string_view s) {
    if (prec_present_) {
      std::string t(s);
      TruncateRunes(t, static_cast<std::size_t>(prec_));
      Pad(t);
      return;
    }
    Pad(s);
  }

  bool sharp_ = false, zero_ = false, plus_ = false, minus_ = false, space_ = false;
  bool sharp_v_ = false, plus_v_ = false;
  bool wid_present_ = false, prec_present_ = false;
  int wid_ = 0, prec_ = 0;
  bool reordered_ = false, good_arg_num_ = true;
};

}  // namespace

std::string Sprint(std::span<const Value> args) {
  Printer p;
  p.Print(args);
  // buf is a member and not a local variable, so without std::move the return would copy it.
  return std::move(p.buf);
}

std::string Sprintln(std::span<const Value> args) {
  Printer p;
  p.Println(args);
  return std::move(p.buf);
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  Printer p;
  p.Printf(format, args);
  return std::move(p.buf);
}

}  // namespace connector::tmpl::detail
