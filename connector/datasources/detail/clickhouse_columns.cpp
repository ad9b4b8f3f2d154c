/*
 * Turns column data in ClickHouse's native block format into JSON values. MakeColumn parses a type
 * text into a TypeNode tree with TypeParser, and Factory walks the tree to build Column objects,
 * composite ones owning their children. Block::Read takes the name and type of each column from
 * the Reader, reuses or rebuilds its Column and calls ReadPrefix before ReadData. Emit and
 * AppendText then read one row from the buffers the last ReadData filled. Row, column and element
 * counts are checked against env.limits before data is read for them, and input that breaks the
 * format ends in ProtocolError.
 */
#include "connector/datasources/detail/clickhouse_columns.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include "connector/datasources/rows.hpp"
#include "connector/support/gofmt.hpp"

namespace connector::datasources::detail::ch {

namespace json = boost::json;

namespace {

// ---------------------------------------------------------------------------------------------
// Type texts: "Name", "Name(arg, ...)", where an argument is a type, a number, a quoted text with
// an optional "= number" (Enum entries) or "name Type" (named Tuple elements).

struct TypeNode {
  enum class Kind { kName, kNumber, kString };
  Kind kind = Kind::kName;
  std::string text;   // the name, the number's text or the quoted text
  std::string field;  // named Tuple element: its name
  // Set only on kString nodes that were followed by "= number"; a time zone argument leaves it
  // empty, which is how an Enum entry without a number is noticed.
  std::optional<std::int64_t> value;  // 'name' = value
  std::vector<TypeNode> args;
};

// Reports the whole type text, not just the failing part, so a nested error can be placed.
[[noreturn]] void badType(std::string_view type, const std::string& why) {
  ProtocolError(fmt::format("bad column type \"{}\": {}", type, why));
}

// A recursive-descent parser for one text. It keeps a view, so the text must outlive the parser,
// while the nodes it returns own their strings. pos_ is not reset, so a parser serves for one
// Parse call.
class TypeParser {
 public:
  TypeParser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  TypeNode Parse() {
    TypeNode n = Node(0);
    SkipSpace();
    // Node stops at the end of one type, so leftovers such as the bracket in "Int32)" have to be
    // rejected here.
    if (pos_ != s_.size()) Fail("unexpected text after the type");
    return n;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) { badType(s_, why); }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) ++pos_;
  }
  static bool identStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
  static bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

  // Expects pos_ on the opening quote and leaves it just after the closing one. Both escape styles
  // are read: 'it\'s' and 'it''s' give the same text, it's.
  std::string Quoted(char q) {
    std::string out;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case '0': out.push_back('\0'); break;
          // Other escaped characters stand for themselves, which covers the backslash and the
          // quotes.
          default: out.push_back(e);
        }
      } else if (c == q) {
        if (pos_ < s_.size() && s_[pos_] == q) {  // doubled quote
          out.push_back(q);
          ++pos_;
        } else {
          return out;
        }
      } else {
        out.push_back(c);
      }
    }
    Fail("unterminated quoted text");
  }

  // Collects characters without judging them, so "1.2.3" passes here. The callers convert with
  // from_chars and require that the whole text was used, which turns such input down.
  std::string Number() {
    std::size_t start = pos_;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.')) ++pos_;
    if (pos_ == start) Fail("number expected");
    return std::string(s_.substr(start, pos_ - start));
  }

  TypeNode Node(std::size_t depth) {
    // Bounds the recursion, and with it the stack, because the text comes from the other side. In
    // "Array(Array(Int8))" the Int8 is at depth 2; an element name in front of a type adds a level
    // too.
    if (depth > max_depth_) Fail("nested too deeply");
    SkipSpace();
    if (pos_ >= s_.size()) Fail("type expected");
    TypeNode n;
    const char c = s_[pos_];
    if (c == '\'') {
      n.kind = TypeNode::Kind::kString;
      n.text = Quoted('\'');
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '=') {
        ++pos_;
        SkipSpace();
        std::string num = Number();
        std::int64_t v = 0;
        // from_chars does not accept a leading "+", so it is stepped over; "-" is left in place.
        auto [p, ec] = std::from_chars(num.data() + (num[0] == '+' ? 1 : 0), num.data() + num.size(), v);
        if (ec != std::errc() || p != num.data() + num.size()) Fail("bad enum value");
        n.value = v;
      }
      return n;
    }
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
      n.kind = TypeNode::Kind::kNumber;
      n.text = Number();
      return n;
    }
    std::string name;
    bool quoted_name = false;
    if (c == '`' || c == '"') {
      name = Quoted(c);
      quoted_name = true;
    } else {
      if (!identStart(c)) Fail(fmt::format("unexpected character '{}'", c));
      std::size_t start = pos_;
      while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
      name = std::string(s_.substr(start, pos_ - start));
    }
    SkipSpace();
    // "name Type": an element of a named Tuple.
    if (quoted_name || (pos_ < s_.size() && (identStart(s_[pos_]) || s_[pos_] == '`'))) {
      // A name followed by another name was an element's name, not a type: "a Int32" yields the
      // node Int32 with field "a". A quoted name is always taken this way, since types are not
      // quoted here.
      TypeNode elem = Node(depth + 1);
      // In "a b Int32" the inner call has already set field "b", so a second name would overwrite
      // it.
      if (!elem.field.empty()) Fail("element name given twice");
      elem.field = std::move(name);
      return elem;
    }
    n.text = std::move(name);
    if (pos_ < s_.size() && s_[pos_] == '(') {
      ++pos_;
      SkipSpace();
      // "Name()" gives the same node as "Name", with no arguments.
      if (pos_ < s_.size() && s_[pos_] == ')') {
        ++pos_;
        return n;
      }
      for (;;) {
        n.args.push_back(Node(depth + 1));
        SkipSpace();
        if (pos_ >= s_.size()) Fail("')' expected");
        // After a comma the loop needs another node, so "Array(Int8,)" fails inside Node on the
        // closing bracket.
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ')') {
          ++pos_;
          break;
        }
        Fail("',' or ')' expected");
      }
    }
    return n;
  }

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Helpers.

