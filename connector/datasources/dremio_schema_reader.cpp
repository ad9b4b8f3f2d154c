// The Dremio schema reader: tables and columns from INFORMATION_SCHEMA, and a few sample rows per
// table, all through the driver's Query (guard, token renewal, job and pages).
#include <exception>

#include <fmt/format.h>

#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/datasources/dremio_driver.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {

namespace bj = boost::json;

namespace {

constexpr const char* kTablesQuery =
    "\n\t\tSELECT TABLE_SCHEMA, TABLE_NAME\n\t\tFROM INFORMATION_SCHEMA.\"TABLES\"\n\t\tWHERE TABLE_SCHEMA NOT IN "
    "('INFORMATION_SCHEMA', 'sys')\n\t\tLIMIT {}\n\t";
constexpr const char* kColumnsQuery =
    "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM INFORMATION_SCHEMA.\"COLUMNS\" "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

// The default text form of a cell (Go's %v).
std::string textOf(const bj::object& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? "<nil>" : gofmt::V(it->value());
}

// A schema path ("space.folder") and a table as a Dremio name: each part in double quotes, any
// double quote inside doubled, so a name can neither end its quotes nor be read as SQL.
std::string quotedPath(const std::string& schema, const std::string& table) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = schema.find('.', at);
    out += detail::QuoteDoubling(std::string_view(schema).substr(at, dot == std::string::npos ? dot : dot - at), '"', '"');
    out += '.';
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return out + detail::QuoteDoubling(table, '"', '"');
}

Result<std::vector<RawTableInfo>> readDremio(const DataSource& ds, int max_tables, int sample_rows) {
  auto driver = GetDriver(ds);
  if (!driver.ok()) return Wrapf(driver.error(), "erro ao obter driver Dremio: {}", driver.error().Text());
  auto d = std::dynamic_pointer_cast<DremioDriver>(*driver);
  if (!d) return Error::Make(Errc::kInvalidInput, "driver não é Dremio");

  auto listed = d->Query(fmt::format(fmt::runtime(kTablesQuery), max_tables), {});
  if (!listed.ok()) return Wrapf(listed.error(), "erro ao buscar tabelas: {}", listed.error().Text());

  std::vector<RawTableInfo> out;
  for (const bj::value& r : *listed) {
    const bj::object* row = r.if_object();
    if (!row) continue;
    const std::string schema = textOf(*row, "TABLE_SCHEMA");
    const std::string table = textOf(*row, "TABLE_NAME");
    RawTableInfo t;
    t.TableName = schema + "." + table;
    auto columns = d->Query(kColumnsQuery, {bj::value(schema), bj::value(table)});
    if (!columns.ok()) {
      LOGF("Dremio: Error fetching columns for {}: {}", t.TableName, columns.error());
      continue;  // the table is left out
    }
    for (const bj::value& c : *columns) {
      const bj::object* o = c.if_object();
      if (!o) continue;
      t.Columns.push_back(RawColumnInfo{textOf(*o, "COLUMN_NAME"), textOf(*o, "DATA_TYPE"), 0,
                                        textOf(*o, "IS_NULLABLE") == "YES"});
    }
    if (sample_rows > 0 && !t.Columns.empty()) {
      auto rows = d->Query(fmt::format("SELECT * FROM {} LIMIT {}", quotedPath(schema, table), sample_rows), {});
      if (!rows.ok()) LOGF("Dremio: Error fetching sample data for {}: {}", t.TableName, rows.error());
      else t.SampleRows = std::move(*rows);
    }
    LOGF("Dremio: Table {} read ({} columns)", t.TableName, t.Columns.size());
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<std::vector<RawTableInfo>> DremioSchemaReader::ReadSchema(const DataSource& ds, int maxTables,
                                                                 int sampleRows) const {
  try {
    return readDremio(ds, maxTables, sampleRows);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao ler schema Dremio: {}", e.what()));
  }
}

}  // namespace connector::datasources
