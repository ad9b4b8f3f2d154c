#pragma once
// FunctionRegistration: the JSON body with which every kind of function (query functions,
// database tools, scripts, API connectors) is announced to the backend by POST "/api/functions".
// Each kind fills the record; the helpers here build the parameter schema, write the body and
// send it.
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

struct FunctionRegistration {
  std::string name;                   // "name": the backend calls the function by it
  std::string description;            // "description"
  std::string endpoint;               // "endpoint": callback address (announced only)
  std::string connector_id;           // "connector_id": currentConnectorID
  std::string connector_function_id;  // "connector_function_id": the local item's ID
  std::string group_id;               // "group_id": currentGroupID
  boost::json::object parameters;     // "parameters": JSON schema (a map: keys sorted)
  bool active = false;                // "active"
  bool is_public = false;             // "is_public"
  boost::json::object config_json;    // "config_json": "type" + kind-specific keys (a map)
  /// Only query functions send "allowed_role_ids" (null when the function holds no list).
  bool with_allowed_role_ids = false;
  core::NullableList<std::string> allowed_role_ids;
};

/// {"type": "object", "properties": {name: {"type", "description", "default"}}, "required": [...]}
/// from a parameter list; a repeated name keeps its later entry; "required" is [] when none.
boost::json::object buildParameterSchema(const std::vector<core::QueryParameter>& params);

/// "http://" + callback host + ":8081" + path (port 8081 whatever the local server listens on).
std::string callbackEndpoint(const std::string& path);

/// The body: keys in the record's order, the two objects with sorted keys, Go's JSON escapes.
Result<std::string> FunctionRegistrationJson(const FunctionRegistration& reg);

/// POSTs a body to backendURL + "/api/functions" with the bearer token, within
/// Timings::function_registration_timeout. Returns the status for 200 and 201; any other status
/// gives erroDoRegistroNoBackend (ErrFunctionNameTaken for a taken name); a transport failure
/// gives "erro na requisição: %w".
Result<int> PostFunctionRegistration(const std::string& body);

}  // namespace connector::datasources
