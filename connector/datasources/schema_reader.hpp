#pragma once
// Schema readers: the tables of a data source with their columns, indexes, estimated row counts
// and a few sample rows, as the data dictionary analysis and the table lister need them. One
// reader per database kind, chosen by the data source's type text (any case).
//
// MySQL, PostgreSQL, SQL Server and the Oracle placeholder are built in. Readers of other kinds
// plug in with RegisterSchemaReader from their own folder or file, so this file needs no edit for
// a new kind:
//
//   RegisterSchemaReader("clickhouse", std::make_shared<ClickHouseSchemaReader>());
//
// Thread-safety: readers hold no state; any thread may call ReadSchema at the same time. A read
// blocks on the database: call it from worker threads only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/datasources/driver.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

/// One column of a table.
struct RawColumnInfo {
  std::string Name;
  std::string Type;       // the catalogue's type name
  std::int64_t Size = 0;  // maximum length or numeric precision, 0 when neither applies
  bool Nullable = false;

  bool operator==(const RawColumnInfo&) const = default;
};

/// One index of a table.
struct RawIndexInfo {
  std::string Name;
  std::vector<std::string> Columns;  // in index order
  bool IsUnique = false;
  bool IsPrimary = false;
  std::string Type;  // the index method as the catalogue names it

  bool operator==(const RawIndexInfo&) const = default;
};

/// One table as a reader returns it. Empty Columns or Indexes are written as null (an absent
/// list); SampleRows distinguishes "no samples" (nullopt, null) from an empty result ([]).
struct RawTableInfo {
  std::string TableName;
  std::vector<RawColumnInfo> Columns;        // in the catalogue's column order
  std::vector<RawIndexInfo> Indexes;         // MySQL, ClickHouse and Firebird readers only
  std::optional<Rows> SampleRows;            // column name -> value, keys in sorted order
  std::int64_t RowCount = 0;                 // the catalogue's estimate; never negative

  bool operator==(const RawTableInfo&) const = default;
};

/// JSON forms, fields in record order: {"table_name", "columns", "indexes", "sample_rows",
/// "row_count"}, columns {"name", "type", "size", "nullable"}, indexes {"name", "columns",
/// "is_unique", "is_primary", "type"}. Write them with json::WriteOptions{.sort_keys = false}:
/// sample rows already hold their keys in sorted order.
boost::json::object ToJson(const RawColumnInfo& c);
boost::json::object ToJson(const RawIndexInfo& i);
boost::json::object ToJson(const RawTableInfo& t);
/// The tables as a JSON array ([] when there are none).
boost::json::array ToJson(const std::vector<RawTableInfo>& tables);

/// Reads the schema of one data source.
class SchemaReader {
 public:
  virtual ~SchemaReader() = default;
  /// At most `maxTables` tables, each with at most `sampleRows` sample rows (0 still runs the
  /// sample query, which returns nothing). Fails only when the data source cannot be reached or
  /// its table list cannot be read; a table whose details fail is dropped or thinned, and logged.
  virtual Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const = 0;
};

using SchemaReaderPtr = std::shared_ptr<const SchemaReader>;

/// The reader for a data source's type, compared after lower-casing: "mysql", "postgres" or
/// "postgresql", "sqlserver" or "mssql", "oracle", and every type registered with
/// RegisterSchemaReader. Null for any other type (the caller reports the kind as unsupported).
SchemaReaderPtr GetSchemaReader(std::string_view type);

/// Makes GetSchemaReader return `reader` for `type` (lower-cased here). Call at start-up, from
/// the folder that owns the kind; a later call for the same type replaces the reader.
void RegisterSchemaReader(std::string_view type, SchemaReaderPtr reader);

/// MySQL and MariaDB: the base tables of the data source's database, with their indexes.
class MySQLSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

/// PostgreSQL: the base tables of one schema, the Extra setting "schema" (default "public").
class PostgresSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

/// SQL Server: the tables of every schema of the connection's database. Tables of one name in
/// several schemas are one entry with their rows added up; columns are those of the table that
/// the name finds in the login's default schema.
class SQLServerSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

/// Not available yet: always "Oracle schema reader ainda não implementado com drivers unificados".
class OracleSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

/// The sample rows of one result: every row that is an object, keyed by the result's column
/// names, byte strings already turned into text by the driver and every other value as the
/// driver gave it. A row that is not an object cannot be read and is skipped. Absent (nullopt,
/// null in JSON) when no row was read.
std::optional<Rows> scanRowsToMap(Rows rows);

}  // namespace connector::datasources
