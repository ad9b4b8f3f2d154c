#pragma once
// Helpers shared by this folder's files (not for other folders).
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/support/error.hpp"
#include "connector/support/json.hpp"
#include "connector/support/strings.hpp"

namespace connector::dictionary::detail {

/// The member `key` the way Go's decoder matches a record's keys: the exact key first, then one
/// equal without regard to ASCII case.
inline const boost::json::value* memberFold(const boost::json::object& o, std::string_view key) {
  if (const boost::json::value* v = o.if_contains(key)) return v;
  for (const auto& m : o) {
    if (EqualFold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

/// A backend call that failed before any reply: "erro ao criar requisição: <cause>" when the request
/// could not be built, else `sending_text` (one "{}" for the cause's text).
inline Error sendFailure(const Error& e, const char* sending_text) {
  if (core::requestNotBuilt(e)) return Wrapf(e, "erro ao criar requisição: {}", e.Text());
  return Error::Wrap(e, fmt::format(fmt::runtime(sending_text), e.Text()));
}

// A request body of text and boolean members, decoded strictly: a member of another type, a body
// that is not one JSON object (or null), or an empty body is refused with the decoder's text.
enum class Kind { kText, kBool };
struct FieldSpec {
  const char* key;
  Kind kind;
};

inline Result<boost::json::object> decodeRequest(std::string_view body, std::string_view record, std::initializer_list<FieldSpec> fields) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::Make(Errc::kInvalidInput, "EOF");
  Result<boost::json::value> parsed = ::connector::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  boost::json::object out;
  for (const FieldSpec& f : fields) {
    if (f.kind == Kind::kText) {
      out[f.key] = "";
    } else {
      out[f.key] = false;
    }
  }
  if (parsed->is_null()) return out;
  const boost::json::object* o = parsed->if_object();
  if (o == nullptr) {
    return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go value of type main.{}",
                                                        ::connector::json::GoKindName(*parsed), record));
  }
  for (const FieldSpec& f : fields) {
    const boost::json::value* v = memberFold(*o, f.key);
    if (v == nullptr || v->is_null()) continue;
    const bool fits = f.kind == Kind::kText ? v->is_string() : v->is_bool();
    if (!fits) {
      return Error::Make(Errc::kInvalidInput,
                         fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", ::connector::json::GoKindName(*v),
                                     record, f.key, f.kind == Kind::kText ? "string" : "bool"));
    }
    out[f.key] = *v;
  }
  return out;
}

}  // namespace connector::dictionary::detail
