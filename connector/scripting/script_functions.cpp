/*
 * Implements the function library offered to scripts and the table through which it is called by
 * name. A caller finds an entry with FindLibraryFunction, converts each argument with
 * ConvertArgument to the kind the entry lists, and invokes the adapter, which unpacks the values
 * for the function in lib. Bad input mostly yields a neutral value such as 0, empty text or an
 * absent value instead of an error. Functions that could build very large results check the size
 * first; a refusal returns something empty and sets a per-thread flag, which TakeOutputRefused
 * reads and clears.
 */
#include "connector/scripting/script_functions.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "connector/scripting/detail/calendar.hpp"
#include "connector/scripting/detail/go_text.hpp"
#include "connector/support/json.hpp"

namespace connector::scripting::lib {

namespace bj = boost::json;
using detail::Civil;

namespace {

// One shared absent value, so KeyValue can return a reference even when there is no stored value
// to refer to.
const Value& AbsentValue() {
  static const Value* v = new Value();
  return *v;
}

// A refused result looks just like a genuinely empty one, so this flag is what tells them apart.
// It stays set until TakeOutputRefused is called on the same thread.
thread_local bool t_output_refused = false;

// False (and the refusal marked) when a result of that size may not be built.
bool OutputFits(std::uint64_t bytes, std::uint64_t items = 0) {
  // Both limits are inclusive: a result of exactly kMaxOutputBytes is still built.
  if (bytes <= kMaxOutputBytes && items <= kMaxOutputItems) return true;
  t_output_refused = true;
  return false;
}

// The rows of a row list; any other value has none. A row list may hold absent entries (rows
// that are not there): they read as rows without keys.
const ValueList& RowsOf(const Value& rows) {
  static const ValueList* none = new ValueList();
  return rows.IsRowList() ? rows.Items() : *none;
}

const ValueList& ListOfAny(const Value& list) {
  static const ValueList* none = new ValueList();
  // Lists marked as texts or rows also read as empty here. Table calls avoid that because
  // ConvertArgument re-marks such lists as kAny for kList parameters.
  return list.kind() == Kind::kList && list.ElementsAre() == ListOf::kAny ? list.Items() : *none;
}

// The value under `key` in a row (absent for a missing key or an entry that is no row).
const Value& KeyValue(const Value& row, std::string_view key) {
  return row.kind() == Kind::kRow ? row.AsRow().Get(key) : AbsentValue();
}

void AppendPadded(std::string& out, std::int64_t v, int width) {
  // The sign is not counted in the width: -5 with width 4 becomes "-0005".
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

}  // namespace

// ---- Dates

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NowISO() {
  // The text ends in a fixed Z, so the fields must be UTC ones and not those of LocalFields, which
  // FormatDate uses. The year is padded separately to keep a sign outside its four digits.
  const Civil c = detail::CivilFromUnix(Now());
  std::string out;
  AppendPadded(out, c.year, 4);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.month, c.day, c.hour, c.minute, c.second);
  return out;
}

namespace {

// One reader of the date layouts that ParseDate accepts.
class DateReader {
 public:
  // The reader only borrows the text, which must outlive it. Each reading method returns false on
  // a mismatch and may already have moved the position, so a failed reader cannot be reused for
  // another layout.
  explicit DateReader(std::string_view s) : s_(s) {}

