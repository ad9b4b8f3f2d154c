/*
 * Builds the registration record of a data source's tool and posts it to the backend.
 * toolSubjectOf gathers copies of the data source and its dictionary, toolRegistration joins a
 * tool's own keys with the connector and group of the moment, and announceTool serialises the
 * record and sends it. The dictionary is copied under the configuration's lock, so callers can go
 * on working with it once the lock is gone.
 */
#include "connector/dictionary/database_tools.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/json/value.hpp>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/runtime.hpp"
#include "connector/dictionary/detail.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::dictionary {

std::string safeToolName(const std::string& datasource_name) {
  std::string out = datasource_name;
  for (char& c : out) {
    // One character for one, so the length never changes: "Sales DB 2" becomes "Sales_DB_2", and
    // two blanks in a row become two underscores.
    if (c == ' ') c = '_';
  }
  return out;
}

std::string schemaDiscoveryToolName(const core::DataSource& ds) { return "get_database_schema_" + safeToolName(ds.Name); }

std::string genericQueryToolName(const core::DataSource& ds) { return "query_" + safeToolName(ds.Name); }

std::optional<core::DataDictionary> dictionaryCopyOf(const std::string& datasource_id) {
  core::DictionaryPtr dict = core::getDictionaryByDataSource(datasource_id);
  if (!dict) return std::nullopt;
  // The lock has to cover the copy, not just the lookup: the return value is built before `lock`
  // is destroyed, so no writer holding `mu` can change the record halfway through.
  std::shared_lock lock(core::inMemoryConfig.mu);
  return *dict;
}

std::string argsForLog(const boost::json::object& args) {
  boost::json::object shown = args;
  // Erased from a copy, so the handler's own arguments keep their "__vars".
  shown.erase("__vars");
  return gofmt::V(shown);
}

Result<ToolSubject> toolSubjectOf(const std::string& datasource_id) {
  std::optional<core::DataDictionary> dict = dictionaryCopyOf(datasource_id);
  if (!dict) return Errorf("dicionário não encontrado para datasource {}", datasource_id);
  // Only the token's presence is tested; it is not carried in the subject.
  if (core::getEffectiveToken().empty()) return Errorf("token de autenticação não disponível");
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return Errorf("datasource não encontrado");
  return ToolSubject{std::move(*ds), std::move(*dict)};
}

datasources::FunctionRegistration toolRegistration(std::string name, std::string connector_function_id,
                                                   std::string description, const std::string& callback_path,
                                                   boost::json::object parameters, boost::json::object config,
                                                   bool is_public) {
  datasources::FunctionRegistration reg;
  reg.name = std::move(name);
  reg.endpoint = datasources::callbackEndpoint(callback_path);
  reg.connector_id = core::currentConnectorID();
  reg.connector_function_id = std::move(connector_function_id);
  reg.group_id = core::currentGroupID();
  reg.active = true;
  reg.is_public = is_public;
  // These three keys replace any of the same name in the tool's own `config`. They are copied here
  // because `description` and `parameters` are moved into the record just below; moving first
  // would leave the configuration with emptied values.
  config["description"] = description;
  config["parameters"] = parameters;
  config["endpoint"] = reg.endpoint;
  reg.description = std::move(description);
  reg.parameters = std::move(parameters);
  reg.config_json = std::move(config);
  return reg;
}

Result<void> announceTool(const datasources::FunctionRegistration& reg, bool log_body) {
  Result<std::string> body = datasources::FunctionRegistrationJson(reg);
  if (!body.ok()) return body.error();  // already "erro ao serializar dados: ..."
  if (log_body) LOGF("🔍 DEBUG - JSON sent to backend:\n{}", *body);
  core::BackendCall call;
  call.method = "POST";
  call.path = "/api/functions";
  call.json_body = std::move(*body);
  call.timeout = timings().function_registration_timeout;
  Result<http::Response> reply = core::callBackend(call);
  // This covers calls that got no reply at all; a reply with an error status, such as 500, falls
  // through to the check below.
  if (!reply.ok()) return detail::sendFailure(reply.error(), "erro na requisição: {}");
  const int status = static_cast<int>(reply->status);
  // The status is attached to the error as well as written in its text, so a caller need not parse
  // the message.
  if (status != 200 && status != 201) return Errorf("backend retornou status {}", status).WithStatus(status);
  return Ok();
}

}  // namespace connector::dictionary
