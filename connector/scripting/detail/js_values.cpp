// Values between JavaScript and the host, text forms and the exceptions the engine raises.
#include <time.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <js/BigInt.h>
#include <js/Date.h>
#include <js/SavedFrameAPI.h>
#include <js/Symbol.h>

#include "connector/scripting/detail/calendar.hpp"
#include "connector/scripting/detail/js_engine.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/limits.hpp"
#include "connector/support/utf8.hpp"

namespace connector::scripting::detail {

namespace {

// ---- errors the engine throws

enum ErrorNumber : unsigned { kTypeErrorNumber = 0, kHostErrorNumber = 1 };

// Entries are looked up by ErrorNumber, so the two must keep the same order. Each format is
// nothing but its one argument, so the caller's text becomes the whole message; the last field
// picks TypeError or plain Error as the class the script sees.
const JSErrorFormatString kErrorFormats[] = {
    {"HostTypeError", "{0}", 1, JSEXN_TYPEERR},
    {"HostError", "{0}", 1, JSEXN_ERR},
};

// The bound is the length of kErrorFormats and has to grow with it, or a new number would get null
// here.
const JSErrorFormatString* GetErrorFormat(void*, const unsigned number) {
  return number < 2 ? &kErrorFormats[number] : nullptr;
}

// Kinds of host lists remembered for arrays made from them.
enum ListMark : int32_t { kMarkTexts = 1, kMarkRows = 2, kMarkAbsentAny = 3, kMarkAbsentRows = 4, kMarkAbsentTexts = 5 };

// Absence is tested first because an absent list has an element type too. A result of 0 means
// there is nothing worth remembering: a present list of mixed values.
int32_t MarkOf(const Value& list) {
  if (list.IsAbsentList()) {
    switch (list.ElementsAre()) {
      case ListOf::kRows: return kMarkAbsentRows;
      case ListOf::kTexts: return kMarkAbsentTexts;
      case ListOf::kAny: return kMarkAbsentAny;
    }
  }
  switch (list.ElementsAre()) {
    case ListOf::kRows: return kMarkRows;
    case ListOf::kTexts: return kMarkTexts;
    case ListOf::kAny: return 0;
  }
  return 0;
}

// Returns the ListMark stored by MarkList, or 0 when there is no run, no map or no entry. A failed
// lookup is cleared rather than passed on, since losing a mark only turns the result into a plain
// list.
int32_t GetMark(JSContext* cx, JS::HandleObject array) {
  JsRun* run = CurrentJsRun();
  if (!run || !run->marks || !*run->marks) return 0;
  JS::RootedObject map(cx, *run->marks);
  JS::RootedValue got(cx);
  if (!JS::GetWeakMapEntry(cx, map, array, &got)) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return got.isInt32() ? got.toInt32() : 0;
}

// True when the run must stop now (its deadline passed): long native loops ask every so often.
bool DeadlinePassed() {
  JsRun* run = CurrentJsRun();
  if (!run || !run->slot) return false;
  // An abandoned slot stops the run even before its deadline. The callers then return false
  // without throwing, so the stop reason set below is what tells this apart from a script error.
  if (Clock::now() < run->slot->deadline() && !run->slot->Abandoned()) return false;
  run->stop = StopReason::kDeadline;
  return true;
}

// Go's time.Time String() of an instant in the local zone: "2006-01-02 15:04:05.5 -0700 MST".
std::string GoTimeText(std::int64_t secs, int nanos) {
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  const bool have = localtime_r(&t, &tm) != nullptr;
  // If the local zone can't be read, the text falls back to offset 0 and the name UTC.
  const int offset = have ? static_cast<int>(tm.tm_gmtoff) : 0;
  // The offset is added before the split, so the fields show local wall time and not UTC.
  const Civil c = CivilFromUnix(secs + offset);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (nanos > 0) {
    // Padding to nine digits comes before trimming, so leading zeros survive: 500000000 gives ".5"
    // and 1000000 gives ".001".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The sign is taken off first so that hours and minutes divide cleanly: -12600 seconds becomes 3
  // and 30, printed as "-0330".
  const int a = std::abs(offset);
  out += fmt::format(" {}{:02}{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  out += " ";
  out += have && tm.tm_zone ? tm.tm_zone : "UTC";
  return out;
}

// Walks a JavaScript value depth first and builds the host Value from it. The path of open objects
// catches cycles and the running size bounds the result; since the size is never reset, one
// instance serves one export.
class Exporter {
 public:
  Exporter(JSContext* cx, RowIdentity* rows) : cx_(cx), rows_(rows), path_(cx) {}

  // False means either that an exception is pending or that the deadline stopped the run. The
  // object tests go from special to general: functions and dates have to be caught before the
  // array and plain object branches, which would otherwise walk their properties.
  bool Export(JS::HandleValue v, Value* out, int depth) {
    if (v.isUndefined() || v.isNull()) {
      *out = Value();
      return Charge(8);
    }
    if (v.isBoolean()) {
      *out = Value::Bool(v.toBoolean());
      return Charge(8);
    }
    if (v.isInt32()) {
      *out = Value::Int(v.toInt32());
      return Charge(8);
    }
    if (v.isDouble()) {
      const double d = v.toDouble();
      constexpr double kLimit = 9007199254740992.0;  // 2^53
      // Whole numbers up to 2^53 in size become integers, so 3.0 arrives as 3. Fractions, NaN,
      // infinities and larger numbers stay floats, and so does -0, whose sign an integer would
      // lose.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kLimit && !(d == 0 && std::signbit(d))) {
        *out = Value::Int(static_cast<std::int64_t>(d));
      } else {
        *out = Value::Float(d);
      }
      return Charge(8);
    }
    if (v.isString()) {
      std::string s;
      if (!StringToUtf8(cx_, v.toString(), &s)) return false;
      if (!Charge(s.size() + 8)) return false;
      *out = Value::Text(std::move(s));
      return true;
    }
    if (v.isBigInt()) {
      std::int64_t i = 0;
      // A BigInt within 64 signed bits stays exact; a larger one is rounded to the nearest double,
      // so 2^64 + 1 arrives as 2^64.
      if (JS::BigIntFits(v.toBigInt(), &i)) {
        *out = Value::Int(i);
      } else {
        *out = Value::Float(JS::BigIntToNumber(v.toBigInt()));
      }
      return Charge(8);
    }
    if (v.isSymbol()) {
      *out = Value::Other("symbol");
      return Charge(8);
    }
    if (!v.isObject()) {
      *out = Value();
      return true;
    }
    JS::RootedObject obj(cx_, &v.toObject());
    // The outermost value has depth 0, so the deepest object accepted sits at kMaxValueDepth - 1.
    // This also bounds the native recursion and the length of the path scanned below.
    if (depth >= kMaxValueDepth) {
      ThrowHostError(cx_, fmt::format("valor aninhado demais para ser convertido (mais de {} níveis)", kMaxValueDepth));
      return false;
    }
    // Only the ancestors of the current object are compared. An object reached twice through
    // siblings is no cycle and is simply exported twice.
    for (JSObject* seen : path_) {
      if (seen == obj) {
        ThrowHostError(cx_, "valor cíclico não pode ser convertido");
        return false;
      }
    }
    if (JS::IsCallable(obj)) {
      *out = Value::Other("function");
      return Charge(8);
    }
    bool is_date = false;
    if (!JS::ObjectIsDate(cx_, obj, &is_date)) return false;
    if (is_date) return ExportDate(obj, out);
    bool is_array = false;
    if (!JS::IsArrayObject(cx_, obj, &is_array)) return false;
    // The object must be on the path before its children are visited, and it comes off again
    // whether or not they succeed, so siblings never see it as an ancestor.
    if (!path_.append(obj)) return false;
    const bool ok = is_array ? ExportArray(obj, out, depth) : ExportObject(obj, out, depth);
    path_.popBack();
    return ok;
  }

 private:
  // The total covers the whole walk, not one branch, and an object reached twice is charged twice.
  // The sizes are rough: 8 bytes for a scalar, the UTF-8 length plus 8 for a text. Arrays add
  // nothing beyond their elements.
  bool Charge(std::size_t bytes) {
    used_ += bytes;
    if (used_ <= kMaxResultJsonBytes) return true;
    ThrowHostError(cx_, fmt::format("valor grande demais para ser convertido (mais de {} MiB)", kMaxResultJsonBytes >> 20));
    return false;
  }

  bool ExportDate(JS::HandleObject obj, Value* out) {
    double ms = 0;
    if (!js::DateGetMsecSinceEpoch(cx_, obj, &ms)) return false;
    // An invalid Date holds NaN as its time and becomes an absent value.
    if (!std::isfinite(ms)) {
      *out = Value();
      return Charge(8);
    }
    // Floor, not truncation, keeps the nanoseconds from going negative before 1970: -1500 ms gives
    // -2 seconds and 500000000 nanoseconds.
    const auto secs = static_cast<std::int64_t>(std::floor(ms / 1000));
    const int nanos = static_cast<int>(std::llround((ms - static_cast<double>(secs) * 1000) * 1e6));
    const int offset = LocalOffset(secs);
    // The JSON form is a quoted RFC 3339 time, while the text form follows Go's layout; both use
    // the local offset.
    std::string json = "\"" + gofmt::RFC3339Nano(secs, nanos, offset) + "\"";
    *out = Value::Other(GoTimeText(secs, nanos), std::move(json));
    return Charge(40);
  }

  bool ExportArray(JS::HandleObject obj, Value* out, int depth) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx_, obj, &length)) return false;
    const int32_t mark = GetMark(cx_, obj);
    ValueList items;
    // The length is only a claim, as a sparse array can report billions of elements, so the memory
    // reserved up front stops at 65536 entries.
    items.reserve(std::min<uint32_t>(length, 1u << 16));
    JS::RootedValue e(cx_);
    bool all_texts = true, all_rows = true;
    for (uint32_t i = 0; i < length; ++i) {
      // The clock is read once every 4096 elements, first at index 4095, so short arrays never pay
      // for it.
      if ((i & 4095) == 4095 && DeadlinePassed()) return false;
      // Holes read as undefined and so become absent values. This read can run a script's getter,
      // which is why it may fail.
      if (!JS_GetElement(cx_, obj, i, &e)) return false;
      Value item;
      if (!Export(e, &item, depth + 1)) return false;
      all_texts = all_texts && item.kind() == Kind::kText;
      all_rows = all_rows && item.kind() == Kind::kRow;
      // Only rows directly inside the outermost array are remembered, so that ImportImpl can hand
      // back the same object. The index is taken before the append and so equals the object's
      // slot. The key is the row's address, taken before the move into the list, so moving a Value
      // must leave its Row in place.
      if (rows_ && depth == 0 && item.kind() == Kind::kRow && e.isObject()) {
        rows_->index.emplace(&item.AsRow(), rows_->objects.length());
        if (!rows_->objects.append(&e.toObject())) return false;
      }
      items.push_back(std::move(item));
    }
    // A mark counts only while the contents still agree with it: a marked text array into which
    // the script pushed a number comes back as a plain list. An empty array passes both checks and
    // keeps its kind.
    switch (mark) {
      case kMarkTexts:
        if (all_texts) {
          *out = Value::List(std::move(items), ListOf::kTexts);
          return true;
        }
        break;
      case kMarkRows:
        if (all_rows) {
          *out = Value::List(std::move(items), ListOf::kRows);
          return true;
        }
        break;
      case kMarkAbsentAny:
      case kMarkAbsentRows:
      case kMarkAbsentTexts:
        // An absent list reaches the script as an empty array. Left empty, it returns as absent
        // with its element type; once something is added it is an ordinary list.
        if (items.empty()) {
          *out = Value::AbsentList(mark == kMarkAbsentRows    ? ListOf::kRows
                                   : mark == kMarkAbsentTexts ? ListOf::kTexts
                                                              : ListOf::kAny);
          return true;
        }
        break;
      default: break;
    }
    *out = Value::List(std::move(items));
    return true;
  }

