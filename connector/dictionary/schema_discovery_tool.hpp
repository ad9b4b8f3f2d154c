#pragma once
// The schema discovery tool of a data source: which tables the data dictionary describes (summary
// mode) or the columns and indexes of named tables (details mode), answered from the dictionary
// alone; the database is not contacted.
//
// Three forms: the registry function "get_database_schema_" + safe name (called over the backend
// link), the HTTP route POST /schema-discovery/{datasource_id} (its callback address; the console
// binds it) and the announcement to the backend.
//
// Locking: nothing here may be called while holding `inMemoryConfig.mu`, except
// registerSchemaDiscoveryHandler (it takes no lock of the configuration).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/dictionary/dictionary_api.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

struct SchemaDiscoveryRequest {
  std::vector<std::string> Tables;  // "tables": empty asks for the summary
};

struct TableSummary {
  std::string Name;
  std::string Description;
  std::int64_t RowCount = 0;
};

struct ColumnDetail {
  std::string Name;
  std::string Type;
  std::int64_t Size = 0;  // left out of the JSON when 0
  std::string Description;
  bool Nullable = false;
};

struct IndexDetail {
  std::string Name;
  std::vector<std::string> Columns;
  bool IsUnique = false;
  bool IsPrimary = false;
  std::string Type;
};

struct TableDetail {
  std::string Name;
  std::string Description;
  std::int64_t RowCount = 0;
  std::vector<ColumnDetail> Columns;
  std::vector<IndexDetail> Indexes;
};

/// Only one list is filled; an empty one is left out of the JSON ({} when both are empty).
struct SchemaDiscoveryResponse {
  std::vector<TableSummary> Tables;       // "tables"
  std::vector<TableDetail> TableDetails;  // "table_details"
};

std::string SchemaDiscoveryResponseJson(const SchemaDiscoveryResponse& r);

/// Answers from the data source's dictionary: "dicionário de dados não encontrado para datasource
/// %s" (its name) when it has none. Requested names are compared exactly; unknown ones are left
/// out (and logged).
Result<SchemaDiscoveryResponse> executeSchemaDiscovery(const core::DataSource& ds, const SchemaDiscoveryRequest& req);

/// POST /schema-discovery/{datasource_id}: 404 "DataSource não encontrado", 500 with the error,
/// else 200 with the response. A body that does not decode asks for the summary.
ApiReply schemaDiscoveryReply(const std::string& datasource_id, std::string_view body);

/// Registers "get_database_schema_" + safe name; the handler finds the data source by ID at each
/// call.
void registerSchemaDiscoveryHandler(const core::DataSource& ds);

/// The default description announced to the backend (the dictionary is not read).
std::string generateSchemaDiscoveryDescription(const core::DataSource& ds, const core::DataDictionary& dict);

/// Announces the tool to the backend (custom description, or the default when empty). Registers
/// nothing locally.
Result<void> registerSchemaDiscoveryFunction(const std::string& datasource_id, bool is_public,
                                             const std::string& custom_description);

}  // namespace connector::dictionary
