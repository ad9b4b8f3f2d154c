#include "connector/dictionary/pii_redaction.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "connector/support/strings.hpp"

namespace connector::dictionary {
namespace {

constexpr std::array<std::string_view, 9> kSecretWords = {
    "senha", "password", "passwd", "pwd", "secret", "token", "apikey", "api_key", "private_key"};

struct PiiPattern {
  std::unique_ptr<RE2> re;
  std::string replacement;
};

// The patterns in the order they are applied, each to the result of the one before.
const std::vector<PiiPattern>& piiPatterns() {
  static const std::vector<PiiPattern>* patterns = [] {
    const std::pair<const char*, const char*> table[] = {
        {R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", "[email]"},
        {R"(\b\d{4}[ .\-]?\d{4}[ .\-]?\d{4}[ .\-]?\d{4}\b)", "[card]"},
        {R"(\b\d{2}\.?\d{3}\.?\d{3}/?\d{4}-?\d{2}\b)", "[cnpj]"},
        {R"(\b\d{3}\.?\d{3}\.?\d{3}-?\d{2}\b)", "[cpf]"},
        {R"(\b\(?\d{2}\)?[ .\-]?9?\d{4}[ .\-]?\d{4}\b)", "[phone]"},
        // A Brazilian number in its international form without breaks (+55, area code, number),
        // which the pattern before cannot see inside the run of digits.
        {R"(\+55\d{10,11}\b)", "[phone]"},
    };
    RE2::Options opts;
    opts.set_log_errors(false);
    auto* out = new std::vector<PiiPattern>();  // shared read-only for the life of the process
    for (const auto& [pattern, replacement] : table) {
      auto re = std::make_unique<RE2>(pattern, opts);
      if (!re->ok()) std::abort();  // a fixed pattern of ours: cannot fail
      out->push_back({std::move(re), replacement});
    }
    return out;
  }();
  return *patterns;
}

// Compiled when the program starts, so no analysis pays for it.
[[maybe_unused]] const bool kPatternsReady = !piiPatterns().empty();

// Every text of a value, inside lists and objects too (arrays, maps and structs of the databases
// that have them), keys included; numbers, booleans and nulls stay.
void redactTexts(boost::json::value& v) {
  if (const boost::json::string* s = v.if_string()) {
    v = redactPIIValue(std::string_view(s->data(), s->size()));
  } else if (boost::json::array* list = v.if_array()) {
    for (boost::json::value& item : *list) redactTexts(item);
  } else if (boost::json::object* members = v.if_object()) {
    boost::json::object out(members->storage());
    out.reserve(members->size());
    for (auto& m : *members) {
      redactTexts(m.value());
      out[redactPIIValue(m.key())] = std::move(m.value());
    }
    *members = std::move(out);
  }
}

}  // namespace

bool piiRedactionDisabled() {
  const char* v = std::getenv("CONNECTOR_PII_REDACTION_DISABLED");
  return v != nullptr && std::string_view(v) == "1";
}

bool columnIsSecret(std::string_view column_name) {
  const std::string lower = ToLowerAscii(column_name);
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string redactPIIValue(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  for (const PiiPattern& p : piiPatterns()) {
    // The replacements hold no backslash, so RE2 takes them literally.
    RE2::GlobalReplace(&out, *p.re, p.replacement);
  }
  return out;
}

void redactRawTableSamples(std::vector<datasources::RawTableInfo>& tables) {
  if (piiRedactionDisabled()) return;
  for (auto& table : tables) {
    if (!table.SampleRows) continue;
    for (auto& row_value : *table.SampleRows) {
      boost::json::object* row = row_value.if_object();
      if (row == nullptr) continue;
      for (auto& entry : *row) {
        boost::json::value& v = entry.value();
        if (v.is_null()) continue;
        if (columnIsSecret(entry.key())) {
          v = "[redacted]";
        } else {
          redactTexts(v);
        }
      }
    }
  }
}

core::NullableList<std::string> redactSamples(std::string_view column_name, core::NullableList<std::string> samples) {
  if (piiRedactionDisabled() || samples.empty()) return samples;
  const bool secret = columnIsSecret(column_name);
  core::NullableList<std::string> out = core::NullableList<std::string>::Empty();
  out.reserve(samples.size());
  for (const std::string& s : samples) out.push_back(secret ? std::string("[redacted]") : redactPIIValue(s));
  return out;
}

}  // namespace connector::dictionary
