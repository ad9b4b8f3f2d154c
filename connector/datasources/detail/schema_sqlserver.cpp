// The SQL Server schema reader: tables of every schema of the connection's database, row figures
// from sys.partitions, columns from sys.columns, samples named in square brackets.
#include <fmt/format.h>

#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/datasources/database.hpp"
#include "connector/datasources/schema_reader.hpp"

namespace connector::datasources {
namespace {

constexpr const char* kTables =
    "\n\t\tSELECT TOP {}\n\t\t       t.name as table_name,\n\t\t       SUM(p.rows) as row_count\n"
    "\t\tFROM sys.tables t\n\t\tINNER JOIN sys.partitions p ON t.object_id = p.object_id\n"
    "\t\tWHERE p.index_id IN (0,1)\n\t\tGROUP BY t.name\n\t\tORDER BY t.name\n\t";

class SqlServerCatalogue final : public detail::SqlCatalogue {
 public:
  std::string_view DriverType() const override { return "sqlserver"; }
  std::string_view Label() const override { return "SQL Server"; }
  std::string Schema(const DataSource&) const override { return {}; }

  std::string TablesQuery(const std::string&, int max_tables) const override {
    return fmt::format(kTables, max_tables);
  }
  std::string_view TableNameKey() const override { return "table_name"; }
  std::string_view RowCountKey() const override { return "row_count"; }

  // Each name is resolved by OBJECT_ID in the login's default schema, as a one-part name:
  // QUOTENAME keeps a dot or bracket inside a table's name from being read as syntax.
  detail::CatalogueQuery ColumnsQuery(const std::string&, std::span<const std::string> tables) const override {
    std::string values;
    detail::CatalogueQuery q;
    q.args.reserve(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (i) values += ", ";
      values += fmt::format("({}, {})", i + 1, getPlaceholder("sqlserver", static_cast<int>(i + 1)));
      q.args.emplace_back(tables[i]);
    }
    q.text = fmt::format(
        "SELECT v.table_name, c.name AS column_name, ty.name AS data_type, c.max_length AS size, c.is_nullable "
        "FROM (VALUES {}) AS v(ord, table_name) "
        "INNER JOIN sys.columns c ON c.object_id = OBJECT_ID(QUOTENAME(v.table_name)) "
        "INNER JOIN sys.types ty ON c.user_type_id = ty.user_type_id "
        "ORDER BY v.ord, c.column_id",
        values);
    return q;
  }

  std::string QuoteIdent(std::string_view name) const override { return detail::QuoteDoubling(name, '[', ']'); }
  std::string SampleQuery(const std::string&, const std::string& table, const std::string& columns,
                          int rows) const override {
    return fmt::format("SELECT TOP {} {} FROM {}", rows, columns, QuoteIdent(table));
  }
};

}  // namespace

Result<std::vector<RawTableInfo>> SQLServerSchemaReader::ReadSchema(const DataSource& ds, int maxTables,
                                                                   int sampleRows) const {
  static const SqlServerCatalogue catalogue;
  return detail::readSqlSchema(catalogue, ds, maxTables, sampleRows);
}

}  // namespace connector::datasources
