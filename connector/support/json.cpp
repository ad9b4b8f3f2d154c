/*
 * Writes boost::json values as JSON text and parses text back into them, with number forms and
 * error texts in the style of Go's decoder. Writing walks the value recursively and appends to the
 * caller's string, watching the size limit on the way. Parsing runs Boost's tokenizer with a
 * handler that converts numbers itself. When that fails, a byte-by-byte scanner looks for the
 * syntax error, and text it finds valid may be repaired and parsed a second time. The calls that
 * return a Result turn standard exceptions into Errc::kInternal errors.
 */
#include "connector/support/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "connector/support/utf8.hpp"

namespace connector::json {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxDepth = 10000;  // the decoder's nesting limit on the other side
constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Strings

// 0: copy as is; 1: ASCII byte that needs an escape; 2: first byte of a multi-byte sequence.
// The HTML-safe table also escapes '<', '>' and '&'.
constexpr std::array<std::uint8_t, 256> MakeEscapeTable(bool html) {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      t[c] = 1;
    } else if (c >= 0x80) {
      // Stray continuation bytes and bytes such as 0xFF land here too; DecodeUtf8 tells them from
      // real sequences later.
      t[c] = 2;
    } else if (html && (c == '<' || c == '>' || c == '&')) {
      t[c] = 1;
    }
  }
  return t;
}
constexpr auto kEscapeHtml = MakeEscapeTable(true);
constexpr auto kEscapePlain = MakeEscapeTable(false);


