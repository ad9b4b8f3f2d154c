#pragma once
// Running query functions: named parameters (":name") bound in the placeholder style of the
// database's kind, defaults filled in, rows returned as {"data", "total", "timestamp"}; and the
// console's connection and query tests.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

using core::QueryFunction;
using core::QueryParameter;

/// The data source a query function names: by its ID, else by its name.
std::optional<core::DataSource> functionDataSource(const QueryFunction& fn);

/// Runs a query function with the call's arguments. Defaults of parameters missing from `args`
/// are added to `args` itself (as text), so the caller sees them. Result keys: "data" (list of
/// rows, [] when none), "total" (row count), "timestamp" (local time, RFC 3339 to the second).
/// Errors: "datasource não encontrado: %s", "erro ao obter driver: %v",
/// "erro ao preparar query: %v", "erro ao executar query: %v".
Result<boost::json::object> executeQuery(const QueryFunction& fn, boost::json::object& args);
/// The same on a copy of the arguments.
Result<boost::json::object> executeQuery(const QueryFunction& fn, const boost::json::object& args);
/// executeQuery with its result written as JSON text onto the end of `out` (the text json::Append
/// writes for executeQuery's object), the rows as they are read, without building them first.
/// The same errors; also the writer's when a value cannot be written (the query itself succeeded
/// then). On an error `out` may end with part of the text.
Result<void> executeQueryJson(const QueryFunction& fn, boost::json::object& args, std::string& out);

/// The query with every ":name" replaced by the kind's n-th placeholder, and the values in the
/// same order. A name used twice gives two placeholders and two values. A name without an
/// argument: "parâmetro obrigatório não fornecido: <name>".
struct BoundQuery {
  std::string query;
  Args values;
};
Result<BoundQuery> replaceQueryParameters(std::string_view query, const boost::json::object& args,
                                          std::string_view kind);

/// The n-th placeholder (from 1) of a kind: "$n" (postgres, postgresql), "@pn" (sqlserver, mssql),
/// ":n" (oracle), "?" (any other kind).
std::string getPlaceholder(std::string_view kind, int n);

/// Turns each "?" outside literals, quoted and bracketed names and comments into the kind's
/// numbered placeholder; the text is unchanged for kinds whose placeholder is "?".
std::string rebindQuery(std::string_view kind, std::string_view query);

/// GetDriver, then the driver's Ping.
Result<void> testConnection(const core::DataSource& ds);

/// Runs the function with one sample value per parameter: its default (text), else today's date
/// for "date", 10 for "number", "teste" for "string"; other types get none.
Result<boost::json::object> testQuery(const QueryFunction& fn);

}  // namespace connector::datasources
