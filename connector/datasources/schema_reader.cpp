/*
 * Maps a data source's type text to a shared schema reader and turns the table descriptions
 * readers produce into JSON. Lookup and registration go through one process-wide map under its
 * mutex, with type names lower-cased on both paths. The JSON overloads nest: a table converts its
 * columns and indexes through a list helper that writes null for an empty list. Sample rows are
 * filtered separately into an optional, whose absence also becomes null.
 */
#include "connector/datasources/schema_reader.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "connector/datasources/clickhouse_driver.hpp"
#include "connector/datasources/databricks_driver.hpp"
#include "connector/datasources/dremio_driver.hpp"
#include "connector/datasources/firebird_driver.hpp"
#include "connector/support/strings.hpp"

namespace connector::datasources {

namespace bj = boost::json;

namespace {

// Readers by lower-cased type text.
struct Registry {
  // Aliases share one reader instance, so "postgres" and "postgresql" start out as the same
  // object.
  Registry() {
    auto mysql = std::make_shared<MySQLSchemaReader>();
    auto postgres = std::make_shared<PostgresSchemaReader>();
    auto sqlserver = std::make_shared<SQLServerSchemaReader>();
    by_type.emplace("mysql", mysql);
    by_type.emplace("postgres", postgres);
    by_type.emplace("postgresql", postgres);
    by_type.emplace("sqlserver", sqlserver);
    by_type.emplace("mssql", sqlserver);
    by_type.emplace("oracle", std::make_shared<OracleSchemaReader>());
    by_type.emplace("clickhouse", std::make_shared<ClickHouseSchemaReader>());
    by_type.emplace("databricks", std::make_shared<DatabricksSchemaReader>());
    by_type.emplace("firebird", std::make_shared<FirebirdSchemaReader>());
    by_type.emplace("dremio", std::make_shared<DremioSchemaReader>());
  }
  std::mutex mu;
  std::map<std::string, SchemaReaderPtr, std::less<>> by_type;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // lives to the end of the process
  return *r;
}

// Must stay declared above listOrNull: argument-dependent lookup for std::string searches
// namespace std, not this one.
bj::value ToJson(const std::string& s) { return bj::string(s); }

// An empty list is an absent one: null.
template <class T>
bj::value listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  bj::array out;
  out.reserve(items.size());
  for (const T& item : items) out.emplace_back(ToJson(item));
  return out;
}

}  // namespace

bj::object ToJson(const RawColumnInfo& c) {
  bj::object o;
  o.reserve(4);
  o.emplace("name", c.Name);
  o.emplace("type", c.Type);
  o.emplace("size", c.Size);
  o.emplace("nullable", c.Nullable);
  return o;
}

bj::object ToJson(const RawIndexInfo& i) {
  bj::object o;
  o.reserve(5);
  o.emplace("name", i.Name);
  o.emplace("columns", listOrNull(i.Columns));
  o.emplace("is_unique", i.IsUnique);
  o.emplace("is_primary", i.IsPrimary);
  o.emplace("type", i.Type);
  return o;
}

bj::object ToJson(const RawTableInfo& t) {
  bj::object o;
  o.reserve(5);
  o.emplace("table_name", t.TableName);
  o.emplace("columns", listOrNull(t.Columns));
  o.emplace("indexes", listOrNull(t.Indexes));
  if (t.SampleRows)
    o.emplace("sample_rows", *t.SampleRows);
  else
    o.emplace("sample_rows", nullptr);
  o.emplace("row_count", t.RowCount);
  return o;
}

// Unlike the lists inside a table, an empty table list stays an empty array.
bj::array ToJson(const std::vector<RawTableInfo>& tables) {
  bj::array out;
  out.reserve(tables.size());
  for (const RawTableInfo& t : tables) out.emplace_back(ToJson(t));
  return out;
}

SchemaReaderPtr GetSchemaReader(std::string_view type) {
  const std::string key = ToLowerAscii(type);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_type.find(key);
  // The pointer is copied under the lock, so a caller's reader outlives a later replacement; an
  // unknown type gives null.
  return it == r.by_type.end() ? nullptr : it->second;
}

void RegisterSchemaReader(std::string_view type, SchemaReaderPtr reader) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Replaces only this exact key: registering "mssql" leaves "sqlserver" on its earlier reader.
  r.by_type[ToLowerAscii(type)] = std::move(reader);
}

Result<std::vector<RawTableInfo>> OracleSchemaReader::ReadSchema(const DataSource&, int, int) const {
  return Error::Make(Errc::kInvalidInput, "Oracle schema reader ainda não implementado com drivers unificados");
}

std::optional<Rows> scanRowsToMap(Rows rows) {
  // Sharing the input's storage lets each row be moved by handing over its memory; with different
  // storage the move would copy.
  Rows out(rows.storage());
  out.reserve(rows.size());
  for (bj::value& row : rows) {
    if (row.is_object()) out.emplace_back(std::move(row));
  }
  // Also reached when rows existed but none was an object.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace connector::datasources