  bool Year() {
    // The position never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (s_.size() - i_ < 4) return false;
    std::string_view p = s_.substr(i_, 4);
    bool neg = false;
    // A sign takes one of the four characters, leaving three digits: "-012" is read as year -12.
    if (p[0] == '-' || p[0] == '+') {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    std::int64_t y = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      y = y * 10 + (c - '0');
    }
    c_.year = neg ? -y : y;
    i_ += 4;
    return true;
  }
  bool Month() { return Two(c_.month) && c_.month >= 1 && c_.month <= 12; }
  // Checks only 1 to 31, since in day-first layouts the month is not known yet. Result checks the
  // real length of the month.
  bool Day() { return Two(c_.day) && c_.day >= 1 && c_.day <= 31; }
  bool Hour() {
    // One or two digits.
    if (!Digit(0)) return false;
    int h = s_[i_] - '0';
    ++i_;
    // The second digit is optional, so "9:05:00" and "09:05:00" give the same hour. For "24" both
    // digits are read and the range check then fails.
    if (Digit(0)) {
      h = h * 10 + (s_[i_] - '0');
      ++i_;
    }
    c_.hour = h;
    return h < 24;
  }
  bool Minute() { return Two(c_.minute) && c_.minute < 60; }
  bool Second() {
    if (!(Two(c_.second) && c_.second < 60)) return false;
    // A fraction of a second is accepted and dropped.
    if (i_ + 1 < s_.size() && (s_[i_] == '.' || s_[i_] == ',') && Digit(1)) {
      i_ += 2;
      while (Digit(0)) ++i_;
    }
    return true;
  }
  bool Lit(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Zone() {
    if (i_ < s_.size() && s_[i_] == 'Z') {
      ++i_;
      offset_ = 0;
      return true;
    }
    // Needs the six characters of a form like "-03:00". Checking the length first keeps the look
    // at the colon inside the text.
    if (s_.size() - i_ < 6 || s_[i_ + 3] != ':') return false;
    const char sign = s_[i_];
    ++i_;
    int hh = 0, mm = 0;
    if (!Two(hh)) return false;
    ++i_;  // the colon
    if (!Two(mm)) return false;
    if (sign != '+' && sign != '-') return false;
    // Seconds east of UTC: "-03:00" gives (3 * 60 + 0) * 60 * -1 = -10800. Result subtracts this,
    // so 12:00 at -03:00 becomes 15:00 UTC.
    offset_ = (hh * 60 + mm) * 60 * (sign == '-' ? -1 : 1);
    return true;
  }
  // The instant, when the whole text was read and the date exists.
  std::optional<std::int64_t> Result() const {
    // Leftover text is a mismatch. This is why "2024-01-15 10:00:00" fails the plain date layout
    // and goes on to the one with a time.
    if (i_ != s_.size()) return std::nullopt;
    // Rejects dates such as 31/04/2024, which pass the separate day and month checks.
    if (c_.day > detail::DaysIn(c_.month, c_.year)) return std::nullopt;
    // Layouts without a zone leave offset_ at 0, so their date and time are taken as UTC.
    return detail::UtcDate(c_.year, c_.month, c_.day, c_.hour, c_.minute, c_.second) - offset_;
  }

 private:
  bool Digit(std::size_t k) const { return i_ + k < s_.size() && s_[i_ + k] >= '0' && s_[i_ + k] <= '9'; }
  bool Two(int& out) {
    if (!Digit(0) || !Digit(1)) return false;
    out = (s_[i_] - '0') * 10 + (s_[i_ + 1] - '0');
    i_ += 2;
    return true;
  }

  std::string_view s_;
  // Index of the next unread character; at most s_.size().
  std::size_t i_ = 0;
  Civil c_;
  int offset_ = 0;
};

std::optional<std::int64_t> ReadLayout(std::string_view text, int layout) {
  // A new reader for each attempt, so nothing read by a failed layout carries over. The && chains
  // below read strictly from left to right and stop at the first mismatch.
  DateReader r(text);
  bool ok = false;
  switch (layout) {
    case 0: ok = r.Year() && r.Lit('-') && r.Month() && r.Lit('-') && r.Day(); break;
    case 1: ok = r.Day() && r.Lit('/') && r.Month() && r.Lit('/') && r.Year(); break;
    case 2: ok = r.Year() && r.Month() && r.Day(); break;
    case 3:
      ok = r.Year() && r.Lit('-') && r.Month() && r.Lit('-') && r.Day() && r.Lit(' ') && r.Hour() && r.Lit(':') &&
           r.Minute() && r.Lit(':') && r.Second();
      break;
    case 4:
      ok = r.Day() && r.Lit('/') && r.Month() && r.Lit('/') && r.Year() && r.Lit(' ') && r.Hour() && r.Lit(':') &&
           r.Minute() && r.Lit(':') && r.Second();
      break;
    case 5:
      ok = r.Year() && r.Lit('-') && r.Month() && r.Lit('-') && r.Day() && r.Lit('T') && r.Hour() && r.Lit(':') &&
           r.Minute() && r.Lit(':') && r.Second() && r.Zone();
      break;
    default: break;
  }
  if (!ok) return std::nullopt;
  return r.Result();
}

}  // namespace

std::int64_t ParseDate(std::string_view text) {
  const std::string_view s = detail::TrimSpace(text);
  if (s.empty()) return 0;
  // Each layout must match the whole text and their separators differ, so at most one can fit and
  // the order does not affect the result.
  for (int layout = 0; layout < 6; ++layout) {
    if (auto t = ReadLayout(s, layout)) return *t;
  }
  // Failure shares its value with 1970-01-01 00:00:00 UTC, so a caller cannot tell the two apart.
  return 0;
}

std::string FormatDate(std::int64_t ts, std::string_view format) {
  const Civil c = detail::LocalFields(ts);
  // The format is compared as a whole, ignoring case; it is not read as a pattern. "dd/mm/yyyy"
  // works, while an unlisted format falls through to the year-month-day form with dashes.
  const std::string code = detail::ToUpper(format);
  std::string out;
  // The same builder serves two formats: for 5 January 2024 an empty separator gives "20240105"
  // and a dash gives "2024-01-05".
  auto ymd = [&](const char* sep) {
    AppendPadded(out, c.year, 4);
    out += fmt::format("{}{:02}{}{:02}", sep, c.month, sep, c.day);
  };
  auto dmy = [&] {
    out += fmt::format("{:02}/{:02}/", c.day, c.month);
    AppendPadded(out, c.year, 4);
  };
  auto hms = [&] { out += fmt::format(" {:02}:{:02}:{:02}", c.hour, c.minute, c.second); };
  if (code == "YYYYMMDD") {
    ymd("");
  } else if (code == "DD/MM/YYYY") {
    dmy();
  } else if (code == "DD/MM/YYYY HH:MM:SS") {
    dmy();
    hms();
  } else if (code == "YYYY-MM-DD HH:MM:SS") {
    ymd("-");
    hms();
  } else {
    ymd("-");
  }
  return out;
}

std::int64_t DateAddDays(std::int64_t ts, std::int64_t days) {
  const Civil c = detail::LocalFields(ts);
  // Added as unsigned numbers because signed overflow would be undefined. The sum may lie outside
  // the month: 30 January plus 5 days is passed on as day 35. Working on calendar fields, and not
  // on multiples of 86400 seconds, passes the local time of day on unchanged.
  const auto day = static_cast<std::int64_t>(static_cast<std::uint64_t>(c.day) + static_cast<std::uint64_t>(days));
  return detail::LocalDate(c.year, c.month, day, c.hour, c.minute, c.second);
}

std::int64_t DateAddMonths(std::int64_t ts, std::int64_t months) {
  const Civil c = detail::LocalFields(ts);
  // As with days, the sum wraps instead of overflowing and may exceed 12: November plus 3 is
  // passed on as month 14. The day is not adjusted here, so 31 January plus one month goes to
  // LocalDate as day 31 of month 2.
  const auto month = static_cast<std::int64_t>(static_cast<std::uint64_t>(c.month) + static_cast<std::uint64_t>(months));
  return detail::LocalDate(c.year, month, c.day, c.hour, c.minute, c.second);
}

std::int64_t DateDiff(std::int64_t a, std::int64_t b) {
  // The wider type holds any difference of two 64-bit times. Division drops the fraction toward
  // zero: 86399 seconds give 0 days and -90000 give -1. The result is positive when a is the later
  // time.
  return static_cast<std::int64_t>((static_cast<__int128>(a) - b) / 86400);
}

std::int64_t Year(std::int64_t ts) { return detail::LocalFields(ts).year; }
std::int64_t Month(std::int64_t ts) { return detail::LocalFields(ts).month; }
std::int64_t Day(std::int64_t ts) { return detail::LocalFields(ts).day; }

// ---- Conversions

double ToFloat(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    // An integer for which IsLibraryInt() is false counts as 0, here and in ToInt, and as false in
    // ToBool.
    case Kind::kInt: return v.IsLibraryInt() ? static_cast<double>(v.AsInt()) : 0;
    case Kind::kFloat: return v.AsFloat();
    case Kind::kText: {
      std::string s(detail::TrimSpace(v.AsText()));
      // Accepts a decimal comma: "12,5" is read as 12.5. Grouping marks are not removed, so
      // "1.234,56" reaches the parser as "1.234.56".
      std::replace(s.begin(), s.end(), ',', '.');
      return detail::ParseFloat(s).value_or(0);
    }
    default: return 0;
  }
}

std::int64_t ToInt(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    case Kind::kInt: return v.IsLibraryInt() ? v.AsInt() : 0;
    case Kind::kFloat: return detail::FloatToInt(v.AsFloat());
    case Kind::kText: {
      const std::string_view s = detail::TrimSpace(v.AsText());
      // Whole numbers are tried first because a double cannot hold every integer above 2^53
      // exactly. Text such as "12.7" takes the second path. Unlike in ToFloat, commas are not
      // replaced.
      if (auto i = detail::ParseInt(s)) return *i;
      if (auto d = detail::ParseFloat(s)) return detail::FloatToInt(*d);
      return 0;
    }
    default: return 0;
  }
}