template <class T>
T load(const char* p) {
  // Row data sits at arbitrary offsets in a byte buffer, so it is copied out instead of read
  // through a cast pointer. The bytes are taken in the machine's own order.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Division that rounds down, for b above 0 as used here. Plain division rounds toward zero, which
// would put times before 1970 on the wrong day: -1 / 86400 is 0, while this gives -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Indexed by exponent, 0 to 18; the last entry is the largest power of ten an int64 holds. Users
// must keep the scale or precision within that range.
constexpr std::int64_t kPow10[] = {1,
                                   10,
                                   100,
                                   1'000,
                                   10'000,
                                   100'000,
                                   1'000'000,
                                   10'000'000,
                                   100'000'000,
                                   1'000'000'000,
                                   10'000'000'000,
                                   100'000'000'000,
                                   1'000'000'000'000,
                                   10'000'000'000'000,
                                   100'000'000'000'000,
                                   1'000'000'000'000'000,
                                   10'000'000'000'000'000,
                                   100'000'000'000'000'000,
                                   1'000'000'000'000'000'000};

// Writes the local wall-clock time with its offset. The seconds are shifted by the offset before
// they are split, and floorDiv keeps the second of the day at 0 to 86399: for -1 at offset 0, days
// is -1 and sod is 86399, which is 1969-12-31 23:59:59.
void setTimeText(json::value& out, std::int64_t unix_seconds, int offset) {
  // Beyond about ±300,000 years a calendar form means nothing; the seconds are kept as text.
  constexpr std::int64_t kFar = 10'000'000'000'000;
  if (unix_seconds < -kFar || unix_seconds > kFar) return SetText(out, fmt::format("{}", unix_seconds));
  const std::int64_t local = unix_seconds + offset;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t sod = local - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  gofmt::CivilFromDays(days, y, m, d);
  char buf[kRFC3339Max];
  const std::size_t n = FormatRFC3339To(buf, static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                                        static_cast<int>(sod % 60), offset);
  SetText(out, std::string_view(buf, n));
}

// ICU's zones by name, loaded once per process (loading one reads ICU's data; a copy is cheap).
// Null for a name ICU does not know.
std::unique_ptr<icu::TimeZone> zoneByName(std::string_view name) {
  static std::mutex mu;
  // Allocated and never freed, so no destructor runs at process exit while another thread may
  // still look up a zone. std::less<> allows a lookup by string_view without building a string.
  static auto* loaded = new std::map<std::string, std::unique_ptr<icu::TimeZone>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = loaded->find(name);
  if (it == loaded->end()) {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))));
    icu::UnicodeString id;
    // ICU answers an unknown name with its "unknown" zone instead of null, so the ID is what
    // reveals it.
    if (tz && tz->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) tz.reset();
    if (loaded->size() >= 1024) return tz;  // names come from servers: keep the cache bounded
    // Unknown names are stored too, as null, so a repeated bad name does not go through ICU again.
    it = loaded->emplace(std::string(name), std::move(tz)).first;
  }
  // Callers get their own copy, so the cached zone is touched only under the lock.
  return it->second ? std::unique_ptr<icu::TimeZone>(it->second->clone()) : nullptr;
}

// Offsets of a named time zone (ICU's own zone data), cached for the span between two transitions.
class Zone {
 public:
  // The common names for UTC leave tz_ null, which makes Offset return 0 without calling ICU.
  Zone(std::string_view name, std::string_view type) {
    if (name.empty() || name == "UTC" || name == "Etc/UTC" || name == "GMT" || name == "Etc/GMT" || name == "UCT" ||
        name == "Etc/UCT" || name == "Universal" || name == "Zulu" || name == "Etc/Universal" || name == "Etc/Zulu")
      return;
    tz_ = zoneByName(name);
    if (!tz_) badType(type, fmt::format("unknown time zone \"{}\"", name));
  }

  // Returns the offset from UTC in seconds at a UTC time. A const call still updates the cached
  // span without a lock, so one Zone must be used by one thread at a time.
  int Offset(std::int64_t secs) const {
    if (!tz_) return 0;
    // The span starts out empty, [0, 0), so the first call cannot hit the cache. Rows with nearby
    // times then mostly skip ICU.
    if (secs >= from_ && secs < to_) return offset_;
    const double ms = static_cast<double>(secs) * 1000.0;
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    tz_->getOffset(ms, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    offset_ = (raw + dst) / 1000;
    // A one-second span is the fallback for a zone that cannot report its transitions.
    from_ = secs;
    to_ = secs + 1;
    if (auto* basic = dynamic_cast<const icu::BasicTimeZone*>(tz_.get())) {
      icu::TimeZoneTransition t;
      // The previous transition is searched inclusively and the next one exclusively, so a time
      // exactly on a transition belongs to the span that starts there. Where there is no
      // transition on a side, the span is open to that end.
      if (basic->getPreviousTransition(ms, true, t)) from_ = static_cast<std::int64_t>(std::ceil(t.getTime() / 1000.0));
      else from_ = std::numeric_limits<std::int64_t>::min();
      if (basic->getNextTransition(ms, false, t)) to_ = static_cast<std::int64_t>(std::floor(t.getTime() / 1000.0));
      else to_ = std::numeric_limits<std::int64_t>::max();
      // Rounding to whole seconds must not push secs out of its own span, or offset_ would be
      // stored for a range that excludes it.
      if (from_ > secs) from_ = secs;
      if (to_ <= secs) to_ = secs + 1;
    }
    return offset_;
  }

 private:
  std::unique_ptr<icu::TimeZone> tz_;
  mutable std::int64_t from_ = 0, to_ = 0;  // [from_, to_) has offset_
  mutable int offset_ = 0;
};

// Two's-complement little-endian integer of `words` 64-bit words as decimal text.
void appendBigInt(std::string& out, const char* p, int words, bool is_signed) {
  std::array<std::uint64_t, 4> w{};
  for (int i = 0; i < words; ++i) w[i] = load<std::uint64_t>(p + 8 * i);
  const bool negative = is_signed && (w[words - 1] >> 63) != 0;
  if (negative) {  // negate: invert and add one
    // The carry moves on to the next word only when adding it wrapped this word to 0. The most
    // negative value also works: its negation reads correctly as an unsigned magnitude.
    unsigned carry = 1;
    for (int i = 0; i < words; ++i) {
      w[i] = ~w[i] + carry;
      carry = (carry && w[i] == 0) ? 1 : 0;
    }
  }
  // Room for the largest case: a 256-bit value has at most 78 decimal digits. They are collected
  // lowest first and written out in reverse.
  char digits[80];
  int n = 0;
  auto is_zero = [&] {
    for (int i = 0; i < words; ++i)
      if (w[i]) return false;
    return true;
  };
  do {
    // Divide by 10^19, keep the remainder's 19 digits (all but the first group padded).
    unsigned __int128 rem = 0;
    constexpr std::uint64_t kDiv = 10'000'000'000'000'000'000ULL;
    // Long division from the top word down. rem stays below 10^19, so each quotient fits in 64
    // bits.
    for (int i = words - 1; i >= 0; --i) {
      unsigned __int128 cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / kDiv);
      rem = cur % kDiv;
    }
    auto r = static_cast<std::uint64_t>(rem);
    const bool last = is_zero();
    // Inner groups keep their zeros, the top group does not. For 10^19 + 5 the first group gives 5
    // and eighteen zeros, the second gives 1, and reversed that reads 10000000000000000005.
    for (int k = 0; k < 19 && (r != 0 || !last); ++k) {
      digits[n++] = static_cast<char>('0' + r % 10);
      r /= 10;
    }
  } while (!is_zero());
  // Zero produces no digits in the loop, so its single digit is added here.
  if (n == 0) digits[n++] = '0';
  if (negative) out.push_back('-');
  for (int i = n - 1; i >= 0; --i) out.push_back(digits[i]);
}

