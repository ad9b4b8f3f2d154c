#pragma once
// The generic query tool of a data source: the backend's AI names a table and, optionally, the
// columns, filters, one ordering column and a row limit, and gets the rows back. The statement
// comes from the generic query builder (with the dictionary's soft-delete condition) and runs in
// the database's own read-only mode, with the read-only statement time-out, at most
// kGenericQueryMaxRows rows (kGenericQueryDefaultRows when the request names no limit).
//
// Three forms: the registry function "query_" + safe name (called over the backend link), the
// HTTP route POST /generic-query/{datasource_id} (its callback address; the console binds it) and
// the announcement to the backend.
//
// Locking: nothing here may be called while holding `inMemoryConfig.mu`, except
// registerGenericQueryHandler (it takes no lock of the configuration).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/dictionary/dictionary_api.hpp"
#include "connector/dictionary/generic_query_builder.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

/// Rows answered when the request names no limit (or one of 0 or less), and at most.
inline constexpr std::int64_t kGenericQueryDefaultRows = 100;
inline constexpr std::int64_t kGenericQueryMaxRows = 1000;

struct GenericQueryResponse {
  std::vector<std::string> Columns;  // "columns": the first row's column names ([] without rows)
  datasources::Rows Rows;            // "rows"
  std::int64_t Count = 0;            // "count"
};

/// {"columns", "rows", "count"} in that order.
std::string GenericQueryResponseJson(const GenericQueryResponse& r);

/// Builds the statement for the request (limit defaulted and capped) and runs it read-only on the
/// data source's driver. "connection error: %w", the builder's refusal, or "query execution
/// error: %w".
Result<GenericQueryResponse> executeGenericQuery(const core::DataSource& ds, GenericQueryRequest req);

/// POST /generic-query/{datasource_id}: 400 "Invalid request: ..." (body), 404 "DataSource not
/// found", 400 "Table name is required" / "Invalid table name", 500 "Query error: ...", else 200
/// with the response as JSON.
ApiReply executeGenericQueryReply(const std::string& datasource_id, std::string_view body);

/// Registers "query_" + safe name; the handler finds the data source by its ID at each call.
void registerGenericQueryHandler(const core::DataSource& ds);

/// The default description announced to the backend (the data source's name and the dictionary's
/// tables in order).
std::string generateQueryDescription(const core::DataSource& ds, const core::DataDictionary& dict);

/// Announces the tool to the backend (custom description, or the default when empty) and, once the
/// backend accepted it, registers the handler locally at once (holding a copy of the data source).
Result<void> registerGenericQueryFunction(const std::string& datasource_id, bool is_public,
                                          const std::string& custom_description);

}  // namespace connector::dictionary
