/*
 * Builds, reads and converts the values exchanged with scripts. Factories record a kind and place
 * text, lists, rows and other data behind an untyped shared pointer; accessors use the kind to
 * cast it back, so kind and payload type must agree. Rows keep their entries in insertion order
 * and add a key index as they grow. Recursive converters produce text and JSON and read JSON; text
 * output has a form for each kind, while JSON output can fail and passes its first error up. A new
 * kind needs a case in both output converters.
 */
#include "connector/scripting/script_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>

#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"

namespace connector::scripting {

namespace bj = boost::json;

namespace {

// The accessors return references, so a value of the wrong kind needs a lasting object to refer
// to. These shared empties are never destroyed, which keeps such references valid through program
// exit.
const std::string& EmptyText() {
  static const std::string* s = new std::string();
  return *s;
}

const ValueList& EmptyList() {
  static const ValueList* l = new ValueList();
  return *l;
}

const Row& EmptyRow() {
  static const Row* r = new Row();
  return *r;
}

const Value& AbsentValue() {
  static const Value* v = new Value();
  return *v;
}

// Rows with more keys than this keep an index of them.
constexpr std::size_t kIndexFrom = 12;

}  // namespace

// An unset json means that the value has no JSON form, which makes ToJson fail; the text is there
// in either case.
struct Value::OtherData {
  std::string text;
  std::optional<std::string> json;
};

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.scalar_.b = b;
  return v;
}

// The width is recorded but not applied: Int(300, 8) still reads back as 300, so callers pass a
// number that already fits.
Value Value::Int(std::int64_t i, int bits) {
  Value v;
  v.kind_ = Kind::kInt;
  v.scalar_.i = i;
  v.bits_ = static_cast<std::uint8_t>(bits);
  v.signed_ = true;
  return v;
}

Value Value::Uint(std::uint64_t u, int bits) {
  Value v;
  v.kind_ = Kind::kInt;
  // The bits are kept in the signed field and AsUint casts them back. The largest 64-bit value is
  // held as -1, so readers must check IsSigned before choosing AsInt or AsUint.
  v.scalar_.i = static_cast<std::int64_t>(u);
  v.bits_ = static_cast<std::uint8_t>(bits);
  v.signed_ = false;
  return v;
}

Value Value::Float(double d, int bits) {
  Value v;
  v.kind_ = Kind::kFloat;
  // Rounding to float first drops digits that a 32-bit value cannot hold: 0.1 is stored as about
  // 0.10000000149. A width other than 32 is treated as 64.
  v.scalar_.d = bits == 32 ? static_cast<double>(static_cast<float>(d)) : d;
  v.bits_ = static_cast<std::uint8_t>(bits == 32 ? 32 : 64);
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  // The shared pointer remembers the deleter of the real type, so the text is destroyed correctly
  // although payload_ points to const void. Copies of the value share it.
  v.payload_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::Bytes(std::string b) {
  Value v;
  v.kind_ = Kind::kBytes;
  v.payload_ = std::make_shared<const std::string>(std::move(b));
  return v;
}

Value Value::List(ValueList items, ListOf of) {
  Value v;
  v.kind_ = Kind::kList;
  v.of_ = of;
  v.payload_ = std::make_shared<const ValueList>(std::move(items));
  return v;
}

// Leaves the payload null, which is what tells an absent list from an empty one: JSON gives null
// for the first and [] for the second.
Value Value::AbsentList(ListOf of) {
  Value v;
  v.kind_ = Kind::kList;
  v.of_ = of;
  return v;
}

Value Value::FromRow(std::shared_ptr<const Row> row) {
  Value v;
  v.kind_ = Kind::kRow;
  // A null pointer becomes an empty row, so a row value has a payload and AsRow can dereference it
  // unchecked. A given row is shared, not copied, and keeps its identity.
  v.payload_ = row ? std::shared_ptr<const void>(std::move(row)) : std::make_shared<const Row>();
  return v;
}

Value Value::FromRow(Row row) { return FromRow(std::make_shared<const Row>(std::move(row))); }

Value Value::Other(std::string text, std::optional<std::string> json_text) {
  Value v;
  v.kind_ = Kind::kOther;
  v.payload_ = std::make_shared<const OtherData>(OtherData{std::move(text), std::move(json_text)});
  return v;
}

// Kinds without text, numbers included, give an empty string; use DefaultText to have a number
// written out.
const std::string& Value::AsText() const {
  switch (kind_) {
    case Kind::kText:
    case Kind::kBytes: return *static_cast<const std::string*>(payload_.get());
    case Kind::kOther: return static_cast<const OtherData*>(payload_.get())->text;
    default: return EmptyText();
  }
}

const std::optional<std::string>& Value::OtherJson() const {
  static const std::optional<std::string>* none = new std::optional<std::string>();
  return kind_ == Kind::kOther ? static_cast<const OtherData*>(payload_.get())->json : *none;
}

const ValueList& Value::Items() const {
  // The payload test is needed besides the kind, because an absent list is a list without a
  // payload.
  return kind_ == Kind::kList && payload_ ? *static_cast<const ValueList*>(payload_.get()) : EmptyList();
}

const Row& Value::AsRow() const {
  return kind_ == Kind::kRow ? *static_cast<const Row*>(payload_.get()) : EmptyRow();
}

std::shared_ptr<const Row> Value::RowPtr() const {
  if (kind_ != Kind::kRow) return nullptr;
  // The cast shares ownership, so the row outlives the Value it was taken from for as long as the
  // pointer is held.
  return std::static_pointer_cast<const Row>(payload_);
}

// ---- Row

void Row::Set(std::string key, Value v) {
  // Small rows have an empty index, so this lookup misses and the scan below decides. Once the
  // index exists it covers every key, and a miss here means that the key is new.
  if (auto it = index_.find(key); it != index_.end()) {
    entries_[it->second].second = std::move(v);
    return;
  }
  if (index_.empty()) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(v);
        return;
      }
    }
  }
  // With 12 entries present, adding a 13th key first indexes positions 0 to 11 and then the new
  // key at 12. From then on each new key goes into the index too.
  if (!index_.empty() || entries_.size() >= kIndexFrom) {
    if (index_.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    // The current size is the position the entry takes in the push below, so this must come first;
    // the key is copied here and moved there. Positions stay right when the vector reallocates,
    // and entries are never removed.
    index_.emplace(key, entries_.size());
  }
  entries_.emplace_back(std::move(key), std::move(v));
}