// True when one of the eight bytes of `w` is `c`.
constexpr bool HasByte(std::uint64_t w, unsigned char c) {
  // The XOR turns bytes equal to `c` into zero, and the next line tests for a zero byte. A borrow
  // can mark a wrong byte only above a real match, so the yes-or-no answer is exact. For c = '"' a
  // byte 0x22 becomes 0x00, subtracting 0x01 sets its top bit, and ~x keeps it.
  const std::uint64_t x = w ^ (0x0101010101010101ULL * c);
  return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

// True when all eight bytes of `w` are copied as they are (printable ASCII that needs no escape).
constexpr bool PlainWord(std::uint64_t w, bool escape_html) {
  // A byte below 0x20 or from 0x80 up sets its top bit in one of the two terms.
  if (((w - 0x2020202020202020ULL) | w) & 0x8080808080808080ULL) return false;
  // The quote (0x22) and the backslash (0x5C) lie inside the range the test above accepts, so they
  // are looked for separately.
  if (HasByte(w, '"') || HasByte(w, '\\')) return false;
  return !escape_html || !(HasByte(w, '<') || HasByte(w, '>') || HasByte(w, '&'));
}

// Bytes that need no change are not copied one by one: the run from `start` to `i` is appended
// when something must be replaced or the string ends. A branch that writes a replacement therefore
// has to append that run first and then move `start` past the replaced bytes, or text is lost or
// doubled. An empty string gives just the two quotes.
void AppendStringImpl(std::string& out, std::string_view s, bool escape_html) {
  const auto& table = escape_html ? kEscapeHtml : kEscapePlain;
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const std::size_t n = s.size();
  std::size_t words_from = 0;  // plain runs are looked for again from here (past a word that was not)
  while (i < n) {
    if (i >= words_from) {  // a run of plain text, eight bytes at a time
      for (std::uint64_t w; i + 8 <= n; i += 8) {
        // memcpy reads the word at any alignment, and byte order does not matter because PlainWord
        // asks the same of each byte.
        std::memcpy(&w, s.data() + i, 8);
        if (!PlainWord(w, escape_html)) break;
      }
      if (i >= n) break;
      // The word at `i` failed or fewer than eight bytes are left, so the next bytes go through
      // the table singly before words are tried again. Without this, a string full of escapes
      // would test an overlapping word at every byte.
      words_from = i + 8;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const std::uint8_t kind = table[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 1) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // These two are line terminators in JavaScript source, so they are escaped whatever
    // `escape_html` says.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// ---------------------------------------------------------------------------------------------
// Numbers

// Formats |d| (finite, non-zero) in fixed notation from its shortest round-trip digits, padding
// with zeros: 9.999999999999999e20 gives 999999999999999900000, never the exact binary value.
void AppendFixedShortest(std::string& out, double d) {
  // to_chars gives the shortest digits that read back as the same double, such as 1.2345e+02 for
  // 123.45. The code below separates the digits 12345 from the exponent 2 and sets the point anew.
  // A double needs at most 17 such digits, so `digits` has room.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so the plus of e+20 is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (exp >= 0) {
    // An exponent of 2 means three digits before the point, so 12345 becomes 123.45; the single
    // digit 1 with exponent 20 is followed by 20 zeros.
    const int int_digits = exp + 1;
    if (n <= int_digits) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(int_digits - n), '0');
    } else {
      out.append(digits, static_cast<std::size_t>(int_digits));
      out.push_back('.');
      out.append(digits + int_digits, static_cast<std::size_t>(n - int_digits));
    }
  } else {
    // For 1.5e-05 the digits are 15 and `exp` is -5, so four zeros follow the point: 0.000015.
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  }
}

// Fixed notation is used from 1e-6 up to, but not including, 1e21; outside that range the result
// is scientific, so 1e21 is written as 1e+21. Expects a finite value: Writer::Value refuses NaN
// and infinities first, while AppendDouble leaves that to its caller.
void AppendDoubleImpl(std::string& out, double d) {
  const double a = std::fabs(d);
  // Zero lies below 1e-6 and would otherwise come out as 0e+00. The sign of -0 is kept.
  if (a == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  if (a >= 1e-6 && a < 1e21) {
    AppendFixedShortest(out, d);
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
  if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

template <class Int>
void AppendInteger(std::string& out, Int v) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

Error UnsupportedDouble(double d) {
  const char* what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return Error::Make(Errc::kInvalidInput, std::string("json: unsupported value: ") + what);
}

// ---------------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  Writer(std::string& out, WriteOptions opts, bool indent)
      : out_(out), opts_(opts), indent_(indent), start_(out.size()) {}

  // Nested values come back here through Array and Object, so the call stack grows with the
  // nesting of the value. `depth` serves indentation and limits nothing. The first error ends the
  // whole walk, and text written up to then stays in `out_`.
  Result<void> Value(const bj::value& v, int depth) {
    // With a limit, the text is measured before every value: a scalar overshoots by a few bytes at
    // most, and a string is refused before it is appended when even its unescaped form does not fit.
    if (opts_.max_bytes != 0 && Written() > opts_.max_bytes) return ErrOutputTooLarge();
    switch (v.kind()) {
      case bj::kind::null: out_.append("null"); return Ok();
      case bj::kind::bool_: out_.append(v.get_bool() ? "true" : "false"); return Ok();
      case bj::kind::int64: AppendInteger(out_, v.get_int64()); return Ok();
      case bj::kind::uint64: AppendInteger(out_, v.get_uint64()); return Ok();
      case bj::kind::double_: {
        const double d = v.get_double();
        // JSON has no notation for NaN or the infinities, so the writing fails before anything of
        // the number is appended.
        if (!std::isfinite(d)) return UnsupportedDouble(d);
        AppendDoubleImpl(out_, d);
        return Ok();
      }
      case bj::kind::string: {
        const auto& s = v.get_string();
        if (opts_.max_bytes != 0 && Written() + s.size() + 2 > opts_.max_bytes) return ErrOutputTooLarge();
        AppendStringImpl(out_, std::string_view(s.data(), s.size()), opts_.escape_html);
        if (opts_.max_bytes != 0 && Written() > opts_.max_bytes) return ErrOutputTooLarge();
        return Ok();
      }
      case bj::kind::array: return Array(v.get_array(), depth);
      case bj::kind::object: return Object(v.get_object(), depth);
    }
    return Ok();
  }

  Result<void> TopArray(const bj::array& a) { return Array(a, 0); }

 private:
  // The limit counts the text of this writing alone, not what `out_` held before.
  std::size_t Written() const { return out_.size() - start_; }

  void NewLine(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  Result<void> Array(const bj::array& a, int depth) {
    if (a.empty()) {
      out_.append("[]");
      return Ok();
    }
    out_.push_back('[');
    // Deeply nested arrays recurse through this frame: it holds scalars only. The keys of an
    // array's objects live in shapes_, taken when the array meets its first object.
    std::size_t shape = kNoShape;
    // Taken after the bracket, so that ReserveForRest averages only the elements and their commas.
    const std::size_t begin = out_.size();
    std::size_t index = 0;
    for (const auto& e : a) {
      if (index != 0) out_.push_back(',');
      if (indent_) NewLine(depth + 1);
      // The stored key text of a shape has no line breaks, so it serves compact output only, and
      // an object with a single member has nothing to sort.
      if (!indent_ && opts_.sort_keys && e.is_object() && e.get_object().size() >= 2) {
        if (shape == kNoShape) shape = TakeShape();
        if (auto r = ShapedObject(shape, e.get_object(), depth + 1); !r) return r;
      } else if (auto r = Value(e, depth + 1); !r) {
        return r;
      }
      if (++index == 8 && a.size() > 64) ReserveForRest(a.size(), index, begin);
    }
    // Shapes are used like a stack: arrays nested in the elements have removed theirs by now, so
    // cutting back to `shape` removes this array's own.
    if (shape != kNoShape) shapes_.resize(shape);
    if (indent_) NewLine(depth);
    out_.push_back(']');
    return Ok();
  }

  static constexpr std::size_t kNoShape = static_cast<std::size_t>(-1);

  std::size_t TakeShape() {
    shapes_.push_back(std::make_unique<RowShape>(opts_.escape_html));
    return shapes_.size() - 1;
  }

  // A nested array may add to shapes_ while Write runs and make the vector move its contents. The
  // reference survives that because the shapes sit behind unique_ptr and only the pointers move.
  // An object that does not fit is sorted in the ordinary way.
  Result<void> ShapedObject(std::size_t shape, const bj::object& o, int depth) {
    RowShape& s = *shapes_[shape];
    if (s.Fits(o)) return s.Write(*this, o, depth);
    return Object(o, depth);
  }

  // A long array of similar elements (rows of a result) gets its room once, from the size of its
  // first elements, rather than through a string that doubles many times over.
  void ReserveForRest(std::size_t count, std::size_t written, std::size_t begin) {
    // With 1000 elements whose first 8 took 800 bytes, `per` is 101, and room is added for the
    // other 992 plus an eighth: 100192 + 12524 bytes.
    const std::size_t per = (out_.size() - begin) / written + 1;
    std::size_t want = out_.size() + per * (count - written) + per * (count - written) / 8;
    // A size limit also caps the reservation, since text far beyond it will be refused anyway.
    if (opts_.max_bytes != 0) want = std::min(want, start_ + opts_.max_bytes + 64);
    if (want > out_.capacity()) out_.reserve(want);
  }

  // The keys of the last object written in an array, kept escaped: the next object with the same
  // keys in the same (sorted) order, as every row of a result has, is written without sorting or
  // escaping its keys again.
  class RowShape {
   public:
    explicit RowShape(bool escape_html) : escape_html_(escape_html) {}

    // Tells whether `o` can be written with the stored key text, and takes over its keys when they
    // differ from the last ones. Rows that alternate between two sorted key sets therefore still
    // work but are learned each time. After one object with unsorted keys the answer stays false
    // for the rest of the array.
    bool Fits(const bj::object& o) {
      if (o.size() < 2 || unsorted_) return false;
      if (o.size() == names_.size()) {
        std::size_t i = 0;
        for (const auto& kv : o) {
          const auto k = kv.key();
          // Keys are compared by position, because Write pairs the i-th value with the i-th stored
          // key.
          if (std::string_view(k.data(), k.size()) != names_[i]) break;
          ++i;
        }
        if (i == names_.size()) return true;
      }
      return Learn(o);
    }

    // Interleaves the stored key text with the values. For the keys a and b, text_ is {"a":,"b":
    // and ends_ holds 5 and 10: bytes 0 to 5, the first value, bytes 5 to 10, the second value,
    // then the brace. Must follow a Fits that returned true for the same object.
    Result<void> Write(Writer& w, const bj::object& o, int depth) {
      std::size_t i = 0, from = 0;
      for (const auto& kv : o) {
        w.out_.append(text_.data() + from, ends_[i] - from);
        from = ends_[i++];
        if (auto r = w.Value(kv.value(), depth); !r) return r;
      }
      w.out_.push_back('}');
      return Ok();
    }

   private:
    // Takes the object's keys when they are in sorted order (otherwise the ordinary path sorts).
    bool Learn(const bj::object& o) {
      names_.clear();
      ends_.clear();
      text_.clear();
      for (const auto& kv : o) {
        const auto k = kv.key();
        const std::string_view key(k.data(), k.size());
        // This is the same byte order that Object sorts by. The two must agree, or rows of one
        // array would come out with different member orders.
        if (!names_.empty() && !(names_.back() < key)) {
          names_.clear();
          unsorted_ = true;  // objects of this array are not written in key order: stop trying
          return false;
        }
        text_.push_back(names_.empty() ? '{' : ',');
        AppendStringImpl(text_, key, escape_html_);
        text_.push_back(':');
        ends_.push_back(text_.size());
        names_.emplace_back(key);
      }
      return true;
    }

    bool escape_html_;
    bool unsorted_ = false;
    std::vector<std::string> names_;  // the keys in order
    std::vector<std::size_t> ends_;   // where member i's "{"key":" (or ","key":") ends in text_
    std::string text_;
  };

  Result<void> Member(const bj::key_value_pair& kv, bool first, int depth) {
    if (!first) out_.push_back(',');
    if (indent_) NewLine(depth + 1);
    const auto k = kv.key();
    AppendStringImpl(out_, std::string_view(k.data(), k.size()), opts_.escape_html);
    out_.append(indent_ ? ": " : ":");
    return Value(kv.value(), depth + 1);
  }

  Result<void> Object(const bj::object& o, int depth) {
    if (o.empty()) {
      out_.append("{}");
      return Ok();
    }
    out_.push_back('{');
    // Without sorting, members follow the object's own iteration order, which in Boost is the
    // order of insertion unless members were erased.
    if (!opts_.sort_keys || o.size() == 1) {
      bool first = true;
      for (const auto& kv : o) {
        if (auto r = Member(kv, first, depth); !r) return r;
        first = false;
      }
    } else {
      // The members' order lives in a per-thread scratch list shared by every nesting level:
      // each level sorts its own slice at the end, so no object costs an allocation once warm.
      auto& scratch = Scratch();
      const std::size_t base = scratch.size();
      for (const auto& kv : o) scratch.push_back(&kv);
      const auto by_key = [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
        const auto ka = a->key(), kb = b->key();
        return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
      };
      const auto first = scratch.begin() + static_cast<std::ptrdiff_t>(base);
      // Members already in order cost one pass of comparisons and no sort.
      if (!std::is_sorted(first, scratch.end(), by_key)) std::sort(first, scratch.end(), by_key);
      const std::size_t end = scratch.size();
      Result<void> result = Ok();
      // The list is indexed afresh for each member because nested objects append to it and may
      // move its storage, which would leave `first` dangling. Nested levels cut the list back to
      // the size they found, so this level's slice is still in place.
      for (std::size_t i = base; i < end; ++i) {
        result = Member(*Scratch()[i], i == base, depth);
        // Leaves the loop and not the function, so that the slice is removed below after an error
        // too; otherwise pointers to this object's members would stay in the list.
        if (!result) break;
      }
      Scratch().resize(base);
      if (!result) return result;
    }
    if (indent_) NewLine(depth);
    out_.push_back('}');
    return Ok();
  }

  static std::vector<const bj::key_value_pair*>& Scratch() {
    // One list per thread keeps writers on different threads apart without a lock.
    thread_local std::vector<const bj::key_value_pair*> scratch;
    return scratch;
  }

  std::string& out_;
  WriteOptions opts_;
  bool indent_;
  std::size_t start_;  // out_'s size before this writing
  std::vector<std::unique_ptr<RowShape>> shapes_;  // one per array being written that holds objects
};

// ---------------------------------------------------------------------------------------------
// Parser: Boost's tokenizer with our own number conversion (Boost 1.81 rounds some decimal
// texts to a neighbouring double; std::from_chars is exact).

// Out-of-range text: true when the magnitude is too large for a double, false when it is too
// small (the value then becomes zero, as the other side's decoder does).
bool NumberOverflows(std::string_view s) {
  // Estimates the decimal magnitude from the text: 1e400 has one digit before the point, so 1 +
  // 400 = 401 is too large, while 0.001e-400 has two zeros after the point, so -2 - 400 = -402 is
  // too small. The sign of the result is enough because from_chars has already found the text out
  // of range.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  long long digits_before_point = 0;  // position of the first non-zero digit relative to the point
  bool seen_nonzero = false;
  long long leading_zero_fraction = 0;
  bool in_fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    const char c = s[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!seen_nonzero) {
      if (c == '0') {
        if (in_fraction) ++leading_zero_fraction;
        continue;
      }
      seen_nonzero = true;
    }
    if (!in_fraction) ++digits_before_point;
  }
  long long exp = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // The clamp keeps an exponent with very many digits from overflowing `exp`; a billion is far
      // outside a double's range either way.
      exp = std::min<long long>(exp * 10 + (s[i] - '0'), 1'000'000'000LL);
    }
    if (neg) exp = -exp;
  }
  const long long magnitude =
      (digits_before_point > 0 ? digits_before_point : -leading_zero_fraction) + exp;
  return magnitude > 0;
}

// Receives the tokenizer's events and builds the document bottom-up on `st`: scalars and keys are
// pushed as they come, and the end of an array or object folds its last `n` entries into one
// value. Returning true continues the parse; returning false with `ec` set stops it.
class Handler {
 public:
  // basic_parser requires these four limits of its handler.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string number;         // parts of a number split across buffers
  std::string out_of_range;   // the text of a number too large for a double

  // `temp` is the stack's first storage, so small documents need no allocation for it. The buffer
  // must outlive the handler.
  Handler(unsigned char* temp, std::size_t size) : st(bj::storage_ptr(), temp, size) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    // A key or string can arrive in several pieces; push_chars collects them, and the final
    // push_key or push_string joins them to its own piece.
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    // The integer 0 has lost the sign of "-0", so it is looked up in the text, whose beginning is
    // in `number` when the number came in parts.
    const bool negative_zero = i == 0 && ((!number.empty() && number[0] == '-') || (!s.empty() && s[0] == '-'));
    number.clear();
    if (negative_zero) {
      st.push_double(-0.0);  // "-0" keeps its sign, as a float
    } else {
      st.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      // `s` is just the last piece when parts were collected before, so it is joined to them and
      // the conversion sees the whole number.
      number.append(s.data(), s.size());
      text = number;
    }
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (NumberOverflows(text)) {
        // The error code cannot carry the number's text, so it is kept here for the message that
        // Parse builds.
        out_of_range.assign(text);
        ec = bj::error::exponent_overflow;
        return false;
      }
      // 1e-400 becomes 0 and -1e-400 becomes -0, without an error.
      d = (!text.empty() && text[0] == '-') ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      ec = bj::error::syntax;
      return false;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// In a failed outcome `out_of_range` is filled when the parse stopped at a number too large for a
// double and is empty otherwise.
struct ParseOutcome {
  bool ok = false;
  bj::value value;
  std::string out_of_range;
};

ParseOutcome ParseWithBoost(std::string_view text) {
  bj::parse_options opts;
  // Boost's default limit is 32 levels. SyntaxScanner works with the same constant, so the two
  // should be changed together.
  opts.max_depth = kMaxDepth;
  unsigned char temp[4096];
  bj::basic_parser<Handler> p(opts, temp, sizeof temp);
  // A value_stack has to be reset before the first value is pushed.
  p.handler().st.reset();
  bj::error_code ec;
  // The argument false says that no more input follows, so a document cut short is an error. The
  // call returns the number of bytes consumed, and a remainder means there is text after the
  // value.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  ParseOutcome outcome;
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) {
    outcome.out_of_range = std::move(p.handler().out_of_range);
    return outcome;
  }
  outcome.ok = true;
  // release() may be called only once a complete top-level value is on the stack, hence after the
  // error check.
  outcome.value = p.handler().st.release();
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Failure path: a byte-by-byte scanner that finds the first syntax error and names it the way the
// other side's decoder does.

std::string QuoteChar(unsigned char c) {
  // Within single quotes, the single quote needs a backslash and the double quote does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        // The byte is read as the code point U+0080..U+00FF; these are not printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // The byte's value is taken as a code point, so 0xC3 is shown as U+00C3 even when it began
        // a longer UTF-8 character.
        AppendUtf8(s, c);
      }
  }
  s += "'";
  return s;
}

// A state machine fed one byte at a time: `state_` says what may come next, and `stack_` has one
// entry per open object or array. The first error is kept in `err_` and ends the scan. Nothing is
// reset, so one scanner checks one text. Only syntax is judged: invalid UTF-8 and unpaired
// surrogates in strings pass, as do numbers of any size.
class SyntaxScanner {
 public:
  /// The first syntax error of `text`, or an empty string when it is one valid JSON value.
  std::string Check(std::string_view text) {
    for (const char ch : text) {
      Step(static_cast<unsigned char>(ch));
      if (!err_.empty()) return err_;
    }
    if (end_top_) return {};
    // A number has no closing mark, so a space is fed in to finish it: after 12 it leads from k1
    // through EndValue to the end of the document. The text [1 stays open and gets the message
    // below, while tru fails on this very space.
    Step(' ');
    if (!err_.empty()) return err_;
    if (end_top_) return {};
    return "unexpected end of JSON input";
  }

 private:
  enum class State {
    kBeginValueOrEmpty, kBeginValue, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kInStringEscU, kInStringEscU1, kInStringEscU12, kInStringEscU123,
    kNeg, k1, k0, kDot, kDot0, kE, kESign, kE0,
    kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul,
  };
  // An object's entry is kObjectKey until the colon after a key, then kObjectValue until the next
  // comma or the closing brace.
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };

  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  void Error(unsigned char c, const char* context) {
    err_ = "invalid character " + QuoteChar(c) + " " + context;
  }

  void Push(unsigned char c, Parse p) {
    stack_.push_back(p);
    // With 10000 levels open, the next opening bracket fails and is the character named in the
    // message.
    if (stack_.size() > kMaxDepth) Error(c, "exceeded max depth");
  }

  void Pop() {
    stack_.pop_back();
    // Closing the outermost bracket ends the document, after which EndTop lets only white space
    // pass.
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
  }

  void BeginValue(unsigned char c) {
    if (IsSpace(c)) return;
    switch (c) {
      case '{': state_ = State::kBeginStringOrEmpty; Push(c, Parse::kObjectKey); return;
      case '[': state_ = State::kBeginValueOrEmpty; Push(c, Parse::kArrayValue); return;
      case '"': state_ = State::kInString; return;
      case '-': state_ = State::kNeg; return;
      case '0': state_ = State::k0; return;
      case 't': state_ = State::kT; return;
      case 'f': state_ = State::kF; return;
      case 'n': state_ = State::kN; return;
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return;
        }
        Error(c, "looking for beginning of value");
    }
  }

  // Handles the byte after a complete value, with the top of `stack_` deciding what is allowed.
  // Strings used as keys end here as well: under kObjectKey only a colon is accepted.
  void EndValue(unsigned char c) {
    // With nothing open, the value was the whole document. `c` is already the byte behind it and
    // is checked at once, so 1x fails on the x.
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      EndTop(c);
      return;
    }
    if (IsSpace(c)) {
      state_ = State::kEndValue;
      return;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          state_ = State::kBeginValue;
          return;
        }
        Error(c, "after object key");
        return;
      case Parse::kObjectValue:
        if (c == ',') {
          // After a comma a key must follow, so the state is kBeginString and not
          // kBeginStringOrEmpty: {"a":1,} fails on the brace. Arrays do the same with kBeginValue,
          // so [1,] fails on the bracket.
          stack_.back() = Parse::kObjectKey;
          state_ = State::kBeginString;
          return;
        }
        if (c == '}') {
          Pop();
          return;
        }
        Error(c, "after object key:value pair");
        return;
      case Parse::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          return;
        }
        if (c == ']') {
          Pop();
          return;
        }
        Error(c, "after array element");
        return;
    }
  }

  void EndTop(unsigned char c) {
    if (!IsSpace(c)) Error(c, "after top-level value");
  }

  void Literal(unsigned char c, char want, State next, const char* context) {
    if (c == static_cast<unsigned char>(want)) {
      state_ = next;
    } else {
      Error(c, context);
    }
  }

  void Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) return;
        if (c == ']') {
          EndValue(c);
          return;
        }
        BeginValue(c);
        return;
      case State::kBeginValue: BeginValue(c); return;
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return;
        if (c == '}') {
          // No key was read, but EndValue accepts the closing brace only under kObjectValue, so
          // the entry is set as if a pair had just ended.
          stack_.back() = Parse::kObjectValue;
          EndValue(c);
          return;
        }
        [[fallthrough]];
      case State::kBeginString:
        if (IsSpace(c)) return;
        if (c == '"') {
          state_ = State::kInString;
          return;
        }
        Error(c, "looking for beginning of object key string");
        return;
      case State::kEndValue: EndValue(c); return;
      case State::kEndTop: EndTop(c); return;
      case State::kInString:
        if (c == '"') {
          state_ = State::kEndValue;
        } else if (c == '\\') {
          state_ = State::kInStringEsc;
        } else if (c < 0x20) {
          Error(c, "in string literal");
        }
        return;
      case State::kInStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::kInString;
            return;
          case 'u': state_ = State::kInStringEscU; return;
          default: Error(c, "in string escape code"); return;
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) {
          Error(c, "in \\u hexadecimal character escape");
          return;
        }
        // Moves one state per hex digit; after the fourth the string continues.
        state_ = state_ == State::kInStringEscU     ? State::kInStringEscU1
                 : state_ == State::kInStringEscU1  ? State::kInStringEscU12
                 : state_ == State::kInStringEscU12 ? State::kInStringEscU123
                                                    : State::kInString;
        return;
      case State::kNeg:
        if (c == '0') {
          state_ = State::k0;
        } else if (c >= '1' && c <= '9') {
          state_ = State::k1;
        } else {
          Error(c, "in numeric literal");
        }
        return;
      case State::k1:
        if (c >= '0' && c <= '9') return;
        [[fallthrough]];
      // The byte that ends a number belongs to what comes next, so it is passed to EndValue and
      // not dropped. A digit after a leading zero goes the same way: 01 fails on the 1, as text
      // after the top-level value.
      case State::k0:
        if (c == '.') {
          state_ = State::kDot;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kE;
        } else {
          EndValue(c);
        }
        return;
      case State::kDot:
        if (c >= '0' && c <= '9') {
          state_ = State::kDot0;
        } else {
          Error(c, "after decimal point in numeric literal");
        }
        return;
      case State::kDot0:
        if (c >= '0' && c <= '9') return;
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
        } else {
          EndValue(c);
        }
        return;
      case State::kE:
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return;
        }
        [[fallthrough]];
      case State::kESign:
        if (c >= '0' && c <= '9') {
          state_ = State::kE0;
        } else {
          Error(c, "in exponent of numeric literal");
        }
        return;
      case State::kE0:
        if (c >= '0' && c <= '9') return;
        EndValue(c);
        return;
      case State::kT: Literal(c, 'r', State::kTr, "in literal true (expecting 'r')"); return;
      case State::kTr: Literal(c, 'u', State::kTru, "in literal true (expecting 'u')"); return;
      case State::kTru: Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')"); return;
      case State::kF: Literal(c, 'a', State::kFa, "in literal false (expecting 'a')"); return;
      case State::kFa: Literal(c, 'l', State::kFal, "in literal false (expecting 'l')"); return;
      case State::kFal: Literal(c, 's', State::kFals, "in literal false (expecting 's')"); return;
      case State::kFals: Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')"); return;
      case State::kN: Literal(c, 'u', State::kNu, "in literal null (expecting 'u')"); return;
      case State::kNu: Literal(c, 'l', State::kNul, "in literal null (expecting 'l')"); return;
      case State::kNul: Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')"); return;
    }
  }

  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  std::string err_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads \uXXXX at text[i] (text[i] == '\\'); -1 when there is none.
