#pragma once
// Postman collections (JSON, format 2.0 or 2.1) to proposed API connectors: one connector per
// request, its URL split into base URL, path, path and query parameters, its headers, body and
// authentication kind, and the folder that directly holds it as category. Credentials found in
// the collection are never copied: their keys are left empty for the user.
//
// The collection is read strictly (a member of another JSON type than the format's makes it
// unreadable), except a request's "url", which is read leniently.
//
// Pure functions; any thread.
#include <string>
#include <string_view>

#include "connector/apiconnectors/openapi_mapping.hpp"
#include "connector/support/error.hpp"

namespace connector::apiconnectors {

/// Errors: "Postman Collection inválida: ...".
Result<DescriptorMapping> mapPostmanContent(std::string_view text);

/// A URL split as Go's net/url splits it (lenient about the characters of path and query).
struct SplitURL {
  std::string scheme;  // lower case
  std::string host;    // with its port, without user information
  std::string path;    // percent-decoded
  std::string raw_query;
};
/// Fails with `parse "<url>": <reason>` for text Go's url.Parse refuses.
Result<SplitURL> ParseURL(std::string_view url);

}  // namespace connector::apiconnectors
