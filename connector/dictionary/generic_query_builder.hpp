#pragma once
// The generic query builder: a structured table request of the generic query tool (one table,
// optional columns, filters, one ordering column and a page) turned into one SELECT statement
// with its parameters, in the dialect of the data source's kind, with the dictionary's soft-delete
// condition added.
//
// Names from the request pass the identifier rule and are then quoted by kind; names that fail it
// are left out (fields, filters, ordering). Values always travel as parameters, written "?" (the
// drivers rebind them to their own placeholder style); only Firebird's page is written inline,
// as two decimal numbers. The soft-delete column comes from the dictionary, which the backend and
// the console can edit: it must pass the identifier rule too, or the request is refused.
//
// Pure: no input or output, no state, any number of threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

/// The generic query tool's request.
struct GenericQueryRequest {
  std::string DataSourceID;             // "datasource_id": accepted, not used
  std::string Table;                    // "table": required, must pass isValidIdentifier
  std::vector<std::string> Fields;      // "fields": empty means every column
  boost::json::object Filters;          // "filters": column -> value
  std::string OrderBy;                  // "order_by": one column, ascending
  std::int64_t Limit = 0;               // "limit": 0 or less means no page
  std::int64_t Offset = 0;              // "offset": rows to skip
};

/// A built statement and its parameters, in the order of their "?".
struct GenericQuery {
  std::string statement;
  datasources::Args params;
};

/// True for a non-empty name of ASCII letters, digits and "_" that does not start with a digit and
/// is not (in any case) drop, delete, truncate, alter, create, insert or update.
bool isValidIdentifier(std::string_view name);

/// The identifier quoted for the kind (compared in lower case): `mysql` between backticks,
/// "postgres" between double quotes, [sqlserver] between brackets, any other kind bare. Only
/// names that passed isValidIdentifier are given to it, so nothing inside needs doubling.
std::string escapeIdentifier(std::string_view kind, std::string_view identifier);

/// Builds the statement. `soft_delete` is the data source's dictionary rule, or none. The table
/// must already have passed isValidIdentifier (callers check it and answer their own error).
/// Fails when the table does not pass the rule, when fields were named and none passes it, or when
/// an enabled soft-delete rule names a column that does not pass it.
Result<GenericQuery> buildGenericQuery(const core::DataSource& ds, const GenericQueryRequest& req,
                                       const std::optional<core::SoftDeleteConfig>& soft_delete);

}  // namespace connector::dictionary