int ReadEscapeU(std::string_view text, std::size_t i) {
  // The length check also covers an `i` past the end, so a caller can look for a second escape
  // behind the first without checking for one.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = HexValue(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A syntactically valid document whose strings hold invalid UTF-8 or unpaired surrogate escapes
// decodes with U+FFFD in their place. This rewrites such strings so Boost accepts them.
std::string ReplaceInvalidText(std::string_view text) {
  // Relies on SyntaxScanner having accepted `text`: quotes are then paired, and a backslash occurs
  // only inside a string with its escape behind it.
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      const int u = ReadEscapeU(text, i);
      if (u >= 0xD800 && u <= 0xDFFF) {
        const int next = ReadEscapeU(text, i + 6);
        if (u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
        continue;
      }
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      // These three bytes are U+FFFD in UTF-8; one is written for each byte that does not decode.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

Error ParseError(std::string text) { return Error::Make(Errc::kInvalidInput, std::move(text)); }

Error OutOfRange(const std::string& number) {
  return ParseError("json: cannot unmarshal number " + number + " into Go value of type float64");
}

// Changes integers to doubles in place, at every level. Above 2^53 not every integer has a double
// of its own: 9007199254740993 becomes 9007199254740992.
void NumbersToDoubleImpl(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: v = static_cast<double>(v.get_int64()); return;
    case bj::kind::uint64: v = static_cast<double>(v.get_uint64()); return;
    case bj::kind::array:
      for (auto& e : v.get_array()) NumbersToDoubleImpl(e);
      return;
    case bj::kind::object:
      for (auto& kv : v.get_object()) NumbersToDoubleImpl(kv.value());
      return;
    default: return;
  }
}

// Builds a deep copy whose members are inserted in byte order of their keys, which fixes their
// order because a Boost object iterates as it was filled. Arrays keep their order.
bj::value SortedKeysImpl(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::array: {
      bj::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(SortedKeysImpl(e));
      return out;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        const auto ka = a->key(), kb = b->key();
        return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
      });
      bj::object out;
      out.reserve(o.size());
      for (const auto* kv : members) out.emplace(kv->key(), SortedKeysImpl(kv->value()));
      return out;
    }
    default: return v;
  }
}

}  // namespace