  bool ExportObject(JS::HandleObject obj, Value* out, int depth) {
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    // Collects the object's own enumerable keys; symbol keys and inherited properties are left
    // out.
    if (!JS_Enumerate(cx_, obj, &ids)) return false;
    Row row;
    row.reserve(ids.length());
    JS::RootedValue key(cx_), e(cx_);
    for (std::size_t i = 0; i < ids.length(); ++i) {
      if ((i & 4095) == 4095 && DeadlinePassed()) return false;
      std::string name;
      // Index-like keys arrive as integers, so each key goes through its text form: {7: "a"} gives
      // the name "7".
      if (!JS_IdToValue(cx_, ids[i], &key) || !TextForm(cx_, key, &name)) return false;
      if (!JS_GetPropertyById(cx_, obj, ids[i], &e)) return false;
      Value item;
      if (!Export(e, &item, depth + 1)) return false;
      if (!Charge(name.size())) return false;
      row.Set(std::move(name), std::move(item));
    }
    *out = Value::FromRow(std::move(row));
    return Charge(8);
  }

  JSContext* cx_;
  RowIdentity* rows_;
  JS::RootedVector<JSObject*> path_;
  std::size_t used_ = 0;
};

// Defining instead of assigning makes every key an own property, so a row with a "__proto__"
// column gets a plain field and doesn't change the object's prototype. The explicit length keeps
// NUL characters in keys.
bool DefineKey(JSContext* cx, JS::HandleObject obj, std::string_view key, JS::HandleValue v) {
  const std::u16string name = Utf8ToUtf16(key);
  return JS_DefineUCProperty(cx, obj, name.data(), name.size(), v, JSPROP_ENUMERATE);
}

