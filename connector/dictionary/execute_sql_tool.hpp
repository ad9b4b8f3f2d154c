#pragma once
// The execute-SQL tool: the backend's AI runs a SELECT of its own on one data source that has a
// data dictionary. Three forms rest on one execution routine, executeSQL:
//  - a function in the function registry, "execute_sql_" + safe name (registerExecuteSQLHandler),
//    which the backend calls over the link;
//  - the local route POST /execute-sql/{datasource_id} (executeSQLEndpoint; the console binds it
//    behind its peer guard);
//  - the announcement to the backend (registerExecuteSQLFunction), with the default description
//    for the AI, the parameter schema and the callback address. It registers nothing locally.
//
// Safety, in the order a statement meets it:
//  1. validateSQL: the text must begin with SELECT and hold none of the forbidden words;
//  2. one statement only: a text holding a second statement is refused (whatever the database);
//  3. the row cap is written into the text (enforceLimitOnSQL) on kinds that read LIMIT;
//  4. the driver runs it as a read-only run (QueryOptions::read_only): the statements and
//     functions a read-only transaction does not stop are refused (sql_guard.hpp), the database's
//     own read-only mode stops writes, rows are capped at kExecuteSQLMaxRows while fetching
//     (whatever the text says), and the statement time-out (Timings::
//     db_readonly_statement_timeout, announced as 30 s) is set on the server, so a cancelled
//     statement does not go on running there. The pooled connection goes back with its session
//     reset.
//
// Locks: none of its own. Data sources are read through getDataSource (a copy); a dictionary's
// soft-delete rule is copied under `inMemoryConfig.mu` held for reading. Nothing here is called
// with `mu` held, except registerExecuteSQLHandler, which does not take it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/dictionary/dictionary_api.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

/// Rows a call returns at most; announced to the backend as "max_rows".
inline constexpr std::size_t kExecuteSQLMaxRows = 1000;
/// The statement time-out announced to the backend ("timeout", seconds). The one applied is
/// Timings::db_readonly_statement_timeout, whose default is the same.
inline constexpr int kExecuteSQLAnnouncedTimeoutSeconds = 30;

struct ExecuteSQLRequest {
  std::string SQL;  // "sql"
};

struct ExecuteSQLResponse {
  std::vector<std::string> Columns;  // "columns": the first row's column names, [] without rows
  boost::json::array Rows;           // "rows": the rows as the driver returns them
  std::int64_t Count = 0;            // "count"
  /// "rows" as JSON text instead, written as the rows were read (executeSQL's `rows_as_json`);
  /// Rows is empty then. `RowsJsonFailure`: a value JSON cannot hold (the text is unusable).
  std::optional<std::string> RowsJson;
  std::optional<Error> RowsJsonFailure;
};

/// {"columns", "rows", "count"} in that order (no line feed); fails on a value JSON cannot hold.
Result<std::string> ExecuteSQLResponseJson(const ExecuteSQLResponse& r);

/// Tool names of a data source: "execute_sql_" + safe name (safeToolName, database_tools.hpp; in the
/// registry and at the backend alike), and the connector function ID "execute_sql_" + data source ID.
std::string executeSQLToolName(std::string_view datasource_name);
std::string executeSQLFunctionID(std::string_view datasource_id);

/// Accepts a statement that, trimmed and upper-cased, begins with "SELECT" and holds none of the
/// forbidden words as a whole word (comments, literals and names included). Errors: "apenas
/// comandos SELECT são permitidos", "comando <WORD> não é permitido".
Result<void> validateSQL(std::string_view sql);

/// The statement with the row cap written in: " LIMIT <max_rows>" appended when no "LIMIT"
/// occurs (trailing ";" removed first); the first "LIMIT <n>" lowered to max_rows when n is
/// larger; otherwise unchanged. The driver's cap while fetching holds whatever this returns.
std::string enforceLimitOnSQL(std::string_view sql, std::size_t max_rows);

/// Validates, caps and runs the statement on the data source's driver as a read-only run.
/// Errors: "validação SQL falhou: ...", "erro ao conectar: ...", "erro ao executar query: ...".
/// With `rows_as_json`, the rows are written as JSON text while they are read (RowsJson).
Result<ExecuteSQLResponse> executeSQL(const core::DataSource& ds, const ExecuteSQLRequest& req,
                                      bool rows_as_json = false);

/// Registers (replacing) the registry function execute_sql_<safe name>, which holds the data
/// source's name and ID and looks the data source up at each call. Does not take `mu`.
void registerExecuteSQLHandler(const core::DataSource& ds);

/// POST /execute-sql/{datasource_id}: 200 with the response as JSON; 404 "DataSource não
/// encontrado"; 400 "Request inválido: <decoder error>"; 500 with the execution error's text.
ApiReply executeSQLEndpoint(const std::string& datasource_id, std::string_view body);

/// The soft-delete addendum of the registered default description, or "" when the dictionary is
/// null, its rule is off or names no column. Reads the dictionary: pass a copy, or hold `mu`.
std::string buildSoftDeleteWarning(const core::DataDictionary* dict, const std::string& safe_name);

/// The default description announced with the tool: the base text, then the soft-delete addendum
/// when there is one, else the standard examples. Reads the dictionary (copy, or hold `mu`).
std::string executeSQLDefaultDescription(const core::DataSource& ds, const core::DataDictionary* dict);

/// Announces the tool to the backend (POST /api/functions): the custom description when not empty,
/// else the default one. Errors: "dicionário não encontrado para datasource <id>", "datasource não
/// encontrado: <id>", "token de autenticação não disponível", "erro ao serializar dados: ...",
/// "erro ao criar requisição: ...", "erro na requisição: ...", "backend retornou status <n>".
/// Takes `mu` for reading (never call it holding `mu`); no lock is held during the request.
Result<void> registerExecuteSQLFunction(const std::string& datasource_id, bool is_public,
                                        const std::string& custom_description);

/// The status view's soft-delete addendum (longer than the registration's: four examples and the
/// rules), or "" as for buildSoftDeleteWarning. Reads the dictionary (copy, or hold `mu`).
std::string buildExecuteSQLSoftDeleteInfo(const core::DataDictionary* dict, const std::string& safe_name);

/// The execute-SQL description of the tool status view: the base text followed by
/// buildExecuteSQLSoftDeleteInfo when not empty, else by the standard examples. Reads the
/// dictionary (copy, or hold `mu`).
std::string generateExecuteSQLDescription(const core::DataSource& ds, const core::DataDictionary& dict);

}  // namespace connector::dictionary