// A decimal's integer text with the point put `scale` digits from the right.
std::string withScale(std::string digits, int scale) {
  if (scale <= 0) return digits;
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  // Pads so that at least one digit stands before the point: "5" with scale 3 becomes "0005" and
  // then "0.005". The sign was taken off first, so "-12345" with scale 2 gives "-123.45".
  if (static_cast<int>(digits.size()) <= scale) digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
  digits.insert(digits.size() - static_cast<std::size_t>(scale), 1, '.');
  return sign + digits;
}

// ---------------------------------------------------------------------------------------------
// Columns of fixed width.

class FixedWidthColumn : public Column {
 public:
  explicit FixedWidthColumn(std::size_t width) : width_(width) {}
  // Replaces the previous block's rows; clearing first matters because Append adds to the buffer.
  void ReadData(Reader& r, std::size_t rows) override {
    data_.clear();
    r.Append(data_, rows * width_);
  }

 protected:
  // Unchecked: row must be below the count given to the last ReadData.
  const char* at(std::size_t row) const { return data_.data() + row * width_; }
  std::size_t width_;
  std::string data_;
};

template <class T>
class IntColumn final : public FixedWidthColumn {
 public:
  IntColumn() : FixedWidthColumn(sizeof(T)) {}
  void Emit(std::size_t row, json::value& out) const override {
    const T v = load<T>(at(row));
    // UInt64 stays unsigned because values above the int64 maximum would turn negative; the other
    // widths fit in int64.
    if constexpr (std::is_same_v<T, std::uint64_t>) out.emplace_uint64() = v;
    else out.emplace_int64() = static_cast<std::int64_t>(v);
  }
  void AppendText(std::size_t row, std::string& out) const override { fmt::format_to(std::back_inserter(out), "{}", load<T>(at(row))); }
};

class BoolColumn final : public FixedWidthColumn {
 public:
  BoolColumn() : FixedWidthColumn(1) {}
  void Emit(std::size_t row, json::value& out) const override { out.emplace_bool() = *at(row) != 0; }
};

class Float32Column final : public FixedWidthColumn {
 public:
  Float32Column() : FixedWidthColumn(4) {}
  void Emit(std::size_t row, json::value& out) const override {
    const float f = load<float>(at(row));
    if (!std::isfinite(f)) return SetDouble(out, f);
    // The shortest text that reads back as this float, read as a double: 0.1f gives 0.1.
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
    double d = f;
    std::from_chars(buf, p, d);
    SetDouble(out, d);
  }
};

class Float64Column final : public FixedWidthColumn {
 public:
  Float64Column() : FixedWidthColumn(8) {}
  void Emit(std::size_t row, json::value& out) const override { SetDouble(out, load<double>(at(row))); }
};

class BigIntColumn final : public FixedWidthColumn {
 public:
  // words is the number of 64-bit words: 2 for the 128-bit types and 4 for the 256-bit ones. The
  // values exceed JSON's integer range, so they are emitted as text.
  BigIntColumn(int words, bool is_signed) : FixedWidthColumn(static_cast<std::size_t>(words) * 8), words_(words), signed_(is_signed) {}
  void Emit(std::size_t row, json::value& out) const override {
    std::string text;
    AppendText(row, text);
    SetText(out, text);
  }
  void AppendText(std::size_t row, std::string& out) const override { appendBigInt(out, at(row), words_, signed_); }

 private:
  int words_;
  bool signed_;
};

class DecimalColumn final : public FixedWidthColumn {
 public:
  DecimalColumn(std::size_t width, int scale, bool exact) : FixedWidthColumn(width), scale_(scale), exact_(exact) {}
  void Emit(std::size_t row, json::value& out) const override {
    // In exact mode the digits are kept as text, trailing zeros included: 1500 with scale 2 is
    // "15.00".
    if (exact_) {
      std::string text;
      AppendText(row, text);
      return SetText(out, text);
    }
    if (width_ <= 8) {
      const std::int64_t v = width_ == 4 ? load<std::int32_t>(at(row)) : load<std::int64_t>(at(row));
      // Both operands exact: the quotient is the correctly rounded double.
      if (v > -(std::int64_t{1} << 53) && v < (std::int64_t{1} << 53) && scale_ <= 18)
        return SetDouble(out, static_cast<double>(v) / static_cast<double>(kPow10[scale_]));
    }
    std::string digits;
    AppendDigits(row, digits);
    SetDecimalText(out, withScale(std::move(digits), scale_));
  }
  void AppendText(std::size_t row, std::string& out) const override {
    std::string digits;
    AppendDigits(row, digits);
    out += withScale(std::move(digits), scale_);
  }