// Builds the JavaScript value for a host Value, depth first. False leaves an exception pending.
// The depth limit is ten times the one for export, so values deeper than a script could return can
// still be passed in.
bool ImportImpl(JSContext* cx, const Value& v, JS::MutableHandleValue out, RowIdentity* rows, int depth) {
  if (depth > 10 * kMaxValueDepth) {
    ThrowHostError(cx, "valor aninhado demais para ser convertido");
    return false;
  }
  switch (v.kind()) {
    case Kind::kAbsent: out.setNull(); return true;
    case Kind::kBool: out.setBoolean(v.AsBool()); return true;
    case Kind::kInt:
      if (v.IsSigned()) {
        const std::int64_t i = v.AsInt();
        // Integers outside 32 bits become doubles and are exact only up to 2^53: 9007199254740993
        // turns into 9007199254740992.
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
          out.setInt32(static_cast<int32_t>(i));
        } else {
          out.setDouble(static_cast<double>(i));
        }
      } else {
        out.setNumber(static_cast<double>(v.AsUint()));
      }
      return true;
    // The engine keeps type tags in the NaN bit patterns of its values, so a NaN with arbitrary
    // bits has to be made canonical first.
    case Kind::kFloat: out.set(JS::CanonicalizedDoubleValue(v.AsFloat())); return true;
    case Kind::kText:
    case Kind::kBytes:
    case Kind::kOther: {
      // Bytes and special values reach the script as plain strings; the JSON form of a special
      // value is not carried over.
      JSString* s = NewString(cx, v.AsText());
      if (!s) return false;
      out.setString(s);
      return true;
    }
    case Kind::kList: {
      const ValueList& items = v.Items();
      JS::RootedObject array(cx, JS::NewArrayObject(cx, items.size()));
      if (!array) return false;
      JS::RootedValue e(cx);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!ImportImpl(cx, items[i], &e, rows, depth + 1)) return false;
        if (!JS_DefineElement(cx, array, static_cast<uint32_t>(i), e, JSPROP_ENUMERATE)) return false;
      }
      // Without the mark, the array would lose its element type, or the fact that it was absent,
      // on the way back through ExportArray.
      if (!MarkList(cx, array, v)) return false;
      out.setObject(*array);
      return true;
    }
    case Kind::kRow: {
      if (rows) {
        // A row exported earlier gives back its original object, so identity comparisons hold and
        // changes the script made to it stay visible. The match is by address, so a copy of the
        // row gets a fresh object.
        if (auto it = rows->index.find(&v.AsRow()); it != rows->index.end()) {
          out.setObject(*rows->objects[it->second]);
          return true;
        }
      }
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue e(cx);
      for (const auto& [k, item] : v.AsRow()) {
        if (!ImportImpl(cx, item, &e, rows, depth + 1)) return false;
        if (!DefineKey(cx, obj, k, e)) return false;
      }
      out.setObject(*obj);
      return true;
    }
  }
  out.setNull();
  return true;
}

}  // namespace