std::string ToStr(const Value& v) {
  // This text is also what Count, GroupBy, Unique, UniqueSimple, Find, IndexOf and the equality
  // operators of Filter compare. Values of different kinds with the same text are therefore equal,
  // and an absent value equals empty text.
  switch (v.kind()) {
    case Kind::kAbsent: return "";
    case Kind::kText:
    case Kind::kBytes: return v.AsText();
    default: return DefaultText(v);
  }
}

bool ToBool(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return v.AsBool();
    case Kind::kInt: return v.IsLibraryInt() && v.AsInt() != 0;
    case Kind::kFloat: return v.AsFloat() != 0;  // NaN counts as not zero
    case Kind::kText: {
      // Case and surrounding space are ignored, so " sim " is true. Text outside this list is
      // false, including numbers other than "1".
      const std::string s = detail::ToUpper(detail::TrimSpace(v.AsText()));
      return s == "TRUE" || s == "1" || s == "X" || s == "S" || s == "Y" || s == "SIM" || s == "YES";
    }
    default: return false;
  }
}

std::string ToJSON(const Value& v) {
  auto j = ToJson(v);
  // A value that cannot be converted or written yields the text of an empty object, so the result
  // remains parseable JSON.
  if (!j.ok()) return "{}";
  auto text = json::Write(*j);
  return text.ok() ? std::move(*text) : "{}";
}

Value FromJSON(std::string_view text) {
  const std::string_view s = detail::TrimSpace(text);
  // Empty and malformed text both give an absent value; the parse error is not passed on.
  if (s.empty()) return Value();
  auto parsed = json::Parse(s);
  if (!parsed.ok()) return Value();
  return FromJsonArgs(*parsed);
}

// ---- Text

std::string Trim(std::string_view s) { return std::string(detail::TrimSpace(s)); }

namespace {
// Testing single bytes is enough in UTF-8, because these four never occur inside a longer
// character.
bool IsCutSet(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::string TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsCutSet(s[i])) ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && IsCutSet(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

std::string Upper(std::string_view s) { return detail::ToUpper(s); }
std::string Lower(std::string_view s) { return detail::ToLower(s); }
// This and the next two compare bytes and respect case. An empty part, prefix or suffix gives true
// for every text.
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Reading and clearing in one step means a refusal is reported once and does not leak into the
// next call on this thread.
bool TakeOutputRefused() { return std::exchange(t_output_refused, false); }

std::string Replace(std::string_view s, std::string_view old_text, std::string_view new_text) {
  std::string out;
  if (old_text.empty()) {
    // Before the first character and after every one.
    const auto chars = static_cast<std::uint64_t>(detail::RuneCount(s));
    // One insertion before the text and one after each character: "ab" with "-" becomes "-a-b-",
    // which is 2 + (2 + 1) * 1 = 5 bytes.
    if (!OutputFits(s.size() + (chars + 1) * new_text.size())) return "";
    out.reserve(s.size() + (chars + 1) * new_text.size());
    out += new_text;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = detail::SequenceLength(s, i);
      out += s.substr(i, n);
      out += new_text;
      i += n;
    }
    return out;
  }
  // Only a longer replacement can make the result grow, so only then are the matches counted
  // first. Replacing "a" by "bbb" in "aXa" needs 3 + 2 * 2 = 7 bytes.
  if (new_text.size() > old_text.size()) {
    std::uint64_t n = 0;
    for (std::size_t at = s.find(old_text); at != std::string_view::npos; at = s.find(old_text, at + old_text.size())) ++n;
    if (!OutputFits(s.size() + n * (new_text.size() - old_text.size()))) return "";
  }
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t at = s.find(old_text, i);
    if (at == std::string_view::npos) break;
    out += s.substr(i, at - i);
    out += new_text;
    // Continuing behind the match keeps matches from overlapping and never rescans inserted text:
    // replacing "aa" by "b" in "aaa" gives "ba".
    i = at + old_text.size();
  }
  out += s.substr(i);
  return out;
}