 private:
  // The 4 and 8 byte forms are read as plain signed integers; 16 and 32 bytes go to appendBigInt
  // as 2 or 4 words.
  void AppendDigits(std::size_t row, std::string& out) const {
    if (width_ == 4) fmt::format_to(std::back_inserter(out), "{}", load<std::int32_t>(at(row)));
    else if (width_ == 8) fmt::format_to(std::back_inserter(out), "{}", load<std::int64_t>(at(row)));
    else appendBigInt(out, at(row), static_cast<int>(width_ / 8), true);
  }
  int scale_;
  bool exact_;
};

class DateColumn final : public FixedWidthColumn {
 public:
  explicit DateColumn(bool wide) : FixedWidthColumn(wide ? 4 : 2) {}
  void Emit(std::size_t row, json::value& out) const override {
    // Date holds unsigned 16-bit days since 1970, Date32 signed 32-bit days, so only the latter
    // reaches earlier dates. The result is midnight at offset 0, whatever the server's zone is.
    const std::int64_t days = width_ == 2 ? load<std::uint16_t>(at(row)) : load<std::int32_t>(at(row));
    setTimeText(out, days * 86400, 0);
  }
};

class DateTimeColumn final : public FixedWidthColumn {
 public:
  DateTimeColumn(Zone zone, int precision, bool exact)
      : FixedWidthColumn(precision < 0 ? 4 : 8), zone_(std::move(zone)), precision_(precision), exact_(exact) {}
  void Emit(std::size_t row, json::value& out) const override {
    if (precision_ < 0) {
      const auto secs = static_cast<std::int64_t>(load<std::uint32_t>(at(row)));
      return setTimeText(out, secs, zone_.Offset(secs));
    }
    // The stored value counts ticks of 10^-precision seconds from 1970, so it may be negative.
    const std::int64_t ticks = load<std::int64_t>(at(row));
    const std::int64_t secs = floorDiv(ticks, kPow10[precision_]);
    if (!exact_ || precision_ == 0) return setTimeText(out, secs, zone_.Offset(secs));
    // Rounding the seconds down keeps the remainder at zero or above. With precision 3, -1500
    // ticks give secs -2 and a remainder of 500, which times 10^6 is 500,000,000 nanoseconds.
    const auto nanos = static_cast<std::int32_t>((ticks - secs * kPow10[precision_]) * kPow10[9 - precision_]);
    SetText(out, gofmt::RFC3339Nano(secs, nanos, zone_.Offset(secs)));
  }

 private:
  Zone zone_;
  int precision_;  // -1: DateTime (seconds); else DateTime64's digits after the second
  bool exact_;     // DateTime64 keeps its fraction
};

class UuidColumn final : public FixedWidthColumn {
 public:
  UuidColumn() : FixedWidthColumn(16) {}
  void Emit(std::size_t row, json::value& out) const override {
    std::string text;
    AppendText(row, text);
    SetText(out, text);
  }
  void AppendText(std::size_t row, std::string& out) const override {
    // The 16 bytes are two little-endian words with the high half first, so they cannot be printed
    // byte by byte in stored order.
    const auto hi = load<std::uint64_t>(at(row));
    const auto lo = load<std::uint64_t>(at(row) + 8);
    fmt::format_to(std::back_inserter(out), "{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff,
                   hi & 0xffff, lo >> 48, lo & 0xffffffffffffULL);
  }
};

class IpColumn final : public FixedWidthColumn {
 public:
  explicit IpColumn(bool v6) : FixedWidthColumn(v6 ? 16 : 4) {}
  void Emit(std::size_t row, json::value& out) const override {
    std::string text;
    AppendText(row, text);
    SetText(out, text);
  }
  void AppendText(std::size_t row, std::string& out) const override {
    if (width_ == 4) {
      // IPv4 is stored as a number, so the first octet is the top byte: 0xC0A80001 prints as
      // 192.168.0.1. IPv6 is stored in network order, as inet_ntop expects.
      const auto v = load<std::uint32_t>(at(row));
      fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
      return;
    }
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, at(row), buf, sizeof buf)) out += buf;
  }
};

class EnumColumn final : public FixedWidthColumn {
 public:
  EnumColumn(bool wide, std::vector<std::pair<std::int64_t, std::string>> entries)
      : FixedWidthColumn(wide ? 2 : 1), entries_(std::move(entries)) {
    // Find does a binary search, so the entries must be sorted by value. If a value is listed
    // twice, the name that sorts first is the one found.
    std::sort(entries_.begin(), entries_.end());
  }
  void Emit(std::size_t row, json::value& out) const override {
    const std::int64_t v = width_ == 1 ? load<std::int8_t>(at(row)) : load<std::int16_t>(at(row));
    if (const std::string* name = Find(v)) return SetText(out, *name);
    out.emplace_int64() = v;  // a value the type does not name
  }
  void AppendText(std::size_t row, std::string& out) const override {
    const std::int64_t v = width_ == 1 ? load<std::int8_t>(at(row)) : load<std::int16_t>(at(row));
    if (const std::string* name = Find(v)) out += *name;
    else fmt::format_to(std::back_inserter(out), "{}", v);
  }

 private:
  const std::string* Find(std::int64_t v) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), v, [](const auto& e, std::int64_t x) { return e.first < x; });
    return it != entries_.end() && it->first == v ? &it->second : nullptr;
  }
  std::vector<std::pair<std::int64_t, std::string>> entries_;
};

