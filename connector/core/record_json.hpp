#pragma once
// Building blocks for the JSON form of plain records (configuration, dictionaries): one table of
// fields per record drives writing and both readers, so keys, order and omitempty rules are
// written down once. Internal to the configuration code; other modules use the AppendJson /
// FromJson functions of config_manager.hpp and data_dictionary.hpp.
//
// Writing follows Go's encoding/json: fields in table order, omitempty fields left out when empty,
// maps with sorted keys, strings with Go's escapes.
//
// Reading follows Go's decoder:
//  - a member of the wrong JSON type fails the read with Go's text ("json: cannot unmarshal string
//    into Go struct field DataSource.port of type int64"); like Go, the first such error is kept
//    and reported at the end, while a time that does not parse stops the read at once;
//  - null and missing keys leave a field as it is; unknown keys are ignored; keys match
//    case-insensitively when no field has the exact key.
// Two readers share the tables: DecodeText() reads straight from the text's parser events (no
// document tree: fast, little memory) and Decode() reads an already parsed value.
//
// Field flags for lenient parts of a document (members of free JSON objects that the agent
// converts, where Go went through interface{}):
//  - kLenient: inside the value, a direct member of the wrong kind is ignored instead of failing;
//    it carries over to nested records and maps;
//  - kTolerantList: the value is a list whose elements that do not decode (or are not objects)
//    are dropped;
//  - kFloatNumbers: numbers inside the value were float64s: 100.0 reads as the integer 100.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/core/timestamp.hpp"
#include "connector/support/error.hpp"