// The returned pointer refers into the entry vector, so setting a new key may invalidate it. The
// index is searched by string view without building a string.
const Value* Row::Find(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const Value& Row::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : AbsentValue();
}

// ---- Default text form

namespace {

void AppendBytesV(std::string& out, const std::string& b) {
  out.push_back('[');
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    // The unsigned cast makes byte 0xFF print as 255 rather than -1. The bytes of "Hi" give "[72
    // 105]".
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  out.push_back(']');
}

void AppendText(std::string& out, const Value& v, int depth) {
  // Text output cuts off with "..." where ToJsonImpl reports an error, so logging a very deep
  // value still works and the recursion stays bounded.
  if (depth > kMaxValueDepth) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::kAbsent: out += "<nil>"; return;
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::kInt:
      out += v.IsSigned() ? std::to_string(v.AsInt()) : std::to_string(v.AsUint());
      return;
    case Kind::kFloat:
      // Narrowing a 32-bit value back to float lets the formatter see the original number instead
      // of the extra digits that widening brought in.
      out += v.Bits() == 32 ? gofmt::FloatV32(static_cast<float>(v.AsFloat())) : gofmt::FloatV(v.AsFloat());
      return;
    case Kind::kText:
    case Kind::kOther: out += v.AsText(); return;
    case Kind::kBytes: AppendBytesV(out, v.AsText()); return;
    case Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.Items()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::kRow: {
      std::vector<const Row::Entry*> entries;
      entries.reserve(v.AsRow().size());
      for (const auto& e : v.AsRow()) entries.push_back(&e);
      // Sorts pointers, leaving the shared row in its own order. Keys compare by byte, so "B"
      // comes before "a"; a row set as b=1, a=2 prints "map[a:2 b:1]".
      std::sort(entries.begin(), entries.end(), [](const Row::Entry* a, const Row::Entry* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (const Row::Entry* e : entries) {
        if (!first) out.push_back(' ');
        first = false;
        out += e->first;
        out.push_back(':');
        AppendText(out, e->second, depth + 1);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

void AppendDefaultText(std::string& out, const Value& v) { AppendText(out, v, 0); }

std::string DefaultText(const Value& v) {
  std::string out;
  AppendText(out, v, 0);
  return out;
}

// ---- JSON

namespace {

// The flag is handed down to nested elements, so one call treats all numbers alike. As floats,
// integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
Value FromJsonImpl(const bj::value& v, bool numbers_as_floats) {
  switch (v.kind()) {
    case bj::kind::null: return Value();
    case bj::kind::bool_: return Value::Bool(v.get_bool());
    case bj::kind::int64:
      return numbers_as_floats ? Value::Float(static_cast<double>(v.get_int64())) : Value::Int(v.get_int64());
    case bj::kind::uint64:
      return numbers_as_floats ? Value::Float(static_cast<double>(v.get_uint64())) : Value::Uint(v.get_uint64());
    case bj::kind::double_: return Value::Float(v.get_double());
    case bj::kind::string: return Value::Text(std::string(v.get_string()));
    case bj::kind::array: {
      ValueList items;
      items.reserve(v.get_array().size());
      for (const bj::value& e : v.get_array()) items.push_back(FromJsonImpl(e, numbers_as_floats));
      return Value::List(std::move(items));
    }
    case bj::kind::object: {
      Row row;
      row.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) row.Set(std::string(kv.key()), FromJsonImpl(kv.value(), numbers_as_floats));
      return Value::FromRow(std::move(row));
    }
  }
  return Value();
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i rather than subtracting from the unsigned size avoids wrapping around for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes are left over, and padding fills the group to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Error Unsupported(const char* what) {
  return Error::Make(Errc::kInvalidInput, std::string("json: unsupported value: ") + what);
}

Result<bj::value> ToJsonImpl(const Value& v, int depth) {
  if (depth > kMaxValueDepth) return Error::Make(Errc::kInvalidInput, "json: value nested too deeply");
  switch (v.kind()) {
    case Kind::kAbsent: return bj::value(nullptr);
    case Kind::kBool: return bj::value(v.AsBool());
    case Kind::kInt:
      if (v.IsSigned()) return bj::value(v.AsInt());
      return bj::value(v.AsUint());
    case Kind::kFloat: {
      double d = v.AsFloat();
      // JSON has no notation for NaN or infinity, so these fail here and make the enclosing list
      // or row fail as well.
      if (std::isnan(d)) return Unsupported("NaN");
      if (std::isinf(d)) return Unsupported(d > 0 ? "+Inf" : "-Inf");
      if (v.Bits() == 32) {
        // A float32 is written with its own shortest digits.
        char buf[32];
        // Without a format, to_chars writes the shortest digits that identify the float, and
        // reading them back as a double gives 0.1 instead of 0.10000000149. It writes no
        // terminator, which strtod needs, hence the zero added after it.
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(d));
        *r.ptr = '\0';
        d = std::strtod(buf, nullptr);
      }
      return bj::value(d);
    }
    case Kind::kText: return bj::value(bj::string_view(v.AsText()));
    case Kind::kBytes: return bj::value(bj::string_view(Base64(v.AsText())));
    case Kind::kOther: {
      const auto& js = v.OtherJson();
      if (!js) return Error::Make(Errc::kInvalidInput, "json: unsupported type: " + v.AsText());
      // Parsing embeds the stored form as real JSON; passing the text on directly would yield a
      // quoted string.
      auto parsed = json::Parse(*js);
      if (!parsed.ok()) return parsed.error();
      return std::move(*parsed);
    }
    case Kind::kList: {
      if (v.IsAbsentList()) return bj::value(nullptr);
      bj::array a;
      a.reserve(v.Items().size());
      for (const Value& e : v.Items()) {
        auto j = ToJsonImpl(e, depth + 1);
        // The first element that fails ends the conversion, and the partly built array is dropped.
        if (!j.ok()) return j.error();
        a.push_back(std::move(*j));
      }
      return bj::value(std::move(a));
    }
    case Kind::kRow: {
      bj::object o;
      o.reserve(v.AsRow().size());
      for (const auto& [k, e] : v.AsRow()) {
        auto j = ToJsonImpl(e, depth + 1);
        if (!j.ok()) return j.error();
        o[k] = std::move(*j);
      }
      return bj::value(std::move(o));
    }
  }
  return bj::value(nullptr);
}

}  // namespace

Value FromJson(const bj::value& v) { return FromJsonImpl(v, false); }
Value FromJsonArgs(const bj::value& v) { return FromJsonImpl(v, true); }

Result<bj::value> ToJson(const Value& v) { return ToJsonImpl(v, 0); }

Result<bj::object> ToJsonObject(const Value& v) {
  // Checking the kind first guarantees that the conversion yields an object, which get_object
  // below relies on.
  if (v.kind() != Kind::kRow) return Error::Make(Errc::kInvalidInput, "value is not a row");
  auto j = ToJsonImpl(v, 0);
  if (!j.ok()) return j.error();
  return std::move(j->get_object());
}

}  // namespace connector::scripting
