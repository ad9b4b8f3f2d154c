#include "connector/core/record_json.hpp"

#include <charconv>
#include <limits>

#include <boost/json/serialize.hpp>

#include "connector/support/json.hpp"

namespace connector::core::recjson {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The literal of a number as Go would quote it in "number X".
std::string NumberText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string out;
  json::AppendDouble(out, v.get_double());
  return out;
}

double AsDouble(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// The JSON text of a value that is handed to a time parser (Go passes the raw bytes).
std::string RawText(const bj::value& v) {
  if (const bj::string* s = v.if_string()) {
    std::string out;
    json::AppendString(out, *s, /*escape_html=*/false);
    return out;
  }
  return bj::serialize(v);
}

}  // namespace

std::string_view KindWord(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return "string";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::bool_: return "bool";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

bool Reader::EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Reader::TypeError(std::string_view value_word, const std::string& go_type) const {
  std::string text = "json: cannot unmarshal ";
  text += value_word;
  if (field_stack_.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += struct_name_;
    for (std::size_t i = 0; i < field_stack_.size(); ++i) {
      text += '.';
      text += field_stack_[i];
    }
    text += " of type ";
  }
  text += go_type;
  throw DecodeFailure{std::move(text)};
}

void Reader::Fail(std::string text) { throw DecodeFailure{std::move(text)}; }

void Reader::Read(const bj::value& v, std::string& out) {
  if (const bj::string* s = v.if_string()) {
    out.assign(s->data(), s->size());
    return;
  }
  if (v.is_null()) return;
  TypeError(KindWord(v), "string");
}

void Reader::Read(const bj::value& v, std::int64_t& out) {
  if (v.is_null()) return;
  if (!v.is_number()) TypeError(KindWord(v), "int64");
  if (numbers_as_float_) {
    // The number went through a float64 and back to text: integral values up to 1e21 are
    // written without exponent and read as integers; others fail like any non-integer text.
    const double d = AsDouble(v);
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(d);
      return;
    }
    std::string text;
    json::AppendDouble(text, d);
    TypeError("number " + text, "int64");
  }
  if (v.is_int64()) {
    out = v.get_int64();
    return;
  }
  TypeError("number " + NumberText(v), "int64");
}

void Reader::Read(const bj::value& v, bool& out) {
  if (v.is_bool()) {
    out = v.get_bool();
    return;
  }
  if (v.is_null()) return;
  TypeError(KindWord(v), "bool");
}

void Reader::Read(const bj::value& v, double& out) {
  if (v.is_number()) {
    out = AsDouble(v);
    return;
  }
  if (v.is_null()) return;
  TypeError(KindWord(v), "float64");
}

void Reader::Read(const bj::value& v, Timestamp& out) {
  if (v.is_null()) return;
  Result<Timestamp> t = ParseJsonTime(RawText(v));
  if (!t.ok()) Fail(t.error().Text());
  out = *t;
}

void Reader::Read(const bj::value& v, JsonObjectRef& out) {
  if (v.is_null()) {
    out.object = nullptr;
    return;
  }
  const bj::object* o = v.if_object();
  if (!o) TypeError(KindWord(v), GoTypeName<JsonObjectRef>::Get());
  out.object = o;
}

void Reader::Read(const bj::value& v, IgnoredString&) {
  if (v.is_string() || v.is_null()) return;
  TypeError(KindWord(v), "string");
}

void Reader::Read(const bj::value& v, IgnoredTime&) {
  Timestamp ignored;
  Read(v, ignored);
}

Result<bj::value> ParseDocument(std::string_view text) { return json::Parse(text); }

void WriteValue(std::string& out, const std::string& v) { json::AppendString(out, v); }

void WriteValue(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void WriteValue(std::string& out, bool v) { out += v ? "true" : "false"; }

void WriteValue(std::string& out, double v) { json::AppendDouble(out, v); }

void WriteValue(std::string& out, const Timestamp& v) {
  out.push_back('"');
  out += v.ToRFC3339Nano();
  out.push_back('"');
}

void WriteKey(std::string& out, std::string_view key) {
  json::AppendString(out, key);
  out.push_back(':');
}

}  // namespace connector::core::recjson