namespace connector::core::recjson {

namespace bj = boost::json;

/// A member holding any JSON object (Go's map[string]interface{}); null when absent or null.
struct JsonObjectRef {
  bj::value value;  // an object, or null
  const bj::object* object() const { return value.if_object(); }
};

/// A member that must be valid for its Go type but whose value is not used.
struct IgnoredString {};
struct IgnoredTime {};

inline constexpr std::uint8_t kLenient = 1;
inline constexpr std::uint8_t kTolerantList = 2;
inline constexpr std::uint8_t kFloatNumbers = 4;

class Reader;
class StreamDecoder;
struct TargetOps;

/// Where the streaming reader puts one value: the object and the operations of its type.
struct ValueTarget {
  void* ptr = nullptr;
  const TargetOps* ops = nullptr;
};

template <class T>
struct FieldDef {
  std::string_view key;
  bool omitempty;
  std::uint8_t flags;
  void (*read)(Reader&, const bj::value&, T&);
  void (*write)(std::string&, const T&);
  bool (*empty)(const T&);
  ValueTarget (*target)(T&);
};

/// Every record type read or written through this file specialises RecordTraits with its Go type
/// name and its field table.
template <class T>
struct RecordTraits;

template <class T>
concept Record = requires {
  { RecordTraits<T>::kName } -> std::convertible_to<std::string_view>;
  RecordTraits<T>::Fields();
};

/// Finds the field of `key`: the exact key first, then one equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
template <class T>
const FieldDef<T>* MatchField(std::span<const FieldDef<T>> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

template <class T>
const FieldDef<T>* MatchExactField(std::span<const FieldDef<T>> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// ---- type names in Go's error texts -------------------------------------------------------

template <class T>
struct GoTypeName;
template <>
struct GoTypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct GoTypeName<std::int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct GoTypeName<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct GoTypeName<double> {
  static std::string Get() { return "float64"; }
};
template <>
struct GoTypeName<JsonObjectRef> {
  static std::string Get() { return "map[string]interface {}"; }
};
template <>
struct GoTypeName<IgnoredString> : GoTypeName<std::string> {};
template <>
struct GoTypeName<Timestamp> {
  static std::string Get() { return "time.Time"; }
};
template <>
struct GoTypeName<IgnoredTime> : GoTypeName<Timestamp> {};
template <class T>
struct GoTypeName<std::optional<T>> : GoTypeName<T> {};
template <class T>
struct GoTypeName<Boxed<T>> : GoTypeName<T> {};
template <class T>
struct GoTypeName<std::vector<T>> {
  static std::string Get() { return "[]" + GoTypeName<T>::Get(); }
};
template <class T>
struct GoTypeName<NullableList<T>> : GoTypeName<std::vector<T>> {};
template <class V>
struct GoTypeName<std::map<std::string, V>> {
  static std::string Get() { return "map[string]" + GoTypeName<V>::Get(); }
};
template <class V>
struct GoTypeName<NullableMap<V>> : GoTypeName<std::map<std::string, V>> {};
template <Record T>
struct GoTypeName<T> {
  static std::string Get() {
    if constexpr (requires { RecordTraits<T>::kGoType; }) {
      return std::string(RecordTraits<T>::kGoType);
    } else {
      return "main." + std::string(RecordTraits<T>::kName);
    }
  }
};

/// Go's word for the kind of a JSON value in "cannot unmarshal X into ...".
std::string_view KindWord(const bj::value& v);

/// The text of Go's type error. An empty `path` names no field ("into Go value of type T").
std::string TypeErrorText(std::string_view value_word, std::string_view struct_name,
                          const std::vector<std::string_view>& path, const std::string& go_type);

// ---- reading a parsed value ----------------------------------------------------------------

class Reader {
 public:
  /// `numbers_as_float`: the value was decoded into Go's interface{} and written back before being
  /// decoded again, so every number went through a float64: 100.0 reads as the integer 100.
  explicit Reader(bool numbers_as_float = false) : numbers_as_float_(numbers_as_float) {}

  void Read(const bj::value& v, std::string& out);
  void Read(const bj::value& v, std::int64_t& out);
  void Read(const bj::value& v, bool& out);
  void Read(const bj::value& v, double& out);
  void Read(const bj::value& v, Timestamp& out);
  void Read(const bj::value& v, JsonObjectRef& out);
  void Read(const bj::value& v, IgnoredString&);
  void Read(const bj::value& v, IgnoredTime&);

  template <class T>
  void Read(const bj::value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T tmp{};
    Read(v, tmp);
    out = std::move(tmp);
  }

  template <class T>
  void Read(const bj::value& v, Boxed<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    Read(v, out.emplace());
  }

  template <class T>
  void Read(const bj::value& v, std::vector<T>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    const bj::array* a = v.if_array();
    if (!a) return TypeError(KindWord(v), GoTypeName<std::vector<T>>::Get());
    out.clear();
    out.reserve(a->size());
    for (const bj::value& e : *a) Read(e, out.emplace_back());
  }

  template <class T>
  void Read(const bj::value& v, NullableList<T>& out) {
    if (v.is_null()) {
      out.SetNull();
      return;
    }
    if (!v.is_array()) return TypeError(KindWord(v), GoTypeName<NullableList<T>>::Get());
    Read(v, static_cast<std::vector<T>&>(out));
    out.MarkMade();
  }

  template <class V>
  void Read(const bj::value& v, std::map<std::string, V>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    const bj::object* o = v.if_object();
    if (!o) return TypeError(KindWord(v), GoTypeName<std::map<std::string, V>>::Get());
    for (const auto& kv : *o) Read(kv.value(), out[std::string(kv.key())]);
  }

  template <class V>
  void Read(const bj::value& v, NullableMap<V>& out) {
    if (v.is_null()) {
      out.SetNull();
      return;
    }
    if (!v.is_object()) return TypeError(KindWord(v), GoTypeName<NullableMap<V>>::Get());
    Read(v, static_cast<std::map<std::string, V>&>(out));
    out.MarkMade();
  }

  template <Record T>
  void Read(const bj::value& v, T& out) {
    if (v.is_null()) return;
    const bj::object* o = v.if_object();
    if (!o) return TypeError(KindWord(v), GoTypeName<T>::Get());
    const std::span<const FieldDef<T>> fields = RecordTraits<T>::Fields();
    for (const auto& kv : *o) {
      const FieldDef<T>* f = MatchField(fields, kv.key());
      if (!f) continue;  // unknown keys are ignored
      const std::size_t depth = field_stack_.size();
      const std::string_view saved_struct = struct_name_;
      field_stack_.push_back(f->key);
      struct_name_ = RecordTraits<T>::kName;
      f->read(*this, kv.value(), out);
      field_stack_.resize(depth);
      struct_name_ = saved_struct;
    }
  }

  /// Keeps the first type error (Go's text for the current field); the read goes on.
  void TypeError(std::string_view value_word, const std::string& go_type);
  /// The first type error, if any.
  const std::optional<std::string>& saved_error() const { return saved_; }

 private:
  bool numbers_as_float_;
  std::vector<std::string_view> field_stack_;
  std::string_view struct_name_;
  std::optional<std::string> saved_;
};

/// Thrown inside Reader for a failure that ends the read at once (a time that does not parse).
struct DecodeFailure {
  std::string text;
};

/// Reads a parsed value into a fresh T.
template <class T>
Result<T> Decode(const bj::value& v, bool numbers_as_float = false) {
  try {
    Reader r(numbers_as_float);
    T out{};
    r.Read(v, out);
    if (r.saved_error()) return Error::Make(Errc::kInvalidInput, *r.saved_error());
    return out;
  } catch (const DecodeFailure& f) {
    return Error::Make(Errc::kInvalidInput, f.text);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("json: ") + e.what());
  }
}

/// Parses one JSON document into a value. Syntax errors carry Go's texts.
Result<bj::value> ParseDocument(std::string_view text);

// ---- reading straight from the text --------------------------------------------------------

/// Operations of one C++ type for the streaming reader. Each handles one JSON event for a value of
/// that type at `ptr`: it stores the value, pushes a frame (objects, arrays) or reports a mismatch.
struct TargetOps {
  void (*on_string)(StreamDecoder&, void*, std::string_view);
  void (*on_number)(StreamDecoder&, void*, std::string_view literal);
  void (*on_bool)(StreamDecoder&, void*, bool);
  void (*on_null)(StreamDecoder&, void*);
  void (*on_object)(StreamDecoder&, void*);
  void (*on_array)(StreamDecoder&, void*);
};

struct RecordOps {
  std::string_view name;
  /// Looks `key` up; sets the target, the canonical key and the flags of the field.
  /// `exact`: keys compare exactly (the lenient parts stand for Go maps, not structs).
  bool (*find)(void* obj, std::string_view key, bool exact, ValueTarget& target, std::string_view& canonical,
               std::uint8_t& flags);
};
struct ListOps {
  ValueTarget (*emplace)(void* obj);
  void (*pop)(void* obj);
};
struct MapOps {
  ValueTarget (*at)(void* obj, std::string_view key);
  void (*erase)(void* obj, std::string_view key);
};

/// The streaming reader's state. Targets call these while handling an event.
class StreamDecoder {
 public:
  explicit StreamDecoder(ValueTarget root);
  ~StreamDecoder();

  void PushRecord(void* obj, const RecordOps* ops);
  void PushList(void* obj, const ListOps* ops);
  void PushMap(void* obj, const MapOps* ops);
  /// Collects the whole object that starts here into `out`.
  void PushCapture(bj::value* out);
  /// A value of the wrong kind for its target (`container`: it is an object or array whose
  /// events are still to come). Ignored inside lenient parts, drops the element of a tolerant
  /// list, else kept as the read's type error.
  void Mismatch(std::string_view value_word, const std::string& go_type, bool container);
  /// A failure that ends the read (Go's Unmarshaler errors), unless a tolerant list drops the
  /// element that holds it.
  void Fail(std::string text, bool container);
  /// True inside a part of the document whose numbers went through float64.
  bool FloatNumbers() const;

  // Parser events (keys and strings whole, numbers as their literal text).
  bool ObjectBegin();
  bool ObjectEnd(std::size_t n);
  bool ArrayBegin();
  bool ArrayEnd(std::size_t n);
  bool Key(std::string_view key);
  bool String(std::string_view s);
  bool Number(std::string_view literal);
  bool Bool(bool b);
  bool Null();

  const std::optional<std::string>& fatal_error() const { return fatal_; }
  const std::optional<std::string>& saved_error() const { return saved_; }

  struct Frame;  // one open container (internal)

 private:
  bool SelectTarget(ValueTarget& t, bool object_begin);
  void AfterValue();
  void PushSkip(int until_depth);
  void PushFrame(Frame f);
  bool ScalarTarget(ValueTarget& t);
  void ScalarDone();

  std::vector<Frame> frames_;
  ValueTarget root_;
  bool root_used_ = false;
  int depth_ = 0;
  std::uint8_t value_flags_ = 0;  // flags of the value being dispatched
  bool skip_pushed_ = false;
  std::optional<std::string> fatal_;
  std::optional<std::string> saved_;
  struct Capture;
  std::unique_ptr<Capture> capture_;
};

/// Runs the streaming reader over `text` into `root`. When the text is valid only after invalid
/// UTF-8 is replaced (as Go does), `*rewritten` receives that form and nothing is decoded: the
/// caller reads it into a fresh root.
Result<void> DecodeStream(std::string_view text, ValueTarget root, std::string* rewritten);

template <class T>
const TargetOps* OpsFor();

/// Parses `text` straight into a fresh T.
template <class T>
Result<T> DecodeText(std::string_view text) {
  try {
    T out{};
    std::string rewritten;
    Result<void> r = DecodeStream(text, ValueTarget{&out, OpsFor<T>()}, &rewritten);
    if (!r.ok()) return r.error();
    if (!rewritten.empty()) {
      out = T{};
      r = DecodeStream(rewritten, ValueTarget{&out, OpsFor<T>()}, nullptr);
      if (!r.ok()) return r.error();
    }
    return out;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("json: ") + e.what());
  }
}

// ---- targets of the streaming reader, per type ----------------------------------------------

/// Parses the literal of an integer field ("number 12.5" style mismatch otherwise).
void StoreInt64(StreamDecoder& d, std::int64_t& out, std::string_view literal);
void StoreDouble(StreamDecoder& d, double& out, std::string_view literal);
void StoreTime(StreamDecoder& d, Timestamp* out, std::string_view json_text, bool container);

template <class T>
struct RejectAll {
  static void String(StreamDecoder& d, void*, std::string_view) { d.Mismatch("string", GoTypeName<T>::Get(), false); }
  static void Number(StreamDecoder& d, void*, std::string_view) { d.Mismatch("number", GoTypeName<T>::Get(), false); }
  static void Bool(StreamDecoder& d, void*, bool) { d.Mismatch("bool", GoTypeName<T>::Get(), false); }
  static void Null(StreamDecoder&, void*) {}  // null leaves a value as it is
  static void Object(StreamDecoder& d, void*) { d.Mismatch("object", GoTypeName<T>::Get(), true); }
  static void Array(StreamDecoder& d, void*) { d.Mismatch("array", GoTypeName<T>::Get(), true); }
};

template <class T>
struct Ops;

template <>
struct Ops<std::string> : RejectAll<std::string> {
  static void String(StreamDecoder&, void* p, std::string_view s) { static_cast<std::string*>(p)->assign(s); }
};
template <>
struct Ops<IgnoredString> : RejectAll<IgnoredString> {
  static void String(StreamDecoder&, void*, std::string_view) {}
};
template <>
struct Ops<std::int64_t> : RejectAll<std::int64_t> {
  static void Number(StreamDecoder& d, void* p, std::string_view lit) {
    StoreInt64(d, *static_cast<std::int64_t*>(p), lit);
  }
};
template <>
struct Ops<double> : RejectAll<double> {
  static void Number(StreamDecoder& d, void* p, std::string_view lit) { StoreDouble(d, *static_cast<double*>(p), lit); }
};
template <>
struct Ops<bool> : RejectAll<bool> {
  static void Bool(StreamDecoder&, void* p, bool b) { *static_cast<bool*>(p) = b; }
};
template <class TimeT>
struct TimeOps {
  // Go hands the member's raw text to the time's own decoder, whatever its kind.
  static Timestamp* Out(void* p) {
    if constexpr (std::is_same_v<TimeT, Timestamp>) {
      return static_cast<Timestamp*>(p);
    } else {
      return nullptr;
    }
  }
  static void String(StreamDecoder& d, void* p, std::string_view s);
  static void Number(StreamDecoder& d, void* p, std::string_view lit) { StoreTime(d, Out(p), lit, false); }
  static void Bool(StreamDecoder& d, void* p, bool b) { StoreTime(d, Out(p), b ? "true" : "false", false); }
  static void Null(StreamDecoder&, void*) {}
  static void Object(StreamDecoder& d, void* p) { StoreTime(d, Out(p), "{", true); }
  static void Array(StreamDecoder& d, void* p) { StoreTime(d, Out(p), "[", true); }
};
/// The JSON text of a string as Go would hand it to a time decoder (quotes included).
std::string QuotedForTime(std::string_view s);
template <class TimeT>
void TimeOps<TimeT>::String(StreamDecoder& d, void* p, std::string_view s) {
  if (Result<Timestamp> t = Timestamp::Parse(s); t.ok()) {  // the usual case, without quoting
    if (Timestamp* out = Out(p)) *out = *t;
    return;
  }
  StoreTime(d, Out(p), QuotedForTime(s), false);  // for Go's text of the failure
}
template <>
struct Ops<Timestamp> : TimeOps<Timestamp> {};
template <>
struct Ops<IgnoredTime> : TimeOps<IgnoredTime> {};

template <>
struct Ops<JsonObjectRef> : RejectAll<JsonObjectRef> {
  static void Null(StreamDecoder&, void* p) { static_cast<JsonObjectRef*>(p)->value = nullptr; }
  static void Object(StreamDecoder& d, void* p) { d.PushCapture(&static_cast<JsonObjectRef*>(p)->value); }
};

template <class T>
struct Ops<std::optional<T>> {
  static T* Make(void* p) { return &static_cast<std::optional<T>*>(p)->emplace(); }
  static void String(StreamDecoder& d, void* p, std::string_view s) { OpsFor<T>()->on_string(d, Make(p), s); }
  static void Number(StreamDecoder& d, void* p, std::string_view l) { OpsFor<T>()->on_number(d, Make(p), l); }
  static void Bool(StreamDecoder& d, void* p, bool b) { OpsFor<T>()->on_bool(d, Make(p), b); }
  static void Null(StreamDecoder&, void* p) { static_cast<std::optional<T>*>(p)->reset(); }
  static void Object(StreamDecoder& d, void* p) { OpsFor<T>()->on_object(d, Make(p)); }
  static void Array(StreamDecoder& d, void* p) { OpsFor<T>()->on_array(d, Make(p)); }
};

template <class T>
struct Ops<Boxed<T>> {
  static T* Make(void* p) { return &static_cast<Boxed<T>*>(p)->emplace(); }
  static void String(StreamDecoder& d, void* p, std::string_view s) { OpsFor<T>()->on_string(d, Make(p), s); }
  static void Number(StreamDecoder& d, void* p, std::string_view l) { OpsFor<T>()->on_number(d, Make(p), l); }
  static void Bool(StreamDecoder& d, void* p, bool b) { OpsFor<T>()->on_bool(d, Make(p), b); }
  static void Null(StreamDecoder&, void* p) { static_cast<Boxed<T>*>(p)->reset(); }
  static void Object(StreamDecoder& d, void* p) { OpsFor<T>()->on_object(d, Make(p)); }
  static void Array(StreamDecoder& d, void* p) { OpsFor<T>()->on_array(d, Make(p)); }
};

template <class T>
struct Ops<std::vector<T>> : RejectAll<std::vector<T>> {
  static const ListOps* List() {
    static const ListOps ops{
        [](void* o) -> ValueTarget {
          return ValueTarget{&static_cast<std::vector<T>*>(o)->emplace_back(), OpsFor<T>()};
        },
        [](void* o) { static_cast<std::vector<T>*>(o)->pop_back(); }};
    return &ops;
  }
  static void Null(StreamDecoder&, void* p) { static_cast<std::vector<T>*>(p)->clear(); }
  static void Array(StreamDecoder& d, void* p) {
    static_cast<std::vector<T>*>(p)->clear();
    d.PushList(p, List());
  }
};

template <class T>
struct Ops<NullableList<T>> : RejectAll<NullableList<T>> {
  static void Null(StreamDecoder&, void* p) { static_cast<NullableList<T>*>(p)->SetNull(); }
  static void Array(StreamDecoder& d, void* p) {
    auto* l = static_cast<NullableList<T>*>(p);
    l->clear();
    l->MarkMade();
    d.PushList(static_cast<std::vector<T>*>(l), Ops<std::vector<T>>::List());
  }
};

template <class V>
struct Ops<std::map<std::string, V>> : RejectAll<std::map<std::string, V>> {
  using Map = std::map<std::string, V>;
  static const MapOps* Members() {
    static const MapOps ops{
        [](void* o, std::string_view k) -> ValueTarget {
          return ValueTarget{&(*static_cast<Map*>(o))[std::string(k)], OpsFor<V>()};
        },
        [](void* o, std::string_view k) { static_cast<Map*>(o)->erase(std::string(k)); }};
    return &ops;
  }
  static void Null(StreamDecoder&, void* p) { static_cast<Map*>(p)->clear(); }
  static void Object(StreamDecoder& d, void* p) { d.PushMap(p, Members()); }
};

template <class V>
struct Ops<NullableMap<V>> : RejectAll<NullableMap<V>> {
  static void Null(StreamDecoder&, void* p) { static_cast<NullableMap<V>*>(p)->SetNull(); }
  static void Object(StreamDecoder& d, void* p) {
    auto* m = static_cast<NullableMap<V>*>(p);
    m->MarkMade();
    d.PushMap(static_cast<std::map<std::string, V>*>(m), Ops<std::map<std::string, V>>::Members());
  }
};

template <Record T>
struct Ops<T> : RejectAll<T> {
  static const RecordOps* Fields() {
    static const RecordOps ops{RecordTraits<T>::kName,
                               [](void* o, std::string_view key, bool exact, ValueTarget& target,
                                  std::string_view& canonical, std::uint8_t& flags) {
                                 const FieldDef<T>* f = exact ? MatchExactField(RecordTraits<T>::Fields(), key)
                                                              : MatchField(RecordTraits<T>::Fields(), key);
                                 if (!f) return false;
                                 target = f->target(*static_cast<T*>(o));
                                 canonical = f->key;
                                 flags = f->flags;
                                 return true;
                               }};
    return &ops;
  }
  static void Object(StreamDecoder& d, void* p) { d.PushRecord(p, Fields()); }
};

template <class T>
const TargetOps* OpsFor() {
  static const TargetOps ops{&Ops<T>::String, &Ops<T>::Number, &Ops<T>::Bool,
                             &Ops<T>::Null,   &Ops<T>::Object, &Ops<T>::Array};
  return &ops;
}

// ---- writing ---------------------------------------------------------------------------------

void WriteValue(std::string& out, const std::string& v);
void WriteValue(std::string& out, std::int64_t v);
void WriteValue(std::string& out, bool v);
void WriteValue(std::string& out, double v);  // callers keep NaN and infinities out
void WriteValue(std::string& out, const Timestamp& v);
void WriteKey(std::string& out, std::string_view key);
// Members of backend replies that are only read, never written.
inline void WriteValue(std::string& out, const JsonObjectRef&) { out += "null"; }
inline void WriteValue(std::string& out, const IgnoredString&) { out += "null"; }
inline void WriteValue(std::string& out, const IgnoredTime&) { out += "null"; }
// Declared before their definitions so that they find one another for nested types.
template <class T>
void WriteValue(std::string& out, const std::optional<T>& v);
template <class T>
void WriteValue(std::string& out, const Boxed<T>& v);
template <class T>
void WriteValue(std::string& out, const std::vector<T>& v);
template <class T>
void WriteValue(std::string& out, const NullableList<T>& v);
template <class V>
void WriteValue(std::string& out, const std::map<std::string, V>& m);
template <class V>
void WriteValue(std::string& out, const NullableMap<V>& m);
template <Record T>
void WriteValue(std::string& out, const T& v);

template <class T>
void WriteValue(std::string& out, const std::optional<T>& v) {
  if (v) {
    WriteValue(out, *v);
  } else {
    out += "null";
  }
}
template <class T>
void WriteValue(std::string& out, const Boxed<T>& v) {
  if (v) {
    WriteValue(out, *v);
  } else {
    out += "null";
  }
}
template <class T>
void WriteValue(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    WriteValue(out, v[i]);
  }
  out.push_back(']');
}
template <class T>
void WriteValue(std::string& out, const NullableList<T>& v) {
  if (v.IsNull()) {
    out += "null";
  } else {
    WriteValue(out, static_cast<const std::vector<T>&>(v));
  }
}
template <class V>
void WriteValue(std::string& out, const std::map<std::string, V>& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, val] : m) {  // std::map: byte order, as Go sorts map keys
    if (!first) out.push_back(',');
    first = false;
    WriteKey(out, k);
    WriteValue(out, val);
  }
  out.push_back('}');
}
template <class V>
void WriteValue(std::string& out, const NullableMap<V>& m) {
  if (m.IsNull()) {
    out += "null";
  } else {
    WriteValue(out, static_cast<const std::map<std::string, V>&>(m));
  }
}
template <Record T>
void WriteValue(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  for (const FieldDef<T>& f : RecordTraits<T>::Fields()) {
    if (f.omitempty && f.empty(v)) continue;
    if (!first) out.push_back(',');
    first = false;
    WriteKey(out, f.key);
    f.write(out, v);
  }
  out.push_back('}');
}

