#pragma once
// Redaction of the sample values that leave the agent (in the AI analysis requests and in the
// published dictionary): every value of a column whose name suggests a secret becomes
// "[redacted]", and e-mail addresses, card numbers, Brazilian company and personal tax numbers and
// Brazilian telephone numbers inside texts become "[email]", "[card]", "[cnpj]", "[cpf]" and
// "[phone]". CONNECTOR_PII_REDACTION_DISABLED=1 turns the whole redaction off (read at every call).
//
// The patterns are compiled once and shared read-only: every function here is thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/record_containers.hpp"
#include "connector/datasources/schema_reader.hpp"

namespace connector::dictionary {

/// True when CONNECTOR_PII_REDACTION_DISABLED is exactly "1".
bool piiRedactionDisabled();

/// True when the lower-cased name contains one of the secret words ("senha", "password",
/// "passwd", "pwd", "secret", "token", "apikey", "api_key", "private_key") anywhere.
bool columnIsSecret(std::string_view column_name);

/// The text with the patterns applied in order (e-mail, card, company tax number, personal tax
/// number, telephone, telephone in the international form "+55..." without breaks), each
/// replacing every match. Ignores the switch.
std::string redactPIIValue(std::string_view text);

/// Redacts the sample rows of `tables` in place: in a secret column every non-null value becomes
/// the text "[redacted]"; elsewhere texts go through redactPIIValue, also inside lists and
/// objects (their keys too), and other values (numbers, booleans) stay as they are; nulls stay
/// null. Does nothing when the switch is on.
void redactRawTableSamples(std::vector<datasources::RawTableInfo>& tables);

/// The sample values of one column, redacted: all "[redacted]" for a secret column, else each
/// through redactPIIValue. Returned unchanged when the switch is on or the list is empty (a null
/// list stays null).
core::NullableList<std::string> redactSamples(std::string_view column_name, core::NullableList<std::string> samples);

}  // namespace connector::dictionary