class FixedStringColumn final : public FixedWidthColumn {
 public:
  explicit FixedStringColumn(std::size_t n) : FixedWidthColumn(n) {}
  void Emit(std::size_t row, json::value& out) const override { SetText(out, std::string_view(at(row), width_)); }
  void AppendText(std::size_t row, std::string& out) const override { out.append(at(row), width_); }
};

class NothingColumn final : public Column {
 public:
  // The wire still carries one byte per row, which must be skipped to stay in step with the
  // stream.
  void ReadData(Reader& r, std::size_t rows) override { r.Skip(rows); }
  void Emit(std::size_t, json::value& out) const override { out.emplace_null(); }
};

// ---------------------------------------------------------------------------------------------
// Variable-width and composite columns.

class StringColumn final : public Column {
 public:
  explicit StringColumn(std::size_t max_value) : max_value_(max_value) {}
  // The texts lie end to end in data_, and ends_ records where each one stops: "ab", "" and "cde"
  // give ends 2, 2 and 5, so row 2 is the 3 bytes from offset 2.
  void ReadData(Reader& r, std::size_t rows) override {
    data_.clear();
    ends_.clear();
    for (std::size_t i = 0; i < rows; ++i) {
      r.AppendString(data_, max_value_);
      ends_.push_back(data_.size());
    }
  }
  void Emit(std::size_t row, json::value& out) const override { SetText(out, View(row)); }
  void AppendText(std::size_t row, std::string& out) const override { out += View(row); }

 private:
  std::string_view View(std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(data_.data() + begin, ends_[row] - begin);
  }
  std::size_t max_value_;
  std::string data_;
  std::vector<std::size_t> ends_;
};

class NullableColumn final : public Column {
 public:
  explicit NullableColumn(std::unique_ptr<Column> nested) : nested_(std::move(nested)) {}
  void ReadPrefix(Reader& r) override { nested_->ReadPrefix(r); }
  // The null flags come first, one byte per row. The nested column has a value for null rows too,
  // so it is read for the full row count and its row numbers match.
  void ReadData(Reader& r, std::size_t rows) override {
    nulls_.clear();
    r.Append(nulls_, rows);
    nested_->ReadData(r, rows);
  }
  void Emit(std::size_t row, json::value& out) const override {
    if (nulls_[row]) return static_cast<void>(out.emplace_null());
    nested_->Emit(row, out);
  }
  void AppendText(std::size_t row, std::string& out) const override {
    if (nulls_[row]) out += "null";
    else nested_->AppendText(row, out);
  }

 private:
  std::unique_ptr<Column> nested_;
  std::string nulls_;
};

// Offsets of Array and Map: cumulative element counts, one per row.
class Offsets {
 public:
  // Returns the total element count, which is how many rows the nested column has to read. Rows of
  // 2, 0 and 3 elements arrive as 2, 2, 5, and Range(2) is then [2, 5).
  std::uint64_t Read(Reader& r, std::size_t rows, std::uint64_t max_items) {
    raw_.clear();
    r.Append(raw_, rows * 8);
    std::uint64_t prev = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const auto v = load<std::uint64_t>(raw_.data() + i * 8);
      // Decreasing offsets would give a range whose end lies before its begin, and Emit's size
      // subtraction would wrap around. As they never decrease, checking the last one bounds them
      // all.
      if (v < prev) ProtocolError("array offsets go backwards");
      prev = v;
    }
    if (prev > max_items) ProtocolError(fmt::format("{} array elements in one block exceed the limit", prev));
    return prev;
  }
  std::pair<std::size_t, std::size_t> Range(std::size_t row) const {
    const auto begin = row == 0 ? 0 : load<std::uint64_t>(raw_.data() + (row - 1) * 8);
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(load<std::uint64_t>(raw_.data() + row * 8))};
  }

 private:
  std::string raw_;
};

class ArrayColumn final : public Column {
 public:
  ArrayColumn(std::unique_ptr<Column> nested, std::uint64_t max_items) : nested_(std::move(nested)), max_items_(max_items) {}
  void ReadPrefix(Reader& r) override { nested_->ReadPrefix(r); }
  void ReadData(Reader& r, std::size_t rows) override {
    nested_->ReadData(r, static_cast<std::size_t>(offsets_.Read(r, rows, max_items_)));
  }
  void Emit(std::size_t row, json::value& out) const override {
    auto [begin, end] = offsets_.Range(row);
    json::array& arr = out.emplace_array();
    arr.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      // A null placeholder is added first so the nested column can write straight into its final
      // place.
      arr.emplace_back(nullptr);
      nested_->Emit(i, arr.back());
    }
  }

 private:
  std::unique_ptr<Column> nested_;
  std::uint64_t max_items_;
  Offsets offsets_;
};

class TupleColumn final : public Column {
 public:
  TupleColumn(std::vector<std::unique_ptr<Column>> elems, std::vector<std::string> names)
      : elems_(std::move(elems)), names_(std::move(names)) {}
  // The prefixes of all elements come before the data of the first one, so the two steps cannot be
  // merged into one loop.
  void ReadPrefix(Reader& r) override {
    for (auto& e : elems_) e->ReadPrefix(r);
  }
  void ReadData(Reader& r, std::size_t rows) override {
    for (auto& e : elems_) e->ReadData(r, rows);
  }
  void Emit(std::size_t row, json::value& out) const override {
    // names_ has either one name per element or none, as Factory arranges; an unnamed Tuple
    // becomes an array, a named one an object.
    if (names_.empty()) {
      json::array& arr = out.emplace_array();
      arr.reserve(elems_.size());
      for (const auto& e : elems_) {
        arr.emplace_back(nullptr);
        e->Emit(row, arr.back());
      }
      return;
    }
    json::object& obj = out.emplace_object();
    for (std::size_t i = 0; i < elems_.size(); ++i) elems_[i]->Emit(row, obj[names_[i]]);
  }

 private:
  std::vector<std::unique_ptr<Column>> elems_;
  std::vector<std::string> names_;  // empty for an unnamed Tuple
};

