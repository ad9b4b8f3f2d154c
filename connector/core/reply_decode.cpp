/*
 * Turns a JSON object into typed maps, driven by the caller's list of keys and kinds. decodeReply
 * matches each member to a field, checks its type and stores it under the field's declared key;
 * the first mismatch returns an error and no partial record. The getters answer an empty string,
 * false or 0 for a missing key, so an absent member looks like a zero value.
 */
#include "connector/core/reply_decode.hpp"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/support/json.hpp"
#include "connector/support/strings.hpp"

namespace connector::core {
namespace {

namespace bj = boost::json;

const char* goType(FieldKind k) {
  switch (k) {
    case FieldKind::kString: return "string";
    case FieldKind::kBool: return "bool";
    case FieldKind::kInt64: return "int64";
  }
  return "?";
}

}  // namespace

std::string ReplyRecord::String(std::string_view key) const {
  auto it = strings.find(key);
  return it == strings.end() ? std::string() : it->second;
}
bool ReplyRecord::Bool(std::string_view key) const {
  auto it = bools.find(key);
  return it != bools.end() && it->second;
}
std::int64_t ReplyRecord::Int(std::string_view key) const {
  auto it = ints.find(key);
  return it == ints.end() ? 0 : it->second;
}

Result<ReplyRecord> decodeReply(std::string_view body, const char* type_name,
                                std::span<const ReplyField> fields) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  ReplyRecord out;
  // A body of just null counts as an empty record, not an error.
  if (parsed->is_null()) return out;
  const bj::object* obj = parsed->if_object();
  if (obj == nullptr)
    return Errorf("json: cannot unmarshal {} into Go value of type main.{}", json::GoKindName(*parsed), type_name);
  for (const auto& [key, value] : *obj) {
    const ReplyField* f = nullptr;
    for (const auto& cand : fields)
      if (key == cand.key) f = &cand;
    // Case is ignored only when no exact key matched: "Token" fills the field "token" unless a
    // field "Token" is also listed.
    if (f == nullptr)
      for (const auto& cand : fields)
        if (EqualFold(key, cand.key)) { f = &cand; break; }
    // Skipping null keeps an earlier value: {"token":"a","Token":null} still yields "a", while a
    // later "b" would overwrite it.
    if (f == nullptr || value.is_null()) continue;
    auto mismatch = [&](std::string what) {
      return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, type_name, f->key,
                    goType(f->kind));
    };
    switch (f->kind) {
      case FieldKind::kString:
        if (!value.is_string()) return mismatch(json::GoKindName(value));
        out.strings[f->key] = std::string(value.get_string());
        break;
      case FieldKind::kBool:
        if (!value.is_bool()) return mismatch(json::GoKindName(value));
        out.bools[f->key] = value.get_bool();
        break;
      case FieldKind::kInt64:
        // The parser uses uint64 only for numbers above 9223372036854775807, so that kind is
        // refused without a range check. A double is refused even when whole, such as 5.0.
        if (value.is_int64()) {
          out.ints[f->key] = value.get_int64();
        } else if (value.is_uint64() || value.is_double()) {
          // Go refuses fractions and values beyond int64; it names the number in the text.
          std::string text = bj::serialize(value);
          return mismatch("number " + text);
        } else {
          return mismatch(json::GoKindName(value));
        }
        break;
    }
  }
  return out;
}

}  // namespace connector::core
