#pragma once
// OpenAPI 3 and Swagger 2.0 documents to proposed API connectors: one connector per operation,
// with its parameters, a JSON body template, an authentication kind whose credentials are left
// empty for the user, a category and a unique function name; together with the document's base
// URLs and warnings for what needs a person's hand. Nothing is stored.
//
// Swagger 2.0 is first converted to the OpenAPI 3 form (servers from schemes/host/basePath,
// body and form parameters to request bodies, security definitions to security schemes) and then
// mapped the same way. References are followed only inside the document (descriptor_document).
//
// The name rules, the defaults of a proposed connector and the API-key query parameter are
// shared with the Postman mapping.
//
// Pure functions; any thread.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/support/error.hpp"

namespace connector::apiconnectors {

/// What a mapper proposes.
struct DescriptorMapping {
  std::vector<core::APIConnector> connectors;
  std::vector<std::string> base_urls;
  std::vector<std::string> warnings;  // "<connector name>: <text>", or a note on the whole document
};

/// Errors: "OpenAPI inválido: ...".
Result<DescriptorMapping> mapOpenAPIContent(std::string_view text);
/// Errors: "Swagger 2.0 inválido: ...", "erro ao converter Swagger 2.0 → OpenAPI 3: ...",
/// "erro ao resolver refs: ...".
Result<DescriptorMapping> mapSwagger2Content(std::string_view text);

/// Maps a loaded OpenAPI 3 document (references checked). Fails when the proposal would pass
/// 64 MB as JSON ("proposta de conectores grande demais: ..."): references and server variables
/// can make a small document name one large part over and over.
Result<DescriptorMapping> mapOpenAPIDoc(const boost::json::value& doc);
/// Converts a Swagger 2.0 document to the OpenAPI 3 form.
Result<boost::json::value> ConvertSwagger2(const boost::json::value& swagger);

// ---- shared with the Postman mapping

/// Trimmed; ASCII letters and digits kept, every run of other characters one "_"; "_" trimmed;
/// "fn" when empty, "fn_" before a leading digit; at most 60 characters ("_" trimmed again).
std::string sanitizeFunctionName(std::string_view text);
/// sanitizeFunctionName in lower case: "X-API-Key" -> "x_api_key".
std::string sanitizeVarName(std::string_view text);
/// The function names given so far in one document.
struct NameSet {
  std::set<std::string> taken;
  /// Per base name, the first suffix not yet known to be taken: base_2 up to the one before it
  /// are all in `taken`, so a name repeated thousands of times is not checked against every
  /// earlier suffix again.
  std::map<std::string, int, std::less<>> next_suffix;
};
/// `base`, or base_2, base_3... whichever is not in `names` yet; the result is added to `names`.
std::string UniqueName(const std::string& base, NameSet& names);
/// A connector with the defaults of a proposal: no body, 30 s, active, public.
core::APIConnector ProposedConnector();
/// The required query parameter standing for an API key, its default the group variable
/// "${<sanitizeVarName(name)>}".
core::APIParameter APIKeyQueryParam(const std::string& name);
/// "API key em query — mapeada como query param (preencher por grupo)."
extern const char* const kWarnAPIKeyInQuery;

/// "v1", "V2", "2.0", "v1.2.3": trimmed, lower-cased, one leading "v" dropped, only digits and dots.
bool isVersionLike(std::string_view text);
/// The first tag unless blank or version-like; else the first path segment that is not a
/// placeholder, a version or "api"; else the first tag; else none.
std::string deriveCategory(const std::vector<std::string>& tags, std::string_view path);

}  // namespace connector::apiconnectors