// Each call has its own size budget and path. Passing null for rows turns off the memory of row
// objects.
bool ExportValue(JSContext* cx, JS::HandleValue v, Value* out, RowIdentity* rows) {
  Exporter e(cx, rows);
  return e.Export(v, out, 0);
}

bool ImportValue(JSContext* cx, const Value& v, JS::MutableHandleValue out, RowIdentity* rows) {
  return ImportImpl(cx, v, out, rows, 0);
}

// Having nothing to mark, or no map to keep marks in, counts as success. The mark lives in a weak
// map keyed by the array, so scripts see no extra property and the entry doesn't keep the array
// alive.
bool MarkList(JSContext* cx, JS::HandleObject array, const Value& list) {
  const int32_t mark = MarkOf(list);
  JsRun* run = CurrentJsRun();
  if (mark == 0 || !run || !run->marks || !*run->marks) return true;
  JS::RootedObject map(cx, *run->marks);
  JS::RootedValue value(cx, JS::Int32Value(mark));
  return JS::SetWeakMapEntry(cx, map, array, value);
}

bool StringToUtf8(JSContext* cx, JSString* str, std::string* out) {
  JS::RootedString s(cx, str);
  // Joining a string built from pieces can allocate and trigger a collection, so it has to happen
  // before the no-GC scope, in which the raw character pointers are used.
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) return false;
  JS::AutoCheckCannotGC nogc;
  std::size_t len = 0;
  out->clear();
  if (JS::StringHasLatin1Chars(s)) {
    const JS::Latin1Char* chars = JS_GetLatin1StringCharsAndLength(cx, nogc, s, &len);
    if (!chars) return false;
    out->reserve(len);
    // Each Latin-1 unit is a code point of its own, and those from 0x80 up take two bytes: 0xE9
    // becomes C3 A9. The reserved size is therefore only a minimum.
    for (std::size_t i = 0; i < len; ++i) AppendUtf8(*out, chars[i]);
    return true;
  }
  const char16_t* chars = JS_GetTwoByteStringCharsAndLength(cx, nogc, s, &len);
  if (!chars) return false;
  *out = Utf16ToUtf8(len, [chars](std::size_t i) { return chars[i]; });
  return true;
}

