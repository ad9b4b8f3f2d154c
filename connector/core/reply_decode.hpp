#pragma once
// Strict decoding of the backend's small reply records: each named member must have its JSON type
// (null leaves the field empty, unknown members are ignored); the failure texts read like Go's
// ("json: cannot unmarshal number into Go struct field loginResponse.token of type string").
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "connector/support/error.hpp"

namespace connector::core {

enum class FieldKind { kString, kBool, kInt64 };

struct ReplyField {
  const char* key;
  FieldKind kind;
};

struct ReplyRecord {
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, bool, std::less<>> bools;
  std::map<std::string, std::int64_t, std::less<>> ints;

  std::string String(std::string_view key) const;
  bool Bool(std::string_view key) const;
  std::int64_t Int(std::string_view key) const;
};

/// Decodes `body` as a JSON object with the fields; `type_name` names the record in error texts.
Result<ReplyRecord> decodeReply(std::string_view body, const char* type_name, std::span<const ReplyField> fields);
inline Result<ReplyRecord> decodeReply(std::string_view body, const char* type_name,
                                       std::initializer_list<ReplyField> fields) {
  return decodeReply(body, type_name, std::span<const ReplyField>(fields.begin(), fields.size()));
}

}  // namespace connector::core