Value Split(std::string_view s, std::string_view sep) {
  ValueList parts;
  // Empty text has no parts at all, whatever the separator; the general path below would return
  // one empty part.
  if (s.empty()) return Value::List(std::move(parts), ListOf::kTexts);
  if (sep.empty()) {
    // With an empty separator each character becomes one part, so the character count is checked
    // against the item limit before the list is built.
    if (!OutputFits(s.size(), static_cast<std::uint64_t>(detail::RuneCount(s))))
      return Value::List({}, ListOf::kTexts);
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = detail::SequenceLength(s, i);
      parts.push_back(Value::Text(std::string(s.substr(i, n))));
      i += n;
    }
    return Value::List(std::move(parts), ListOf::kTexts);
  }
  // There is one part more than there are separators. Counting first applies the item limit before
  // anything is allocated and gives the exact size to reserve.
  std::uint64_t count = 1;
  for (std::size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, at + sep.size())) ++count;
  if (!OutputFits(s.size(), count)) return Value::List({}, ListOf::kTexts);
  parts.reserve(count);
  std::size_t i = 0;
  for (;;) {
    const std::size_t at = s.find(sep, i);
    if (at == std::string_view::npos) break;
    parts.push_back(Value::Text(std::string(s.substr(i, at - i))));
    i = at + sep.size();
  }
  // The rest after the last separator is a part even when empty: "a," gives "a" and "", and "a,,b"
  // gives three parts.
  parts.push_back(Value::Text(std::string(s.substr(i))));
  return Value::List(std::move(parts), ListOf::kTexts);
}