JSString* NewString(JSContext* cx, std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // The narrow copy reads each byte as one Latin-1 character, which matches UTF-8 only for ASCII;
  // C3 A9 would turn into two characters, so other texts go through UTF-16.
  if (ascii) return JS_NewStringCopyN(cx, utf8.data(), utf8.size());
  const std::u16string units = Utf8ToUtf16(utf8);
  return JS_NewUCStringCopyN(cx, units.data(), units.size());
}

// Conversion can run the script's own toString and can throw, as it does for symbols. On false the
// exception is still pending, and the caller must pass it on or clear it.
bool TextForm(JSContext* cx, JS::HandleValue v, std::string* out) {
  if (v.isString()) return StringToUtf8(cx, v.toString(), out);
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) return false;
  return StringToUtf8(cx, s, out);
}

namespace {
// The engine reads the text of a reported error as a C string; a text holding a NUL byte (a
// database's or a server's message may) is put back whole as the error's message.
void ReportError(JSContext* cx, unsigned number, const std::string& message) {
  JS_ReportErrorNumberUTF8(cx, GetErrorFormat, nullptr, number, message.c_str());
  if (message.find('\0') == std::string::npos) return;
  JS::ExceptionStack stack(cx);
  // The exception is taken off the context while its message is replaced, then put back with its
  // original stack. If the replacement fails, that second error is dropped and the shortened
  // message stands.
  if (!JS::StealPendingExceptionStack(cx, &stack)) return;
  if (stack.exception().isObject()) {
    JS::RootedObject error(cx, &stack.exception().toObject());
    JS::RootedString whole(cx, NewString(cx, message));
    JS::RootedValue v(cx);
    if (whole) v.setString(whole);
    if (!whole || !JS_SetProperty(cx, error, "message", v)) JS_ClearPendingException(cx);
  }
  JS::SetPendingExceptionStack(cx, stack);
}
}  // namespace