// ---- emptiness (Go's omitempty) --------------------------------------------------------------

inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(std::int64_t v) { return v == 0; }
inline bool IsEmptyValue(bool v) { return !v; }
inline bool IsEmptyValue(double v) { return v == 0; }
inline bool IsEmptyValue(const Timestamp&) { return false; }  // a struct is never empty
inline bool IsEmptyValue(const JsonObjectRef& v) { return v.object() == nullptr; }
inline bool IsEmptyValue(const IgnoredString&) { return true; }
inline bool IsEmptyValue(const IgnoredTime&) { return true; }
template <class T>
bool IsEmptyValue(const std::optional<T>& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return !v || !std::isfinite(*v);  // JSON has no NaN or infinity: such a bound is left out
  } else {
    return !v.has_value();
  }
}
template <class T>
bool IsEmptyValue(const Boxed<T>& v) { return !v.has_value(); }
template <class T>
bool IsEmptyValue(const std::vector<T>& v) { return v.empty(); }
template <class K, class V>
bool IsEmptyValue(const std::map<K, V>& v) { return v.empty(); }
template <Record T>
bool IsEmptyValue(const T&) { return false; }

// ---- field table entries ---------------------------------------------------------------------

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

inline constexpr bool kOmitEmpty = true;

/// One field of record C: JSON key, omitempty flag, reading flags, and the member it reads and
/// writes. C is the member's class, or a type derived from it that shares its fields.
template <auto Member, class C = typename MemberOf<decltype(Member)>::Class>
constexpr FieldDef<C> Field(std::string_view key, bool omitempty = false, std::uint8_t flags = 0) {
  using M = typename MemberOf<decltype(Member)>::Type;
  return FieldDef<C>{key,
                     omitempty,
                     flags,
                     [](Reader& r, const bj::value& v, C& o) { r.Read(v, o.*Member); },
                     [](std::string& out, const C& o) { WriteValue(out, o.*Member); },
                     [](const C& o) { return IsEmptyValue(o.*Member); },
                     [](C& o) { return ValueTarget{&(o.*Member), OpsFor<M>()}; }};
}

}  // namespace connector::core::recjson