namespace {

// Joins the texts with `sep` between them, unless the result would be too large.
std::string JoinTexts(const std::vector<std::string_view>& parts, std::string_view sep) {
  // The empty case is separate because size() - 1 would wrap to a huge number. Three parts of two
  // bytes with a one-byte separator need 2 * 1 + 6 = 8 bytes.
  std::uint64_t total = parts.empty() ? 0 : (parts.size() - 1) * static_cast<std::uint64_t>(sep.size());
  for (std::string_view p : parts) total += p.size();
  if (!OutputFits(total)) return "";
  std::string out;
  out.reserve(total);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

}  // namespace

std::string Join(const Value& texts, std::string_view sep) {
  // Accepts text lists only; JoinAny takes lists of other values and converts each element with
  // ToStr.
  if (!texts.IsTextList()) return "";
  std::vector<std::string_view> parts;
  parts.reserve(texts.Items().size());
  for (const Value& t : texts.Items()) parts.emplace_back(t.AsText());
  return JoinTexts(parts, sep);
}

std::string JoinAny(const Value& list, std::string_view sep) {
  if (list.kind() != Kind::kList) return "";
  // Owns the converted strings while JoinTexts works on views of them, so it must live until that
  // call returns.
  std::vector<std::string> texts;
  texts.reserve(list.Items().size());
  for (const Value& e : list.Items()) texts.push_back(ToStr(e));
  return JoinTexts(std::vector<std::string_view>(texts.begin(), texts.end()), sep);
}

std::string Substring(std::string_view s, std::int64_t start, std::int64_t end) {
  // Positions count characters, not bytes, and end is exclusive: "ação" from 1 to 3 gives "çã".
  const std::u32string runes = detail::Runes(s);
  const auto count = static_cast<std::int64_t>(runes.size());
  if (start < 0) start = 0;
  if (start >= count) return "";
  // A negative or too large end means the end of the text, whereas a negative start was moved to 0
  // above.
  if (end < 0 || end > count) end = count;
  if (start >= end) return "";
  return detail::Utf8(runes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

namespace {

std::string PadChar(std::string_view pad) {
  // PadCount divides by the length of this result, so an empty pad becomes a space. Of a longer
  // pad only the first character is used.
  if (pad.empty()) return " ";
  return detail::Utf8(detail::Runes(pad.substr(0, detail::SequenceLength(pad, 0))));
}

// Pad characters needed to bring `len` bytes to `width`.
std::size_t PadCount(std::size_t len, std::int64_t width, std::size_t pad_len) {
  // Testing for zero and negative widths first matters, because the cast would turn a negative
  // width into a huge one.
  if (width <= 0 || static_cast<std::uint64_t>(width) <= len) return 0;
  const std::uint64_t missing = static_cast<std::uint64_t>(width) - len;
  // Rounds up, since a pad character may take several bytes. The width is in bytes: 5 bytes to
  // width 10 with a two-byte pad gives (5 + 2 - 1) / 2 = 3 characters, 11 bytes in all.
  return static_cast<std::size_t>((missing + pad_len - 1) / pad_len);
}

}  // namespace

std::string PadLeft(std::string_view s, std::int64_t width, std::string_view pad) {
  const std::string p = PadChar(pad);
  const std::size_t n = PadCount(s.size(), width, p.size());
  // Text that already fills the width is returned whole; padding never shortens it.
  if (n == 0) return std::string(s);
  // The count is tested alone first, so the multiplication runs only on counts within the limit
  // and cannot overflow. In the first branch OutputFits is sure to fail and is called to mark the
  // refusal.
  if (n > kMaxOutputBytes ? !OutputFits(n) : !OutputFits(static_cast<std::uint64_t>(n) * p.size() + s.size())) return "";
  std::string out;
  out.reserve(n * p.size() + s.size());
  for (std::size_t i = 0; i < n; ++i) out += p;
  out += s;
  return out;
}

std::string PadRight(std::string_view s, std::int64_t width, std::string_view pad) {
  const std::string p = PadChar(pad);
  const std::size_t n = PadCount(s.size(), width, p.size());
  if (n == 0) return std::string(s);
  // Same order of checks as in PadLeft, before the string is copied or grown.
  if (n > kMaxOutputBytes ? !OutputFits(n) : !OutputFits(static_cast<std::uint64_t>(n) * p.size() + s.size())) return "";
  std::string out(s);
  out.reserve(n * p.size() + s.size());
  for (std::size_t i = 0; i < n; ++i) out += p;
  return out;
}

// Counts characters, while Len counts the bytes of a text: "ação" has length 4 here and 6 there.
std::int64_t Length(std::string_view s) { return detail::RuneCount(s); }

bool Match(std::string_view s, std::string_view pattern) {
  RE2::Options opts;
  // Patterns come from scripts, so a malformed one just gives false and does not fill the log.
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return false;
  // Finds the pattern anywhere in the text: "b+" matches "abbc". A script that wants a full match
  // must anchor with ^ and $.
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

// ---- Lists and rows

std::int64_t Len(const Value& v) {
  switch (v.kind()) {
    case Kind::kList: return static_cast<std::int64_t>(v.Items().size());
    case Kind::kText: return static_cast<std::int64_t>(v.AsText().size());
    default: return 0;
  }
}

Value First(const Value& list) {
  const ValueList& items = ListOfAny(list);
  // An empty list gives an absent value. FirstMap, Last and LastMap do the same.
  return items.empty() ? Value() : items.front();
}

Value FirstMap(const Value& rows) {
  const ValueList& items = RowsOf(rows);
  return items.empty() ? Value() : items.front();
}

Value Last(const Value& list) {
  const ValueList& items = ListOfAny(list);
  return items.empty() ? Value() : items.back();
}

Value LastMap(const Value& rows) {
  const ValueList& items = RowsOf(rows);
  return items.empty() ? Value() : items.back();
}

double Sum(const Value& rows, std::string_view key) {
  double total = 0;
  for (const Value& r : RowsOf(rows)) {
    // Absent entries in a row list are skipped, and a row without the key adds nothing.
    if (r.kind() != Kind::kRow) continue;
    if (const Value* v = r.AsRow().Find(key)) total += ToFloat(*v);
  }
  return total;
}

double SumSimple(const Value& list) {
  double total = 0;
  for (const Value& e : ListOfAny(list)) total += ToFloat(e);
  return total;
}

double Avg(const Value& rows, std::string_view key) {
  const ValueList& items = RowsOf(rows);
  if (items.empty()) return 0;
  // Divides by the number of entries, including those without the key: 10, 20 and a missing value
  // average to 30 / 3 = 10. The check above prevents 0 / 0, which would be NaN.
  return Sum(rows, key) / static_cast<double>(items.size());
}

double AvgSimple(const Value& list) {
  const ValueList& items = ListOfAny(list);
  if (items.empty()) return 0;
  return SumSimple(list) / static_cast<double>(items.size());
}

double MinVal(const Value& rows, std::string_view key) {
  const ValueList& items = RowsOf(rows);
  if (items.empty()) return 0;
  // A missing key is read as 0 and takes part in the comparison, so rows with 5, 3 and no value
  // have the minimum 0.
  double m = ToFloat(KeyValue(items[0], key));
  for (std::size_t i = 1; i < items.size(); ++i) {
    const double v = ToFloat(KeyValue(items[i], key));
    if (v < m) m = v;
  }
  return m;
}

double MaxVal(const Value& rows, std::string_view key) {
  const ValueList& items = RowsOf(rows);
  if (items.empty()) return 0;
  // Starts from the first entry and not from 0, so -5 and -3 give -3. Comparisons with NaN are
  // false: a NaN in the first entry stays, and later ones are passed over.
  double m = ToFloat(KeyValue(items[0], key));
  for (std::size_t i = 1; i < items.size(); ++i) {
    const double v = ToFloat(KeyValue(items[i], key));
    if (v > m) m = v;
  }
  return m;
}

std::int64_t Count(const Value& rows, std::string_view key, const Value& value) {
  // Converted once, before the loop. If it is empty text, entries without the key are counted too.
  const std::string want = ToStr(value);
  std::int64_t n = 0;
  for (const Value& r : RowsOf(rows))
    if (ToStr(KeyValue(r, key)) == want) ++n;
  return n;
}

Value GroupBy(const Value& rows, std::string_view key) {
  // Groups stand in order of first appearance and where holds their indexes. Indexes stay valid
  // when the vector grows, which pointers to its elements would not.
  std::vector<std::pair<std::string, ValueList>> groups;
  std::unordered_map<std::string, std::size_t> where;
  for (const Value& r : RowsOf(rows)) {
    std::string k = ToStr(KeyValue(r, key));
    // The size is the index a new group will get. For keys A, B, A the third row finds index 0 and
    // joins the first group. The map copies k, so the line below may still move it.
    auto [it, fresh] = where.try_emplace(k, groups.size());
    if (fresh) groups.emplace_back(std::move(k), ValueList());
    groups[it->second].second.push_back(r);
  }
  Row out;
  out.reserve(groups.size());
  for (auto& [k, list] : groups) out.Set(std::move(k), Value::List(std::move(list), ListOf::kRows));
  return Value::FromRow(std::move(out));
}

Value SortBy(const Value& rows, std::string_view key, std::string_view order) {
  const ValueList& items = RowsOf(rows);
  // Sorting pairs of key and position converts each key once and leaves the rows in place until
  // the final copy. Keys are numbers, so text that is not numeric sorts as 0.
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(ToFloat(KeyValue(items[i], key)), i);
  // Anything other than "desc", in whatever case, sorts ascending.
  const bool desc = detail::ToLower(order) == "desc";
  // NaN keys go first, so the order stays total.
  auto less = [](double a, double b) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a < b;
  };
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    // Swapping the arguments reverses the whole order, so NaN keys end up last when descending.
    // Rows with equal keys have no guaranteed order, because std::sort is not stable.
    return desc ? less(b.first, a.first) : less(a.first, b.first);
  });
  ValueList out;
  out.reserve(items.size());
  for (const auto& k : keys) out.push_back(items[k.second]);
  return Value::List(std::move(out), ListOf::kRows);
}

Value Filter(const Value& rows, std::string_view key, std::string_view op, const Value& value) {
  enum class Op { kLt, kGt, kLe, kGe, kEq, kNe, kContains, kNone };
  // An operator not in the list stays kNone, and the filter then keeps no rows.
  Op o = Op::kNone;
  if (op == "<") o = Op::kLt;
  else if (op == ">") o = Op::kGt;
  else if (op == "<=") o = Op::kLe;
  else if (op == ">=") o = Op::kGe;
  else if (op == "=" || op == "==") o = Op::kEq;
  else if (op == "!=" || op == "<>") o = Op::kNe;
  else if (op == "contains") o = Op::kContains;
  ValueList kept;
  if (o != Op::kNone) {
    // The four ordering operators compare numbers, the others compare text. "1.0" and "1"
    // therefore pass "<=" but are not "=".
    const double right_f = ToFloat(value);
    const std::string right_s = ToStr(value);
    for (const Value& r : RowsOf(rows)) {
      // A missing key reads as 0 or as empty text, so "<" 5 keeps rows that lack the key.
      const Value& left = KeyValue(r, key);
      bool keep = false;
      switch (o) {
        case Op::kLt: keep = ToFloat(left) < right_f; break;
        case Op::kGt: keep = ToFloat(left) > right_f; break;
        case Op::kLe: keep = ToFloat(left) <= right_f; break;
        case Op::kGe: keep = ToFloat(left) >= right_f; break;
        case Op::kEq: keep = ToStr(left) == right_s; break;
        case Op::kNe: keep = ToStr(left) != right_s; break;
        case Op::kContains: keep = ToStr(left).find(right_s) != std::string::npos; break;
        case Op::kNone: break;
      }
      if (keep) kept.push_back(r);
    }
  }
  // No match gives an absent list, which is distinct from an empty one; Unique and UniqueSimple do
  // the same, while SortBy and Pluck return an ordinary empty list.
  if (kept.empty()) return Value::AbsentList(ListOf::kRows);
  return Value::List(std::move(kept), ListOf::kRows);
}

Value Unique(const Value& rows, std::string_view key) {
  // The insert succeeds only the first time a text appears, so the first row with each value is
  // kept and the order of the input is preserved.
  std::unordered_set<std::string> seen;
  ValueList kept;
  for (const Value& r : RowsOf(rows))
    if (seen.insert(ToStr(KeyValue(r, key))).second) kept.push_back(r);
  if (kept.empty()) return Value::AbsentList(ListOf::kRows);
  return Value::List(std::move(kept), ListOf::kRows);
}

Value UniqueSimple(const Value& list) {
  std::unordered_set<std::string> seen;
  ValueList kept;
  for (const Value& e : ListOfAny(list))
    if (seen.insert(ToStr(e)).second) kept.push_back(e);
  if (kept.empty()) return Value::AbsentList(ListOf::kAny);
  return Value::List(std::move(kept));
}

Value Pluck(const Value& rows, std::string_view key) {
  ValueList out;
  out.reserve(RowsOf(rows).size());
  // Missing keys are kept as absent values, so element i of the result belongs to row i.
  for (const Value& r : RowsOf(rows)) out.push_back(KeyValue(r, key));
  return Value::List(std::move(out));
}

Value Find(const Value& rows, std::string_view key, const Value& value) {
  const std::string want = ToStr(value);
  for (const Value& r : RowsOf(rows))
    if (ToStr(KeyValue(r, key)) == want) return r;
  return Value();
}

std::int64_t IndexOf(const Value& rows, std::string_view key, const Value& value) {
  const std::string want = ToStr(value);
  const ValueList& items = RowsOf(rows);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (ToStr(KeyValue(items[i], key)) == want) return static_cast<std::int64_t>(i);
  // Positions start at 0, so -1 cannot be confused with a match. Absent entries count as
  // positions.
  return -1;
}

// ---- Arithmetic

double Abs(double x) { return std::fabs(x); }

double Round(double x, std::int64_t decimals) {
  const double p = detail::Pow10(decimals);
  // Shifts, rounds and shifts back: 3.14159 with 2 decimals goes through 314.159 and 314 to 3.14.
  // std::round takes halves away from zero.
  return std::round(x * p) / p;
}

// Rounding comes before the conversion so negative numbers go the right way: -1.5 has floor -2 and
// ceiling -1.
std::int64_t Floor(double x) { return detail::FloatToInt(std::floor(x)); }
std::int64_t Ceil(double x) { return detail::FloatToInt(std::ceil(x)); }
// With NaN the comparison is false and b is returned, here and in Max, so the result then depends
// on the argument order.
double Min(double a, double b) { return a < b ? a : b; }
double Max(double a, double b) { return a > b ? a : b; }

}  // namespace connector::scripting::lib