const Error& ErrOutputTooLarge() {
  // The object is not deleted, so the reference stays valid until the process ends, even while
  // static objects are being destroyed.
  static const Error* e = new Error(Error::Make(Errc::kInvalidInput, "json: output passes the size limit"));
  return *e;
}

namespace {

// Runs one compact writing with the error handling that both Append overloads share. On failure
// the text appended so far stays in `out`, so a caller that goes on using the string has to cut it
// back itself.
template <class Write>
Result<void> AppendWith(std::string& out, WriteOptions opts, Write write) {
  try {
    const std::size_t start = out.size();
    Writer w(out, opts, false);
    if (auto r = write(w); !r) return r;
    // Value measures before it writes, so the tail can still pass the limit: for [[]] with a limit
    // of 3, one byte stood there at the last check and the finished text has 4.
    if (opts.max_bytes != 0 && out.size() - start > opts.max_bytes) return ErrOutputTooLarge();  // closing brackets
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("json: ") + e.what());
  }
}

}  // namespace

Result<void> Append(std::string& out, const boost::json::value& v, WriteOptions opts) {
  return AppendWith(out, opts, [&](Writer& w) { return w.Value(v, 0); });
}

Result<void> Append(std::string& out, const boost::json::array& a, WriteOptions opts) {
  return AppendWith(out, opts, [&](Writer& w) { return w.TopArray(a); });
}