void ThrowTypeError(JSContext* cx, const std::string& message) { ReportError(cx, kTypeErrorNumber, message); }

void ThrowHostError(JSContext* cx, const std::string& message) { ReportError(cx, kHostErrorNumber, message); }

// Takes the pending exception off the context and turns it into text. Failures on the way are
// cleared and replaced by fallbacks, so the caller always gets a text.
std::string TakeExceptionText(JSContext* cx, bool with_position) {
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) {
    JS_ClearPendingException(cx);
    return "exceção desconhecida";
  }
  JS::RootedValue exn(cx, stack.exception());
  std::string text;
  bool have_position = false;
  uint32_t line = 0, column = 0;
  // Reads a property's text form; a getter that throws leaves the fallback.
  auto property_text = [&](JS::HandleObject obj, const char* name, std::string* out) {
    JS::RootedValue p(cx);
    if (!JS_GetProperty(cx, obj, name, &p)) {
      JS_ClearPendingException(cx);
      return false;
    }
    if (p.isUndefined()) return false;
    if (!TextForm(cx, p, out)) {
      JS_ClearPendingException(cx);
      return false;
    }
    return true;
  };
  if (exn.isObject()) {
    JS::RootedObject obj(cx, &exn.toObject());
    // Only real Error objects have a report. Name and message are read from the object first, as
    // the script may have changed them, and the report's message is the fallback.
    if (JSErrorReport* report = JS_ErrorFromException(cx, obj)) {
      std::string name = "Error", message;
      property_text(obj, "name", &name);
      if (!property_text(obj, "message", &message) && report->message()) message = report->message().c_str();
      // Joins only the parts present: "TypeError" and "x is null" give "TypeError: x is null", and
      // an empty part drops the colon too.
      text = name.empty() ? message : message.empty() ? name : name + ": " + message;
      line = report->lineno;
      column = report->column + 1;
      have_position = line > 0;
    }
  }
  // Covers thrown values that aren't errors, so throw "x" gives "x", and errors whose name and
  // message are both empty.
  if (text.empty() && !TextForm(cx, exn, &text)) {
    JS_ClearPendingException(cx);
    text = "exceção";
  }
  // A thrown value without a report has no position of its own, so the top frame of the stack
  // saved at the throw supplies it.
  if (!have_position && stack.stack()) {
    JS::RootedObject frame(cx, stack.stack());
    uint32_t l = 0, c = 0;
    if (JS::GetSavedFrameLine(cx, nullptr, frame, &l) == JS::SavedFrameResult::Ok &&
        JS::GetSavedFrameColumn(cx, nullptr, frame, &c) == JS::SavedFrameResult::Ok && l > 0) {
      line = l;
      column = c;
      have_position = true;
    }
  }
  if (have_position && with_position) text += fmt::format(" at <eval>:{}:{}", line, column);
  return text;
}

}  // namespace connector::scripting::detail
