#pragma once
// The API connector call: one configured connector and one set of arguments become exactly one
// HTTP request (plus its redirects), and the answer comes back as a JSON object:
//   {"status_code", "status", "headers", "body", "success"[, "error"]}
// A status outside 200-299 is a result ("success": false, "error": "HTTP 404: 404 Not Found"), not
// an error. Errors (a body that cannot be built, missing credentials, a transport failure, the
// time limit) come back as Portuguese texts with a fixed prefix: "erro ao construir body: ...",
// "erro ao criar requisição: ...", "erro ao aplicar autenticação: ...", "erro na requisição
// HTTP: ...", "erro ao ler resposta: ...".
//
// Safety: header names and values with CR, LF or NUL are refused before anything is sent;
// credentials (Authorization and the API key header) follow a redirect only to the same host or a
// subdomain of it, never from https to http; at most 10 requests per call. Credentials, query
// values and group-variable values are never logged; an error that quotes the address shows the
// group-variable values in it as "***" (callers log errors).
//
// Thread model: runs on the caller's thread and takes no lock; any number of calls may run at
// once. The connector must not change during the call (callers pass a private copy). Connections
// are kept per thread between calls (keep-alive), TLS sessions are shared by all threads.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/support/error.hpp"

namespace connector::apiconnectors {

/// Calls the outside API. Takes "__vars" out of `args` (the caller's object changes) and treats
/// every number of `args` as a 64-bit float. A time-out of 0 or less means the default of 30
/// seconds (Timings::api_connector_default_timeout).
Result<boost::json::object> executeAPIConnector(const core::APIConnector& connector, boost::json::object& args);

// ---- the steps, each also usable alone (the console's test, unit tests)

/// A parameter's value as text: the argument's default text form when present and not null,
/// else the parameter's default value.
std::string getParamValue(const boost::json::object& args, const core::APIParameter& param);

/// Base URL + path, path placeholders "{name}" filled (one encoded path segment each), query
/// pairs of the non-empty query parameters appended.
std::string buildURL(const core::APIConnector& connector, const boost::json::object& args);

/// The JSON value of a body field: null for "", a number read from the start of the text for
/// "number" (0 when none), true for "true"/"1" with "boolean", else the text.
boost::json::value convertParamValue(const std::string& text, const std::string& type);

/// A request body and the Content-Type it requires (multipart and URL-encoded forms only).
struct RequestBody {
  std::optional<std::string> body;          // none: the request has no body
  std::optional<std::string> content_type;  // wins over every other Content-Type
};
/// The body for POST, PUT and PATCH by body type: "raw" (the rendered template), "none",
/// "form-data", "x-www-form-urlencoded", anything else a JSON object of the body parameters.
Result<RequestBody> buildRequestBody(const core::APIConnector& connector, boost::json::object& args);

/// Renders a raw body template with the arguments as its data ("<no value>" for a name the
/// arguments lack). Errors: "erro ao parsear template: ...", "erro ao executar template: ...".
Result<std::string> processBodyTemplate(const std::string& body_template, boost::json::object& args);

/// "Content-Type" -> "Content-Type", "x-api-key" -> "X-Api-Key" (names with characters outside a
/// token stay as they are).
std::string canonicalHeaderKey(std::string_view name);

}  // namespace connector::apiconnectors
