// The MySQL/MariaDB schema reader: base tables of the data source's database from
// information_schema, with columns and indexes, and samples named in backquotes.
#include <fmt/format.h>

#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/datasources/schema_reader.hpp"

namespace connector::datasources {
namespace {

// Supplies the MySQL wording for the shared reader, which runs the statements and parses the rows.
// It holds no state, so one const instance serves concurrent readings. The lower-case aliases in
// the detail queries are the keys the reader looks up, so renaming one makes its rows unreadable.
class MySqlCatalogue final : public detail::SqlCatalogue {
 public:
  std::string_view DriverType() const override { return "mysql"; }
  std::string_view Label() const override { return "MySQL"; }
  std::string Schema(const DataSource& ds) const override { return ds.Database; }

  // The schema sits inside a quoted literal here, so LiteralText doubles both quotes and
  // backslashes, since MySQL by default treats a backslash in a literal as an escape. A NULL
  // TABLE_ROWS is read as 0.
  std::string TablesQuery(const std::string& schema, int max_tables) const override {
    return fmt::format(
        "SELECT TABLE_NAME, TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = '{}' AND TABLE_TYPE = "
        "'BASE TABLE' LIMIT {}",
        detail::LiteralText(schema, true), max_tables);
  }
  std::string_view TableNameKey() const override { return "TABLE_NAME"; }
  std::string_view RowCountKey() const override { return "TABLE_ROWS"; }

  // COALESCE ends in 0 because the reader rejects a NULL size: a varchar(255) gives 255, a date
  // gives 0. Ordering by ORDINAL_POSITION matters, since columns are appended in row order.
  detail::CatalogueQuery ColumnsQuery(const std::string& schema, std::span<const std::string> tables) const override {
    return Filtered(
        "SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, DATA_TYPE AS data_type, "
        "COALESCE(CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, 0) AS size, IS_NULLABLE AS is_nullable "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME IN ({}) "
        "ORDER BY TABLE_NAME, ORDINAL_POSITION",
        schema, tables);
  }

  bool ListsIndexes() const override { return true; }
  // SEQ_IN_INDEX keeps the columns of a composite index in key order, because the reader appends
  // them as the rows arrive.
  detail::CatalogueQuery IndexesQuery(const std::string& schema, std::span<const std::string> tables) const override {
    return Filtered(
        "SELECT TABLE_NAME AS table_name, INDEX_NAME AS index_name, COLUMN_NAME AS column_name, "
        "NON_UNIQUE AS non_unique, INDEX_TYPE AS index_type "
        "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME IN ({}) "
        "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX",
        schema, tables);
  }

  std::string QuoteIdent(std::string_view name) const override { return detail::QuoteDoubling(name, '`', '`'); }
  // The column list arrives already quoted; only the table name is quoted here.
  std::string SampleQuery(const std::string&, const std::string& table, const std::string& columns,
                          int rows) const override {
    return fmt::format("SELECT {} FROM {} LIMIT {}", columns, QuoteIdent(table), rows);
  }

 private:
  // The database and the table names as arguments: "?" for the first, "?, ?, ..." for the rest.
  static detail::CatalogueQuery Filtered(fmt::format_string<std::string> text, const std::string& schema,
                                         std::span<const std::string> tables) {
    // Numbering starts at 2 because the schema is argument 1. Two tables give "?, ?" after the
    // schema's own "?", with three arguments in the same order.
    return {fmt::format(text, detail::Placeholders("mysql", 2, tables.size())), detail::SchemaAndNames(schema, tables)};
  }
};

}  // namespace

Result<std::vector<RawTableInfo>> MySQLSchemaReader::ReadSchema(const DataSource& ds, int maxTables,
                                                               int sampleRows) const {
  static const MySqlCatalogue catalogue;
  return detail::readSqlSchema(catalogue, ds, maxTables, sampleRows);
}

}  // namespace connector::datasources
