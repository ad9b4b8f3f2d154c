#pragma once
// Building blocks for the JSON form of plain records (configuration, dictionaries): one table of
// fields per record drives both writing and reading, so keys, order and omitempty rules are
// written down once. Internal to the configuration code; other modules use the AppendJson /
// FromJson functions of config_manager.hpp and data_dictionary.hpp.
//
// Writing follows Go's encoding/json: fields in table order, omitempty fields left out when empty,
// maps with sorted keys, strings with Go's escapes.
// Reading follows Go's decoder: a member of the wrong JSON type fails the whole read with Go's
// error text; null and missing keys leave a field as it is; unknown keys are ignored; keys match
// case-insensitively when no field has the exact key. Failures are thrown as DecodeFailure inside
// the reader and turned into an Error by Decode(), the only entry point.
#include <cmath>
#include <cstdint>
#include <map>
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

/// Thrown inside a read; never leaves Decode().
struct DecodeFailure {
  std::string text;
};

/// A member that must be a JSON object (or null) and is only looked at, never stored: points into
/// the parsed document, so it is valid while that document lives. Go's map[string]interface{}.
struct JsonObjectRef {
  const bj::object* object = nullptr;  // null when absent or null
};

/// A member that must be valid for its Go type but whose value is not used.
struct IgnoredString {};
struct IgnoredTime {};

template <class T>
struct FieldDef;

class Reader;

/// Every record type read or written through this file specialises RecordTraits with its Go type
/// name and its field table.
template <class T>
struct RecordTraits;

template <class T>
concept Record = requires {
  { RecordTraits<T>::kName } -> std::convertible_to<std::string_view>;
  RecordTraits<T>::Fields();
};

template <class T>
struct FieldDef {
  std::string_view key;
  bool omitempty;
  void (*read)(Reader&, const bj::value&, T&);
  void (*write)(std::string&, const T&);
  bool (*empty)(const T&);
};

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
  static std::string Get() { return "main." + std::string(RecordTraits<T>::kName); }
};

/// Go's word for the kind of a JSON value in "cannot unmarshal X into ...".
std::string_view KindWord(const bj::value& v);

// ---- reading ---------------------------------------------------------------------------------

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
    if (!a) TypeError(KindWord(v), GoTypeName<std::vector<T>>::Get());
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
    if (!o) TypeError(KindWord(v), GoTypeName<std::map<std::string, V>>::Get());
    // Go decodes into the existing map: present keys replace, others stay. Fresh maps here.
    for (const auto& kv : *o) Read(kv.value(), out[std::string(kv.key())]);
  }

  template <class V>
  void Read(const bj::value& v, NullableMap<V>& out) {
    if (v.is_null()) {
      out.SetNull();
      return;
    }
    Read(v, static_cast<std::map<std::string, V>&>(out));
    out.MarkMade();
  }

  template <Record T>
  void Read(const bj::value& v, T& out) {
    if (v.is_null()) return;
    const bj::object* o = v.if_object();
    if (!o) TypeError(KindWord(v), GoTypeName<T>::Get());
    const std::span<const FieldDef<T>> fields = RecordTraits<T>::Fields();
    for (const auto& kv : *o) {
      const FieldDef<T>* f = Match(fields, kv.key());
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

  /// Throws DecodeFailure with Go's "cannot unmarshal" text for the current field.
  [[noreturn]] void TypeError(std::string_view value_word, const std::string& go_type) const;
  /// Throws DecodeFailure with `text` as it is (time parse errors).
  [[noreturn]] static void Fail(std::string text);

 private:
  template <class T>
  static const FieldDef<T>* Match(std::span<const FieldDef<T>> fields, std::string_view key) {
    for (const auto& f : fields) {
      if (f.key == key) return &f;
    }
    for (const auto& f : fields) {
      if (EqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }
  static bool EqualFold(std::string_view a, std::string_view b);

  bool numbers_as_float_;
  std::vector<std::string_view> field_stack_;
  std::string_view struct_name_;
};

/// Reads `v` into a fresh T. The only place where DecodeFailure is caught.
template <class T>
Result<T> Decode(const bj::value& v, bool numbers_as_float = false) {
  try {
    Reader r(numbers_as_float);
    T out{};
    r.Read(v, out);
    return out;
  } catch (const DecodeFailure& f) {
    return Error::Make(Errc::kInvalidInput, f.text);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("json: ") + e.what());
  }
}

/// Parses one JSON document. Syntax errors carry Go's texts ("unexpected end of JSON input").
Result<bj::value> ParseDocument(std::string_view text);

/// Parses `text` and reads it into a fresh T.
template <class T>
Result<T> DecodeText(std::string_view text) {
  Result<bj::value> doc = ParseDocument(text);
  if (!doc.ok()) return doc.error();
  return Decode<T>(*doc);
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
inline bool IsEmptyValue(const JsonObjectRef& v) { return v.object == nullptr; }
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

/// One field of record C: JSON key, omitempty flag, and the member it reads and writes. C is the
/// member's class, or a type derived from it that shares its fields.
template <auto Member, class C = typename MemberOf<decltype(Member)>::Class>
constexpr FieldDef<C> Field(std::string_view key, bool omitempty = false) {
  return FieldDef<C>{
      key, omitempty, [](Reader& r, const bj::value& v, C& o) { r.Read(v, o.*Member); },
      [](std::string& out, const C& o) { WriteValue(out, o.*Member); },
      [](const C& o) { return IsEmptyValue(o.*Member); }};
}

}  // namespace connector::core::recjson
