// The ClickHouse schema reader: system.tables, system.columns and system.data_skipping_indices of
// the data source's database, and a few sample rows per table.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "connector/datasources/clickhouse_driver.hpp"
#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources {

namespace bj = boost::json;

namespace {

constexpr const char* kTablesQuery =
    "\n\t\tSELECT name, total_rows\n\t\tFROM system.tables\n\t\tWHERE database = '{}'\n\t\t  AND engine NOT IN "
    "('View', 'MaterializedView', 'Dictionary')\n\t\tORDER BY name\n\t\tLIMIT {}\n\t";
constexpr const char* kColumnsQuery =
    "SELECT name, type, 0 AS size, type LIKE '%Nullable%' AS is_nullable FROM system.columns "
    "WHERE database = ? AND table = ? ORDER BY position";
constexpr const char* kIndexesQuery =
    "SELECT name, expr, type FROM system.data_skipping_indices WHERE database = ? AND table = ?";

// A name as a ClickHouse identifier: in backticks, with backslashes and backticks escaped.
std::string quoteName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::optional<RawColumnInfo> columnOf(const bj::object& row) {
  auto name = detail::CatalogueText(row, "name");
  auto type = name.ok() ? detail::CatalogueText(row, "type") : name;
  auto size = type.ok() ? detail::CatalogueInt(row, "size", 0) : Result<std::int64_t>(type.error());
  auto nullable = size.ok() ? detail::CatalogueFlag(row, "is_nullable") : Result<bool>(size.error());
  if (!nullable.ok()) {
    LOGF("ClickHouse: Error reading column: {}", nullable.error());
    return std::nullopt;
  }
  return RawColumnInfo{*name, *type, *size, *nullable};
}

std::optional<RawIndexInfo> indexOf(const bj::object& row) {
  auto name = detail::CatalogueText(row, "name");
  auto expr = name.ok() ? detail::CatalogueText(row, "expr") : name;
  auto type = expr.ok() ? detail::CatalogueText(row, "type") : expr;
  if (!type.ok()) {
    LOGF("ClickHouse: Error reading index: {}", type.error());
    return std::nullopt;
  }
  return RawIndexInfo{*name, {*expr}, false, false, *type};
}

Result<std::vector<RawTableInfo>> readClickHouse(const DataSource& ds, int max_tables, int sample_rows) {
  auto driver = GetDriver(ds);
  if (!driver.ok()) return Wrapf(driver.error(), "erro ao obter driver ClickHouse: {}", driver.error().Text());
  DriverPtr keep = *driver;
  auto* ch = dynamic_cast<ClickHouseDriver*>(keep.get());
  if (!ch) return Error::Make(Errc::kInvalidInput, "driver não é ClickHouse");

  QueryOptions catalogue;
  catalogue.read_only = true;  // nothing a reader sends may write
  catalogue.timeout = timings().schema_query_timeout;
  catalogue.log_rows = false;
  QueryOptions samples = catalogue;
  samples.exact_values = true;

  const std::string& db = ds.Database;
  auto listed = ch->CatalogQuery(fmt::format(fmt::runtime(kTablesQuery), detail::LiteralText(db, true), max_tables), {},
                                 catalogue);
  if (!listed.ok()) return Wrapf(listed.error(), "erro ao buscar tabelas: {}", listed.error().Text());

  std::vector<RawTableInfo> out;
  for (const bj::value& r : *listed) {
    const bj::object* row = r.if_object();
    if (!row) continue;
    auto name = detail::CatalogueText(*row, "name");
    auto count = name.ok() ? detail::CatalogueInt(*row, "total_rows", 0) : Result<std::int64_t>(name.error());
    if (!count.ok()) {
      LOGF("ClickHouse: Error reading table: {}", count.error());
      continue;
    }
    RawTableInfo t;
    t.TableName = *name;
    t.RowCount = std::max<std::int64_t>(0, *count);
    const Args names{bj::value(db), bj::value(t.TableName)};

    auto columns = ch->CatalogQuery(kColumnsQuery, names, catalogue);
    if (!columns.ok()) {
      LOGF("ClickHouse: Error fetching columns for {}: {}", t.TableName, columns.error());
      continue;  // the table is left out
    }
    for (const bj::value& c : *columns)
      if (const bj::object* o = c.if_object())
        if (auto col = columnOf(*o)) t.Columns.push_back(std::move(*col));

    auto indexes = ch->CatalogQuery(kIndexesQuery, names, catalogue);
    if (!indexes.ok()) {
      LOGF("ClickHouse: Error fetching indexes for {}: {}", t.TableName, indexes.error());
    } else {
      for (const bj::value& i : *indexes)
        if (const bj::object* o = i.if_object())
          if (auto idx = indexOf(*o)) t.Indexes.push_back(std::move(*idx));
    }

    if (!t.Columns.empty()) {
      std::string cols;
      for (const RawColumnInfo& c : t.Columns) {
        if (!cols.empty()) cols += ", ";
        cols += quoteName(c.Name);
      }
      auto rows = ch->CatalogQuery(
          fmt::format("SELECT {} FROM {}.{} LIMIT {}", cols, quoteName(db), quoteName(t.TableName), sample_rows), {},
          samples);
      if (!rows.ok()) LOGF("ClickHouse: Error fetching sample data for {}: {}", t.TableName, rows.error());
      else t.SampleRows = scanRowsToMap(std::move(*rows));
    }
    LOGF("ClickHouse: Table {} read ({} columns, ~{} rows)", t.TableName, t.Columns.size(), t.RowCount);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<std::vector<RawTableInfo>> ClickHouseSchemaReader::ReadSchema(const DataSource& ds, int maxTables,
                                                                     int sampleRows) const {
  try {
    return readClickHouse(ds, maxTables, sampleRows);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao ler schema ClickHouse: {}", e.what()));
  }
}

}  // namespace connector::datasources