class MapColumn final : public Column {
 public:
  MapColumn(std::unique_ptr<Column> keys, std::unique_ptr<Column> values, std::uint64_t max_items)
      : keys_(std::move(keys)), values_(std::move(values)), max_items_(max_items) {}
  void ReadPrefix(Reader& r) override {
    keys_->ReadPrefix(r);
    values_->ReadPrefix(r);
  }
  void ReadData(Reader& r, std::size_t rows) override {
    const auto n = static_cast<std::size_t>(offsets_.Read(r, rows, max_items_));
    // Keys and values are two separate runs of n items that share the same offsets, so entry i
    // pairs key i with value i.
    keys_->ReadData(r, n);
    values_->ReadData(r, n);
  }
  void Emit(std::size_t row, json::value& out) const override {
    auto [begin, end] = offsets_.Range(row);
    std::vector<std::pair<std::string, std::size_t>> entries;
    entries.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      // JSON object keys must be text, so the key goes through AppendText whatever its type. The
      // index is kept beside it to find the value after sorting.
      entries.emplace_back(std::string(), i);
      keys_->AppendText(i, entries.back().first);
    }
    // Keys in sorted order, as a map is written; of equal keys the later one wins.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object& obj = out.emplace_object();
    obj.reserve(entries.size());
    for (const auto& [key, i] : entries) values_->Emit(i, obj[key]);
  }

 private:
  std::unique_ptr<Column> keys_;
  std::unique_ptr<Column> values_;
  std::uint64_t max_items_;
  Offsets offsets_;
};

class LowCardinalityColumn final : public Column {
 public:
  LowCardinalityColumn(std::unique_ptr<Column> dict, bool nullable, std::uint64_t max_items)
      : dict_(std::move(dict)), nullable_(nullable), max_items_(max_items) {}
  void ReadPrefix(Reader& r) override {
    const auto version = r.Fixed<std::uint64_t>();
    if (version != 1) ProtocolError(fmt::format("LowCardinality key version {} is not supported", version));
  }
  // Reads a small dictionary of distinct values and then one index per row into it. For "a", "b",
  // "a" the dictionary could hold a and b with the indexes 0, 1, 0.
  void ReadData(Reader& r, std::size_t rows) override {
    // With no rows nothing follows on the wire, not even the header words, so reading on would
    // take bytes of the next item.
    if (rows == 0) return;
    const auto kind = r.Fixed<std::uint64_t>();
    constexpr std::uint64_t kNeedGlobalDictionary = 1u << 8, kHasAdditionalKeys = 1u << 9;
    const std::uint64_t key_type = kind & 0xff;
    if (key_type > 3) ProtocolError("LowCardinality index type out of range");
    if (kind & kNeedGlobalDictionary) ProtocolError("LowCardinality global dictionaries are not supported");
    if (!(kind & kHasAdditionalKeys)) ProtocolError("LowCardinality block without its keys");
    // The low byte of the header is the base-2 logarithm of the index width: 0 to 3 mean 1, 2, 4
    // or 8 bytes.
    width_ = std::size_t{1} << key_type;
    keys_ = r.Fixed<std::uint64_t>();
    if (keys_ > max_items_) ProtocolError("LowCardinality dictionary exceeds the limit");
    dict_->ReadData(r, static_cast<std::size_t>(keys_));
    const auto n = r.Fixed<std::uint64_t>();
    if (n != rows) ProtocolError(fmt::format("LowCardinality has {} indexes for {} rows", n, rows));
    idx_.clear();
    r.Append(idx_, rows * width_);
    // Checking the indexes once here lets Emit and AppendText use them unchecked. It also rejects
    // rows that point into an empty dictionary.
    for (std::size_t i = 0; i < rows; ++i)
      if (Index(i) >= keys_) ProtocolError("LowCardinality index out of range");
  }
  void Emit(std::size_t row, json::value& out) const override {
    const std::uint64_t k = Index(row);
    if (nullable_ && k == 0) return static_cast<void>(out.emplace_null());
    dict_->Emit(static_cast<std::size_t>(k), out);
  }
  void AppendText(std::size_t row, std::string& out) const override {
    const std::uint64_t k = Index(row);
    if (nullable_ && k == 0) out += "null";
    else dict_->AppendText(static_cast<std::size_t>(k), out);
  }

 private:
  std::uint64_t Index(std::size_t row) const {
    const char* p = idx_.data() + row * width_;
    switch (width_) {
      case 1: return static_cast<std::uint8_t>(*p);
      case 2: return load<std::uint16_t>(p);
      case 4: return load<std::uint32_t>(p);
      default: return load<std::uint64_t>(p);
    }
  }
  std::unique_ptr<Column> dict_;
  bool nullable_;  // LowCardinality(Nullable(T)): key 0 is null
  std::uint64_t max_items_;
  std::size_t width_ = 1;
  std::uint64_t keys_ = 0;
  std::string idx_;
};

// ---------------------------------------------------------------------------------------------
// The factory.

class Factory {
 public:
  // Keeps a view and a reference, so the type text and env must outlive the factory. The columns
  // it builds copy what they need from env.
  Factory(std::string_view type, const TypeEnv& env) : type_(type), env_(env) {}

