// The Databricks schema reader: the tables and columns of one catalog and schema from its
// information_schema, and a few sample rows per table, all through the driver's own Query.
#include <exception>

#include <fmt/format.h>

#include "connector/datasources/databricks_driver.hpp"
#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {

namespace bj = boost::json;

namespace {

// The catalog is filled in twice, in two forms: as a quoted identifier in FROM and as literal text
// in WHERE, so the argument order at the call must stay catalog identifier, catalog text, schema
// text, limit. Without an ORDER BY, which tables come back when there are more than the limit is
// up to the warehouse.
constexpr const char* kTablesQuery =
    "\n\t\tSELECT table_name\n\t\tFROM {}.information_schema.tables\n\t\tWHERE table_catalog = '{}' AND "
    "table_schema = '{}'\n\t\tLIMIT {}\n\t";
// Only the catalog identifier is formatted in; the three "?" stay for Query, which binds them in
// order. Sorting by ordinal_position keeps the columns in table order.
constexpr const char* kColumnsQuery =
    "SELECT column_name, data_type, is_nullable FROM {}.information_schema.columns "
    "WHERE table_catalog = ? AND table_schema = ? AND table_name = ? ORDER BY ordinal_position";

// A name as a Databricks identifier: in backticks, backticks inside doubled.
std::string quoteName(std::string_view name) { return detail::QuoteDoubling(name, '`', '`'); }

// The default text form of a cell (Go's %v).
std::string textOf(const bj::object& row, std::string_view key) {
  // A missing key gives the text "<nil>", not an empty string, so a row without is_nullable
  // compares unequal to "YES" and its column counts as not nullable.
  auto it = row.find(key);
  return it == row.end() ? "<nil>" : gofmt::V(it->value());
}

Result<std::vector<RawTableInfo>> readDatabricks(const DataSource& ds, int max_tables, int sample_rows) {
  auto driver = GetDriver(ds);
  if (!driver.ok()) return Wrapf(driver.error(), "erro ao obter driver Databricks: {}", driver.error().Text());
  DriverPtr d = *driver;

  // The split is at the first dot: "main.sales" gives main and sales, "main" gives main and
  // default, and ".sales" gives hive_metastore and sales. Without a dot, substr(0, npos) takes the
  // whole text.
  const std::size_t dot = ds.Database.find('.');
  std::string catalog = ds.Database.substr(0, dot);
  std::string schema = dot == std::string::npos ? "" : ds.Database.substr(dot + 1);
  if (catalog.empty()) catalog = "hive_metastore";
  if (schema.empty()) schema = "default";

  auto listed = d->Query(fmt::format(fmt::runtime(kTablesQuery), quoteName(catalog), detail::LiteralText(catalog, true),
                                     detail::LiteralText(schema, true), max_tables),
                         {});
  if (!listed.ok()) return Wrapf(listed.error(), "erro ao buscar tabelas: {}", listed.error().Text());

  std::vector<RawTableInfo> out;
  for (const bj::value& r : *listed) {
    const bj::object* row = r.if_object();
    if (!row) continue;
    RawTableInfo t;
    t.TableName = textOf(*row, "table_name");
    // Each listed table costs one statement here and possibly one more for samples, run one after
    // another, so 20 tables can mean 41 statements.
    auto columns = d->Query(fmt::format(fmt::runtime(kColumnsQuery), quoteName(catalog)),
                            {bj::value(catalog), bj::value(schema), bj::value(t.TableName)});
    if (!columns.ok()) {
      LOGF("Databricks: Error fetching columns for {}: {}", t.TableName, columns.error());
      continue;  // the table is left out
    }
    for (const bj::value& c : *columns) {
      const bj::object* o = c.if_object();
      if (!o) continue;
      t.Columns.push_back(RawColumnInfo{textOf(*o, "column_name"), textOf(*o, "data_type"), 0,
                                        textOf(*o, "is_nullable") == "YES"});
    }
    // A table with an empty column list is still returned, but not sampled.
    if (sample_rows > 0 && !t.Columns.empty()) {
      auto rows = d->Query(fmt::format("SELECT * FROM {}.{}.{} LIMIT {}", quoteName(catalog), quoteName(schema),
                                       quoteName(t.TableName), sample_rows),
                           {});
      // Unlike a failed column query, a failed sample query keeps the table, with SampleRows left
      // empty.
      if (!rows.ok()) LOGF("Databricks: Error fetching sample data for {}: {}", t.TableName, rows.error());
      else t.SampleRows = std::move(*rows);
    }
    LOGF("Databricks: Table {} read ({} columns)", t.TableName, t.Columns.size());
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<std::vector<RawTableInfo>> DatabricksSchemaReader::ReadSchema(const DataSource& ds, int maxTables,
                                                                     int sampleRows) const {
  // Exceptions from formatting, JSON or allocation become an Error here, so callers have one
  // failure path to handle.
  try {
    return readDatabricks(ds, maxTables, sampleRows);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao ler schema Databricks: {}", e.what()));
  }
}

}  // namespace connector::datasources