namespace connector::scripting {

namespace {

using P = Param;

// Typed access to the converted arguments of a table call.
std::string_view T(std::span<const Value> a, std::size_t i) { return a[i].AsText(); }
// These accessors check neither index nor kind. They rely on the caller having passed one
// converted argument for each parameter of the entry.
std::int64_t I(std::span<const Value> a, std::size_t i) { return a[i].AsInt(); }
double F(std::span<const Value> a, std::size_t i) { return a[i].AsFloat(); }

Value VInt(std::int64_t v) { return Value::Int(v); }
Value VFloat(double d) { return Value::Float(d); }
Value VText(std::string s) { return Value::Text(std::move(s)); }
Value VBool(bool b) { return Value::Bool(b); }

constexpr P kNone[] = {P::kAny};  // unused storage for functions without parameters
constexpr P kT[] = {P::kText};
constexpr P kTT[] = {P::kText, P::kText};
constexpr P kTTT[] = {P::kText, P::kText, P::kText};
constexpr P kTII[] = {P::kText, P::kInt, P::kInt};
constexpr P kTIT[] = {P::kText, P::kInt, P::kText};
constexpr P kI[] = {P::kInt};
constexpr P kII[] = {P::kInt, P::kInt};
constexpr P kIT[] = {P::kInt, P::kText};
constexpr P kA[] = {P::kAny};
constexpr P kF[] = {P::kFloat};
constexpr P kFF[] = {P::kFloat, P::kFloat};
constexpr P kFI[] = {P::kFloat, P::kInt};
constexpr P kL[] = {P::kList};
constexpr P kR[] = {P::kRows};
constexpr P kRT[] = {P::kRows, P::kText};
constexpr P kRTT[] = {P::kRows, P::kText, P::kText};
constexpr P kRTA[] = {P::kRows, P::kText, P::kAny};
constexpr P kRTTA[] = {P::kRows, P::kText, P::kText, P::kAny};
constexpr P kST[] = {P::kTexts, P::kText};
constexpr P kLT[] = {P::kList, P::kText};

// Each entry joins a script-visible name, its parameter kinds and an adapter. The indexes and
// accessors in an adapter must agree with the array beside it: a[3] in Filter is valid because
// kRTTA has four kinds.
const LibraryFunction kLibrary[] = {
    {"Now", std::span<const P>(kNone, 0), [](std::span<const Value>) { return VInt(lib::Now()); }},
    {"NowMS", std::span<const P>(kNone, 0), [](std::span<const Value>) { return VInt(lib::NowMS()); }},
    {"NowISO", std::span<const P>(kNone, 0), [](std::span<const Value>) { return VText(lib::NowISO()); }},
    {"ParseDate", kT, [](std::span<const Value> a) { return VInt(lib::ParseDate(T(a, 0))); }},
    {"FormatDate", kIT, [](std::span<const Value> a) { return VText(lib::FormatDate(I(a, 0), T(a, 1))); }},
    {"DateAddDays", kII, [](std::span<const Value> a) { return VInt(lib::DateAddDays(I(a, 0), I(a, 1))); }},
    {"DateAddMonths", kII, [](std::span<const Value> a) { return VInt(lib::DateAddMonths(I(a, 0), I(a, 1))); }},
    {"DateDiff", kII, [](std::span<const Value> a) { return VInt(lib::DateDiff(I(a, 0), I(a, 1))); }},
    {"Year", kI, [](std::span<const Value> a) { return VInt(lib::Year(I(a, 0))); }},
    {"Month", kI, [](std::span<const Value> a) { return VInt(lib::Month(I(a, 0))); }},
    {"Day", kI, [](std::span<const Value> a) { return VInt(lib::Day(I(a, 0))); }},
    {"ToFloat", kA, [](std::span<const Value> a) { return VFloat(lib::ToFloat(a[0])); }},
    {"ToInt", kA, [](std::span<const Value> a) { return VInt(lib::ToInt(a[0])); }},
    {"ToStr", kA, [](std::span<const Value> a) { return VText(lib::ToStr(a[0])); }},
    {"ToBool", kA, [](std::span<const Value> a) { return VBool(lib::ToBool(a[0])); }},
    {"ToJSON", kA, [](std::span<const Value> a) { return VText(lib::ToJSON(a[0])); }},
    {"FromJSON", kT, [](std::span<const Value> a) { return lib::FromJSON(T(a, 0)); }},
    {"Trim", kT, [](std::span<const Value> a) { return VText(lib::Trim(T(a, 0))); }},
    {"TrimLeft", kT, [](std::span<const Value> a) { return VText(lib::TrimLeft(T(a, 0))); }},
    {"TrimRight", kT, [](std::span<const Value> a) { return VText(lib::TrimRight(T(a, 0))); }},
    {"Upper", kT, [](std::span<const Value> a) { return VText(lib::Upper(T(a, 0))); }},
    {"Lower", kT, [](std::span<const Value> a) { return VText(lib::Lower(T(a, 0))); }},
    {"Contains", kTT, [](std::span<const Value> a) { return VBool(lib::Contains(T(a, 0), T(a, 1))); }},
    {"StartsWith", kTT, [](std::span<const Value> a) { return VBool(lib::StartsWith(T(a, 0), T(a, 1))); }},
    {"EndsWith", kTT, [](std::span<const Value> a) { return VBool(lib::EndsWith(T(a, 0), T(a, 1))); }},
    {"Replace", kTTT, [](std::span<const Value> a) { return VText(lib::Replace(T(a, 0), T(a, 1), T(a, 2))); }},
    {"Split", kTT, [](std::span<const Value> a) { return lib::Split(T(a, 0), T(a, 1)); }},
    {"Join", kST, [](std::span<const Value> a) { return VText(lib::Join(a[0], T(a, 1))); }},
    {"JoinAny", kLT, [](std::span<const Value> a) { return VText(lib::JoinAny(a[0], T(a, 1))); }},
    {"Substring", kTII, [](std::span<const Value> a) { return VText(lib::Substring(T(a, 0), I(a, 1), I(a, 2))); }},
    {"PadLeft", kTIT, [](std::span<const Value> a) { return VText(lib::PadLeft(T(a, 0), I(a, 1), T(a, 2))); }},
    {"PadRight", kTIT, [](std::span<const Value> a) { return VText(lib::PadRight(T(a, 0), I(a, 1), T(a, 2))); }},
    {"Length", kT, [](std::span<const Value> a) { return VInt(lib::Length(T(a, 0))); }},
    {"Match", kTT, [](std::span<const Value> a) { return VBool(lib::Match(T(a, 0), T(a, 1))); }},
    {"Len", kA, [](std::span<const Value> a) { return VInt(lib::Len(a[0])); }},
    {"First", kL, [](std::span<const Value> a) { return lib::First(a[0]); }},
    {"FirstMap", kR, [](std::span<const Value> a) { return lib::FirstMap(a[0]); }},
    {"Last", kL, [](std::span<const Value> a) { return lib::Last(a[0]); }},
    {"LastMap", kR, [](std::span<const Value> a) { return lib::LastMap(a[0]); }},
    {"Sum", kRT, [](std::span<const Value> a) { return VFloat(lib::Sum(a[0], T(a, 1))); }},
    {"SumSimple", kL, [](std::span<const Value> a) { return VFloat(lib::SumSimple(a[0])); }},
    {"Avg", kRT, [](std::span<const Value> a) { return VFloat(lib::Avg(a[0], T(a, 1))); }},
    {"AvgSimple", kL, [](std::span<const Value> a) { return VFloat(lib::AvgSimple(a[0])); }},
    {"MinVal", kRT, [](std::span<const Value> a) { return VFloat(lib::MinVal(a[0], T(a, 1))); }},
    {"MaxVal", kRT, [](std::span<const Value> a) { return VFloat(lib::MaxVal(a[0], T(a, 1))); }},
    {"Count", kRTA, [](std::span<const Value> a) { return VInt(lib::Count(a[0], T(a, 1), a[2])); }},
    {"GroupBy", kRT, [](std::span<const Value> a) { return lib::GroupBy(a[0], T(a, 1)); }},
    {"SortBy", kRTT, [](std::span<const Value> a) { return lib::SortBy(a[0], T(a, 1), T(a, 2)); }},
    {"Filter", kRTTA, [](std::span<const Value> a) { return lib::Filter(a[0], T(a, 1), T(a, 2), a[3]); }},
    {"Unique", kRT, [](std::span<const Value> a) { return lib::Unique(a[0], T(a, 1)); }},
    {"UniqueSimple", kL, [](std::span<const Value> a) { return lib::UniqueSimple(a[0]); }},
    {"Pluck", kRT, [](std::span<const Value> a) { return lib::Pluck(a[0], T(a, 1)); }},
    {"Find", kRTA, [](std::span<const Value> a) { return lib::Find(a[0], T(a, 1), a[2]); }},
    {"IndexOf", kRTA, [](std::span<const Value> a) { return VInt(lib::IndexOf(a[0], T(a, 1), a[2])); }},
    {"Abs", kF, [](std::span<const Value> a) { return VFloat(lib::Abs(F(a, 0))); }},
    {"Round", kFI, [](std::span<const Value> a) { return VFloat(lib::Round(F(a, 0), I(a, 1))); }},
    {"Floor", kF, [](std::span<const Value> a) { return VInt(lib::Floor(F(a, 0))); }},
    {"Ceil", kF, [](std::span<const Value> a) { return VInt(lib::Ceil(F(a, 0))); }},
    {"Min", kFF, [](std::span<const Value> a) { return VFloat(lib::Min(F(a, 0), F(a, 1))); }},
    {"Max", kFF, [](std::span<const Value> a) { return VFloat(lib::Max(F(a, 0), F(a, 1))); }},
};

}  // namespace

std::span<const LibraryFunction> LibraryFunctions() { return kLibrary; }

// A linear search with exact, case-sensitive names. The pointer refers to the static table, so it
// stays valid and must not be freed.
const LibraryFunction* FindLibraryFunction(std::string_view name) {
  for (const LibraryFunction& f : kLibrary)
    if (f.name == name) return &f;
  return nullptr;
}

Value ConvertArgument(const Value& v, Param p) {
  // No conversion reports an error; a value that does not fit becomes the neutral value of the
  // wanted kind, such as 0 or an empty list.
  switch (p) {
    case Param::kText: return v.kind() == Kind::kText ? v : Value::Text(lib::ToStr(v));
    case Param::kInt: return Value::Int(lib::ToInt(v));
    case Param::kFloat: return Value::Float(lib::ToFloat(v));
    case Param::kAny: return v;
    case Param::kList:
      if (v.kind() == Kind::kList && v.ElementsAre() == ListOf::kAny) return v;
      // Marks a text or row list as a general one, so that functions reading through ListOfAny,
      // such as First, see its elements.
      if (v.kind() == Kind::kList) return Value::List(v.Items());
      return Value::List({});
    case Param::kTexts: {
      if (v.IsTextList()) return v;
      // All or nothing: a general list holding "a" and 1 becomes an empty text list, not a shorter
      // one. An empty list passes the test.
      if (v.kind() == Kind::kList &&
          std::all_of(v.Items().begin(), v.Items().end(), [](const Value& e) { return e.kind() == Kind::kText; }))
        return Value::List(v.Items(), ListOf::kTexts);
      return Value::List({}, ListOf::kTexts);
    }
    case Param::kRows: {
      // A real row list is passed on unchanged, including its absent entries.
      if (v.IsRowList()) return v;
      ValueList rows;
      if (v.kind() == Kind::kList) {
        // Other lists are reduced to their rows, so a position from IndexOf then refers to the
        // reduced list: in a list of 1 and one row, the row is at 0.
        for (const Value& e : v.Items())
          if (e.kind() == Kind::kRow) rows.push_back(e);
      }
      return Value::List(std::move(rows), ListOf::kRows);
    }
  }
  // Reached only for a Param value that none of the cases covers.
  return v;
}

}  // namespace connector::scripting
