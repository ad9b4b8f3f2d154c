// The PostgreSQL schema reader: base tables of one schema (the Extra setting "schema", default
// "public") with their columns from information_schema, and samples named in double quotes.
#include <fmt/format.h>

#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {
namespace {

// pg_class is joined through the schema's namespace, so a table of the same name in another
// schema adds no row; a table never analysed keeps reltuples -1, which counts as 0.
constexpr const char* kTables =
    "\n\t\tSELECT t.table_name,\n\t\t       GREATEST(COALESCE(c.reltuples, 0), 0)::bigint as row_count\n"
    "\t\tFROM information_schema.tables t\n\t\tLEFT JOIN pg_namespace n\n\t\t       ON n.nspname = t.table_schema\n"
    "\t\tLEFT JOIN pg_class c\n\t\t       ON c.relname = t.table_name AND c.relnamespace = n.oid\n"
    "\t\tWHERE t.table_schema = '{}'\n\t\t  AND t.table_type = 'BASE TABLE'\n\t\tORDER BY t.table_name\n"
    "\t\tLIMIT {}\n\t";

// Supplies the PostgreSQL wording for the shared reader. Unlike a catalogue without session
// limits, it lets the reader set the time-out and read-only mode once per connection instead of
// with each statement.
class PgCatalogue final : public detail::SqlCatalogue {
 public:
  std::string_view DriverType() const override { return "postgres"; }
  std::string_view Label() const override { return "PostgreSQL"; }
  std::string Schema(const DataSource& ds) const override {
    std::string schema = "public";
    // An empty setting counts as unset, so "public" stays in force instead of a search for a
    // schema with no name.
    if (auto it = ds.Extra.find("schema"); it != ds.Extra.end() && !it->second.empty()) schema = it->second;
    LOGF("🔍 PostgreSQL schema discovery using schema: {}", schema);
    return schema;
  }

  std::string TablesQuery(const std::string& schema, int max_tables) const override {
    // Only quotes are doubled: with PostgreSQL's standard strings a backslash in a plain literal
    // is an ordinary character, and doubling it would look for a different schema.
    return fmt::format(kTables, detail::LiteralText(schema, false), max_tables);
  }
  std::string_view TableNameKey() const override { return "table_name"; }
  std::string_view RowCountKey() const override { return "row_count"; }

  detail::CatalogueQuery ColumnsQuery(const std::string& schema, std::span<const std::string> tables) const override {
    detail::CatalogueQuery q;
    // The schema is $1, so the table list starts at $2: two tables give "$2, $3". The size falls
    // back to 0 because the reader refuses a NULL there.
    q.text = fmt::format(
        "SELECT table_name, column_name, data_type, "
        "COALESCE(character_maximum_length, numeric_precision, 0) AS size, is_nullable "
        "FROM information_schema.columns WHERE table_schema = $1 AND table_name IN ({}) "
        "ORDER BY table_name, ordinal_position",
        detail::Placeholders("postgres", 2, tables.size()));
    // The arguments must keep the order of the placeholders: schema first, then the tables as
    // listed.
    q.args = detail::SchemaAndNames(schema, tables);
    return q;
  }

  // A statement_timeout without a unit is in milliseconds, which is what count() yields. The
  // read-only default applies to transactions begun afterwards, including the implicit one around
  // each single statement. If either SET fails, the reader falls back to limits on every
  // statement.
  std::vector<std::string> SessionLimits(std::chrono::milliseconds timeout) const override {
    return {fmt::format("SET statement_timeout = {}", timeout.count()), "SET default_transaction_read_only = on"};
  }

  std::string QuoteIdent(std::string_view name) const override { return detail::QuoteDoubling(name, '"', '"'); }
  // The table is qualified with its schema because the configured one need not be on the
  // connection's search_path; unqualified, the name could miss or hit a table elsewhere.
  std::string SampleQuery(const std::string& schema, const std::string& table, const std::string& columns,
                          int rows) const override {
    return fmt::format("SELECT {} FROM {}.{} LIMIT {}", columns, QuoteIdent(schema), QuoteIdent(table), rows);
  }
};

}  // namespace

Result<std::vector<RawTableInfo>> PostgresSchemaReader::ReadSchema(const DataSource& ds, int maxTables,
                                                                  int sampleRows) const {
  static const PgCatalogue catalogue;
  return detail::readSqlSchema(catalogue, ds, maxTables, sampleRows);
}

}  // namespace connector::datasources