  std::unique_ptr<Column> Build(const TypeNode& n) {
    if (n.kind != TypeNode::Kind::kName) Fail("type expected");
    const std::string& t = n.text;
    const auto& a = n.args;
    // Used with the comma operator below, so the argument check runs before the column is made.
    auto noArgs = [&] {
      if (!a.empty()) Fail(t + " takes no arguments");
    };
    if (t == "Int8") return noArgs(), std::make_unique<IntColumn<std::int8_t>>();
    if (t == "Int16") return noArgs(), std::make_unique<IntColumn<std::int16_t>>();
    if (t == "Int32") return noArgs(), std::make_unique<IntColumn<std::int32_t>>();
    // Interval types are stored as plain Int64 counts; the unit in the type name is not carried
    // into the value.
    if (t == "Int64" || t.starts_with("Interval")) return noArgs(), std::make_unique<IntColumn<std::int64_t>>();
    if (t == "UInt8") return noArgs(), std::make_unique<IntColumn<std::uint8_t>>();
    if (t == "UInt16") return noArgs(), std::make_unique<IntColumn<std::uint16_t>>();
    if (t == "UInt32") return noArgs(), std::make_unique<IntColumn<std::uint32_t>>();
    if (t == "UInt64") return noArgs(), std::make_unique<IntColumn<std::uint64_t>>();
    if (t == "Int128") return noArgs(), std::make_unique<BigIntColumn>(2, true);
    if (t == "UInt128") return noArgs(), std::make_unique<BigIntColumn>(2, false);
    if (t == "Int256") return noArgs(), std::make_unique<BigIntColumn>(4, true);
    if (t == "UInt256") return noArgs(), std::make_unique<BigIntColumn>(4, false);
    if (t == "Float32") return noArgs(), std::make_unique<Float32Column>();
    if (t == "Float64") return noArgs(), std::make_unique<Float64Column>();
    if (t == "Bool") return noArgs(), std::make_unique<BoolColumn>();
    if (t == "String") return noArgs(), std::make_unique<StringColumn>(env_.limits.max_value_bytes);
    if (t == "UUID") return noArgs(), std::make_unique<UuidColumn>();
    if (t == "IPv4") return noArgs(), std::make_unique<IpColumn>(false);
    if (t == "IPv6") return noArgs(), std::make_unique<IpColumn>(true);
    if (t == "Date") return noArgs(), std::make_unique<DateColumn>(false);
    if (t == "Date32") return noArgs(), std::make_unique<DateColumn>(true);
    if (t == "Nothing") return noArgs(), std::make_unique<NothingColumn>();
    if (t == "FixedString") {
      // The lower bound of 1 keeps a column from having width 0, and the upper bound applies the
      // same limit as for String values.
      const std::int64_t len = Int(a, 0, 1, static_cast<std::int64_t>(env_.limits.max_value_bytes));
      if (a.size() != 1) Fail("FixedString takes one argument");
      return std::make_unique<FixedStringColumn>(static_cast<std::size_t>(len));
    }
    if (t == "DateTime") {
      if (a.size() > 1) Fail("DateTime takes at most a time zone");
      // Precision -1 selects the 4-byte form in whole seconds; DateTime64 passes 0 to 9 and gets
      // the 8-byte form.
      return std::make_unique<DateTimeColumn>(ZoneOf(a, 0), -1, env_.exact_values);
    }
    if (t == "DateTime64") {
      if (a.empty() || a.size() > 2) Fail("DateTime64 takes a precision and a time zone");
      const int precision = static_cast<int>(Int(a, 0, 0, 9));
      return std::make_unique<DateTimeColumn>(ZoneOf(a, 1), precision, env_.exact_values);
    }
    if (t == "Decimal") {
      if (a.size() != 2) Fail("Decimal takes a precision and a scale");
      const int p = static_cast<int>(Int(a, 0, 1, 76));
      const int s = static_cast<int>(Int(a, 1, 0, p));
      // The precision decides the storage width: Decimal(10, 2) has more than 9 digits and so
      // takes 8 bytes. A wrong width would shift the rest of the stream.
      return std::make_unique<DecimalColumn>(p <= 9 ? 4 : p <= 18 ? 8 : p <= 38 ? 16 : 32, s, env_.exact_values);
    }
    if (t == "Decimal32" || t == "Decimal64" || t == "Decimal128" || t == "Decimal256") {
      if (a.size() != 1) Fail(t + " takes a scale");
      const std::size_t width = t == "Decimal32" ? 4 : t == "Decimal64" ? 8 : t == "Decimal128" ? 16 : 32;
      const int max_scale = width == 4 ? 9 : width == 8 ? 18 : width == 16 ? 38 : 76;
      return std::make_unique<DecimalColumn>(width, static_cast<int>(Int(a, 0, 0, max_scale)), env_.exact_values);
    }
    if (t == "Enum8" || t == "Enum16") {
      std::vector<std::pair<std::int64_t, std::string>> entries;
      const std::int64_t lo = t == "Enum8" ? -128 : -32768, hi = t == "Enum8" ? 127 : 32767;
      for (const auto& e : a) {
        // An entry needs a quoted name and a number within the enum's own width, so entries
        // without "= number" are refused.
        if (e.kind != TypeNode::Kind::kString || !e.value || *e.value < lo || *e.value > hi) Fail("bad enum entry");
        entries.emplace_back(*e.value, e.text);
      }
      return std::make_unique<EnumColumn>(t == "Enum16", std::move(entries));
    }
    if (t == "Nullable") {
      if (a.size() != 1) Fail("Nullable takes one type");
      return std::make_unique<NullableColumn>(Build(a[0]));
    }
    if (t == "LowCardinality") {
      if (a.size() != 1) Fail("LowCardinality takes one type");
      // Nullable is taken off here because the dictionary is stored as plain T without null flags;
      // index 0 stands for null instead.
      if (a[0].kind == TypeNode::Kind::kName && a[0].text == "Nullable" && a[0].args.size() == 1)
        return std::make_unique<LowCardinalityColumn>(Build(a[0].args[0]), true, env_.limits.max_nested_items);
      return std::make_unique<LowCardinalityColumn>(Build(a[0]), false, env_.limits.max_nested_items);
    }
    if (t == "Array") {
      if (a.size() != 1) Fail("Array takes one type");
      return std::make_unique<ArrayColumn>(Build(a[0]), env_.limits.max_nested_items);
    }
    if (t == "Tuple") {
      // An element takes at least one byte per row, so a row count from the server cannot make
      // work without data: an empty Tuple is refused.
      if (a.empty()) Fail("an empty Tuple is not supported");
      std::vector<std::unique_ptr<Column>> elems;
      std::vector<std::string> names;
      bool named = true;
      for (const auto& e : a) {
        elems.push_back(Build(e));
        names.push_back(e.field);
        if (e.field.empty()) named = false;
      }
      // One unnamed element makes the whole Tuple an array, as an object needs a name for each of
      // its values.
      if (!named) names.clear();
      return std::make_unique<TupleColumn>(std::move(elems), std::move(names));
    }
    if (t == "Map") {
      if (a.size() != 2) Fail("Map takes a key type and a value type");
      return std::make_unique<MapColumn>(Build(a[0]), Build(a[1]), env_.limits.max_nested_items);
    }
    if (t == "SimpleAggregateFunction") {
      if (a.size() < 2) Fail("SimpleAggregateFunction takes a function and a type");
      // The values are stored as the plain type named last, so the function in front of it plays
      // no part: SimpleAggregateFunction(sum, UInt64) is read as UInt64.
      return Build(a.back());
    }
    // Geometry types are names for tuples and arrays of Float64.
    if (t == "Point") return noArgs(), BuildText("Tuple(Float64, Float64)");
    if (t == "Ring" || t == "LineString") return noArgs(), BuildText("Array(Tuple(Float64, Float64))");
    if (t == "Polygon" || t == "MultiLineString") return noArgs(), BuildText("Array(Array(Tuple(Float64, Float64)))");
    if (t == "MultiPolygon") return noArgs(), BuildText("Array(Array(Array(Tuple(Float64, Float64))))");
    ProtocolError(fmt::format("column type \"{}\" is not supported", type_));
  }

