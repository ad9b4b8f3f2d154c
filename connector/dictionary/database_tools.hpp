#pragma once
// What the database tools of a data source (schema discovery, generic query) share: their names,
// a copy of the data source's dictionary, their announcement to the backend, and how a registry
// handler prints its arguments.
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/datasources/function_registration.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

/// The data source's name with every blank replaced by "_" (nothing else changes).
std::string safeToolName(const std::string& datasource_name);

/// Tool names: in the function registry and at the backend alike.
std::string schemaDiscoveryToolName(const core::DataSource& ds);  // "get_database_schema_" + safe name
std::string genericQueryToolName(const core::DataSource& ds);     // "query_" + safe name

/// A copy of the data source's dictionary (getDictionaryByDataSource), taken under
/// `inMemoryConfig.mu` held for reading, or none. Call it without holding `mu`.
std::optional<core::DataDictionary> dictionaryCopyOf(const std::string& datasource_id);

/// The registry handler's arguments as the call log shows them: Go's %+v form of the map, without
/// the group variables ("__vars"), whose values may be secrets.
std::string argsForLog(const boost::json::object& args);

/// What an announcement is made from, found in this order: the dictionary ("dicionário não
/// encontrado para datasource %s"), the backend token ("token de autenticação não disponível"),
/// the data source ("datasource não encontrado").
struct ToolSubject {
  core::DataSource ds;
  core::DataDictionary dict;
};
Result<ToolSubject> toolSubjectOf(const std::string& datasource_id);

/// A tool's registration with what every tool fills alike: the connector and group of the moment,
/// active, the visibility, the parameter schema (also sent inside the configuration, as is the
/// description), and the callback address of `callback_path`. `config` holds the tool's own keys;
/// "description", "parameters" and "endpoint" are added to it.
datasources::FunctionRegistration toolRegistration(std::string name, std::string connector_function_id,
                                                   std::string description, const std::string& callback_path,
                                                   boost::json::object parameters, boost::json::object config,
                                                   bool is_public);

/// Announces a tool to the backend: POST /api/functions with the bearer token. Failures:
/// "erro ao serializar dados: %w", "erro ao criar requisição: %w", "erro na requisição: %w", and
/// "backend retornou status %d" for any status but 200 and 201 (the reply's body is not read).
/// With `log_body` the body is logged before it is sent.
Result<void> announceTool(const datasources::FunctionRegistration& reg, bool log_body = false);

}  // namespace connector::dictionary
