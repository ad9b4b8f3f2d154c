#pragma once
// The frame shared by the MySQL, PostgreSQL and SQL Server schema readers. A kind supplies its
// catalogue texts and its quoting (SqlCatalogue); the frame runs them on the driver's pool,
// outside the read-only guard and the placeholder rebinding, each statement under
// Timings::schema_query_timeout.
//
// Statements sent for N tables: the table list, then the columns (and on MySQL the indexes) of
// up to kDetailBatch tables per statement, then one sample query per table. So a reading costs
// 1 + ceil(N / kDetailBatch) * (1 or 2) + N statements, whatever the number of columns. When a
// batch fails for a reason other than a time-out or a lost server, its tables are asked for one
// at a time, so one unreadable table drops only itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"

namespace connector::datasources::detail {

/// Tables whose columns (or indexes) one statement asks for.
inline constexpr std::size_t kDetailBatch = 500;

struct CatalogueQuery {
  std::string text;
  Args args;
};

/// What differs between the SQL readers.
///
/// Result keys the frame reads, compared without regard to case: the table query gives the
/// table's name and its row figure under TableNameKey() and RowCountKey(); the column query
/// "table_name", "column_name", "data_type", "size", "is_nullable"; the index query
/// "table_name", "index_name", "column_name", "non_unique", "index_type".
class SqlCatalogue {
 public:
  virtual ~SqlCatalogue() = default;
  /// The driver's Type() this reader works with ("mysql", "postgres", "sqlserver").
  virtual std::string_view DriverType() const = 0;
  /// The kind in "driver inválido para %s".
  virtual std::string_view Label() const = 0;
  /// The schema (or database) the reader reads; may log which.
  virtual std::string Schema(const DataSource& ds) const = 0;
  virtual std::string TablesQuery(const std::string& schema, int max_tables) const = 0;
  virtual std::string_view TableNameKey() const = 0;
  virtual std::string_view RowCountKey() const = 0;
  /// The columns of `tables` (names as the catalogue gave them).
  virtual CatalogueQuery ColumnsQuery(const std::string& schema, std::span<const std::string> tables) const = 0;
  /// Whether the reader lists indexes (IndexesQuery is asked only then).
  virtual bool ListsIndexes() const { return false; }
  /// The indexes of `tables`.
  virtual CatalogueQuery IndexesQuery(const std::string& schema, std::span<const std::string> tables) const;
  /// Statements that put a session under the reader's limits (each statement's time limit,
  /// read-only), so every later statement is one round trip; empty when each statement carries
  /// the limits itself. The pool resets the session when the connection goes back to it.
  virtual std::vector<std::string> SessionLimits(std::chrono::milliseconds) const { return {}; }
  /// A name as an identifier of the kind, the quoting character inside it doubled.
  virtual std::string QuoteIdent(std::string_view name) const = 0;
  /// The sample query of one table: `columns` are the quoted names joined by ", ".
  virtual std::string SampleQuery(const std::string& schema, const std::string& table, const std::string& columns,
                                  int rows) const = 0;
};

/// The common frame: GetDriver ("erro ao conectar: %w"), the kind check ("driver inválido para
/// %s"), the table query ("erro ao buscar tabelas: %w"), then columns, indexes and samples per
/// table, each failure logged and confined to its table.
Result<std::vector<RawTableInfo>> readSqlSchema(const SqlCatalogue& cat, const DataSource& ds, int max_tables,
                                                int sample_rows);

/// Cells of a catalogue row, keys compared without regard to case. A text: text, integer or flag
/// as text (null is an error). An integer: integer, whole double or integer text (null gives
/// `if_null` when set). A flag: bool, "YES" or a number. Errors read "sql: Scan error on column ...".
Result<std::string> CatalogueText(const boost::json::object& row, std::string_view key);
Result<std::int64_t> CatalogueInt(const boost::json::object& row, std::string_view key,
                                  std::optional<std::int64_t> if_null);
Result<bool> CatalogueFlag(const boost::json::object& row, std::string_view key);

/// Statements the schema readers have sent since the process started (benchmarks, tests).
std::uint64_t SchemaStatementsSent();

/// `name` between `quote` characters, each `quote` inside doubled.
std::string QuoteDoubling(std::string_view name, char open, char close);
/// A configured name inside a single-quoted SQL literal: quotes doubled (and, where backslashes
/// escape, backslashes too), so the name is matched as it is and cannot end the literal.
std::string LiteralText(std::string_view name, bool backslash_escapes);
/// The arguments of a detail query filtered by schema and table names: `schema`, then the names.
Args SchemaAndNames(const std::string& schema, std::span<const std::string> tables);
/// "?, ?, ?" or "$2, $3, $4": `count` placeholders of the kind, numbered from `first`.
std::string Placeholders(std::string_view kind, int first, std::size_t count);

}  // namespace connector::datasources::detail