 private:
  [[noreturn]] void Fail(const std::string& why) { badType(type_, why); }

  std::unique_ptr<Column> BuildText(std::string_view text) {
    // The alias is parsed from depth 0 again, so its inner levels do not add to those of the type
    // around it.
    return Build(TypeParser(text, env_.limits.max_type_depth).Parse());
  }

  std::int64_t Int(const std::vector<TypeNode>& a, std::size_t i, std::int64_t lo, std::int64_t hi) {
    if (i >= a.size() || a[i].kind != TypeNode::Kind::kNumber) Fail("number expected");
    std::int64_t v = 0;
    const std::string& s = a[i].text;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring that the whole text is used rejects "3.5", where from_chars stops at the point.
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) Fail(fmt::format("{} out of range", s));
    return v;
  }

  Zone ZoneOf(const std::vector<TypeNode>& a, std::size_t i) {
    if (i < a.size()) {
      if (a[i].kind != TypeNode::Kind::kString) Fail("time zone expected");
      return Zone(a[i].text, type_);
    }
    // A type without its own zone uses the server's.
    return Zone(env_.server_timezone, type_);
  }

  std::string_view type_;
  const TypeEnv& env_;
};

}  // namespace

// The default text form, for column types without a cheaper one: text goes in without quotes,
// everything else as JSON.
void Column::AppendText(std::size_t row, std::string& out) const {
  json::value v;
  Emit(row, v);
  if (v.is_string()) out += v.get_string();
  else out += json::serialize(v);
}

std::unique_ptr<Column> MakeColumn(std::string_view type, const TypeEnv& env) {
  TypeNode root = TypeParser(type, env.limits.max_type_depth).Parse();
  return Factory(type, env).Build(root);
}

// Reads one block in stream order. If it throws midway the reader is left inside the block, so the
// stream cannot simply be read on from there.
void Block::Read(Reader& r, std::uint64_t revision, const TypeEnv& env) {
  constexpr std::uint64_t kRevisionWithBlockInfo = 51903;
  constexpr std::uint64_t kRevisionWithCustomSerialization = 54454;
  if (revision >= kRevisionWithBlockInfo) {
    // The block info is a list of field numbers with values, ended by 0. An unknown field has no
    // known length, so it cannot be skipped and is an error.
    for (;;) {
      const std::uint64_t field = r.VarUInt();
      if (field == 0) break;
      if (field == 1) r.U8();                      // is_overflows
      else if (field == 2) r.Fixed<std::int32_t>();  // bucket_num
      else ProtocolError(fmt::format("unknown block info field {}", field));
    }
  }
  const std::uint64_t ncols = r.VarUInt();
  const std::uint64_t nrows = r.VarUInt();
  if (ncols > env.limits.max_block_columns) ProtocolError(fmt::format("block of {} columns exceeds the limit", ncols));
  if (nrows > env.limits.max_block_rows) ProtocolError(fmt::format("block of {} rows exceeds the limit", nrows));
  // If a later read throws, the block then reports no rows instead of the old count over
  // half-replaced columns.
  rows_ = 0;  // until every column is read
  // Slots grow as columns arrive, never by the announced count.
  std::size_t i = 0;
  for (; i < ncols; ++i) {
    std::string name = r.String(env.limits.max_meta_string);
    std::string type = r.String(env.limits.max_meta_string);
    if (revision >= kRevisionWithCustomSerialization && r.U8() != 0)
      ProtocolError(fmt::format("column \"{}\" uses a custom serialization, which is not supported", name));
    if (i == cols_.size()) cols_.emplace_back();
    Slot& slot = cols_[i];
    // A column is reused from block to block while its type text and mode stay the same, which
    // saves parsing the type again and keeps its buffers.
    if (!slot.column || slot.type != type || slot.exact != env.exact_values) {
      slot.column = MakeColumn(type, env);
      // Stored after MakeColumn succeeds: if that throws, the slot still has its old column
      // together with the matching type.
      slot.type = std::move(type);
      slot.exact = env.exact_values;
    }
    slot.name = std::move(name);
    // A block without rows carries names and types but no prefix or data, so neither may be read.
    if (nrows > 0) {
      slot.column->ReadPrefix(r);
      slot.column->ReadData(r, static_cast<std::size_t>(nrows));
    }
  }
  // Drops slots left over from an earlier block with more columns.
  cols_.resize(i);
  rows_ = static_cast<std::size_t>(nrows);
}

std::vector<std::string> Block::Names() const {
  std::vector<std::string> names;
  names.reserve(cols_.size());
  for (const auto& c : cols_) names.push_back(c.name);
  return names;
}

}  // namespace connector::datasources::detail::ch