Result<std::string> Write(const boost::json::value& v, WriteOptions opts) {
  std::string out;
  if (auto r = Append(out, v, opts); !r) return r.error();
  return out;
}

// Objects in arrays go through Object here, because shaped rows are for compact output. Empty
// arrays and objects stay [] and {} without a line break.
Result<std::string> WriteIndented(const boost::json::value& v, WriteOptions opts) {
  std::string out;
  try {
    if (auto r = Writer(out, opts, true).Value(v, 0); !r) return r.error();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("json: ") + e.what());
  }
  return out;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  AppendStringImpl(out, s, escape_html);
}

void AppendDouble(std::string& out, double d) { AppendDoubleImpl(out, d); }

// The explicit template argument selects the template above; a plain call would pick this overload
// again and recurse without end.
void AppendInteger(std::string& out, std::int64_t v) { AppendInteger<std::int64_t>(out, v); }

void AppendInteger(std::string& out, std::uint64_t v) { AppendInteger<std::uint64_t>(out, v); }

Result<boost::json::value> Parse(std::string_view text) {
  try {
    // A valid document takes this one pass; the scanner and the repair below cost time only after
    // a failure.
    auto first = ParseWithBoost(text);
    if (first.ok) return std::move(first.value);
    // Syntax is judged before number range: in [1e999,x] Boost stops at the number, yet the error
    // reported is the one about the x.
    if (std::string syntax = SyntaxScanner().Check(text); !syntax.empty()) {
      return ParseError(std::move(syntax));
    }
    if (!first.out_of_range.empty()) return OutOfRange(first.out_of_range);
    // Valid syntax that Boost refused: invalid UTF-8 or unpaired surrogates inside strings.
    auto second = ParseWithBoost(ReplaceInvalidText(text));
    if (second.ok) return std::move(second.value);
    // The first pass may have stopped at a bad string before it reached a number that is too
    // large, so the range is checked again after the repair.
    if (!second.out_of_range.empty()) return OutOfRange(second.out_of_range);
    return ParseError("json: invalid document");
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("json: ") + e.what());
  }
}

void NumbersToDouble(boost::json::value& v) { NumbersToDoubleImpl(v); }

boost::json::value SortedKeys(const boost::json::value& v) { return SortedKeysImpl(v); }

// The three number kinds share one name because JSON text has a single number type.
const char* GoKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
  }
  return "value";
}

}  // namespace connector::json
