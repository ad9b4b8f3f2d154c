/*
 * Turns a function's record into the JSON text posted to the backend, and sorts the reply into a
 * status or an error. A caller fills the record using the schema and callback address built here,
 * serialises it, then passes the text to the POST. Serialising and sending are separate steps, so
 * the caller can log the body in between. No state is kept between calls.
 */
#include "connector/datasources/function_registration.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/json.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources {

namespace bj = boost::json;

bj::object buildParameterSchema(const std::vector<core::QueryParameter>& params) {
  bj::object properties;
  bj::array required;
  for (const core::QueryParameter& p : params) {
    bj::object prop;
    prop["type"] = p.Type;
    prop["description"] = p.Description;
    prop["default"] = p.DefaultValue;
    properties[p.Name] = std::move(prop);
    if (p.Required) required.emplace_back(p.Name);
  }
  bj::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

std::string callbackEndpoint(const std::string& path) {
  // Nothing separates port and path, so the path must bring its own leading slash:
  // "execute-query/7" would give ":8081execute-query/7".
  return fmt::format("http://{}:8081{}", core::callbackHost(), path);
}

Result<std::string> FunctionRegistrationJson(const FunctionRegistration& reg) {
  std::string out;
  out.reserve(1024);
  // Writes the comma before a key, not after a value, so optional fields can follow without a
  // trailing comma. Only the key right after "{" passes true.
  auto key = [&out](std::string_view k, bool first = false) {
    if (!first) out.push_back(',');
    ::connector::json::AppendString(out, k);
    out.push_back(':');
  };
  out.push_back('{');
  key("name", true);
  ::connector::json::AppendString(out, reg.name);
  key("description");
  ::connector::json::AppendString(out, reg.description);
  key("endpoint");
  ::connector::json::AppendString(out, reg.endpoint);
  key("connector_id");
  ::connector::json::AppendString(out, reg.connector_id);
  key("connector_function_id");
  ::connector::json::AppendString(out, reg.connector_function_id);
  key("group_id");
  ::connector::json::AppendString(out, reg.group_id);
  key("parameters");
  // A failure here abandons the half-written text; the caller gets only the error.
  if (auto r = ::connector::json::Append(out, reg.parameters); !r.ok()) return Wrapf(r.error(), "erro ao serializar dados: {}", r.error().Text());
  key("active");
  out += reg.active ? "true" : "false";
  key("is_public");
  out += reg.is_public ? "true" : "false";
  key("config_json");
  if (auto r = ::connector::json::Append(out, reg.config_json); !r.ok()) return Wrapf(r.error(), "erro ao serializar dados: {}", r.error().Text());
  // When the flag is off the key is left out altogether, not sent as null.
  if (reg.with_allowed_role_ids) {
    key("allowed_role_ids");
    core::AppendJson(out, reg.allowed_role_ids);
  }
  out.push_back('}');
  return out;
}

Result<int> PostFunctionRegistration(const std::string& body) {
  core::BackendCall call;
  call.method = "POST";
  call.path = "/api/functions";
  call.json_body = body;
  call.timeout = timings().function_registration_timeout;
  auto reply = core::callBackend(call);
  if (!reply.ok()) {
    // Invalid input is reported as a failure to build the request, anything else as a failure of
    // the exchange.
    if (reply.error().Is(Errc::kInvalidInput))
      return Wrapf(reply.error(), "erro ao criar requisição: {}", reply.error().Text());
    return Wrapf(reply.error(), "erro na requisição: {}", reply.error().Text());
  }
  const int status = static_cast<int>(reply->status);
  // Other 2xx codes, such as 204, also take the error path below.
  if (status == 200 || status == 201) return status;
  return core::erroDoRegistroNoBackend(status, reply->body);
}

}  // namespace connector::datasources
