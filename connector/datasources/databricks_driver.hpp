#pragma once
// The Databricks driver: statements run on a SQL warehouse through the Statement Execution REST
// API (https, port 443 unless the data source says otherwise; the password is the workspace's
// access token). The warehouse is the last part of the data source's "http_path"
// (/sql/1.0/warehouses/<id>); its Database is a catalog, or a catalog and a schema joined by a
// dot. At most 5 statements run at once; each has 60 seconds, polling and reading included; a
// ping has 10 (30 for the first one of a new driver).
//
// The connection string is "token:<token>@host:port/<http_path>?catalog=..&schema=..&timeout=30"
// with the token, path and names percent-encoded, so a name holding "&" or "=" stays one value.
// Extra "disposition" = "EXTERNAL_LINKS" fetches results from cloud storage (for results over the
// 25 MiB the API returns inline).
//
// With arguments, every "?" becomes :p1, :p2, ... and the arguments named parameters p1, p2, ...
// typed by their JSON kind (STRING, BIGINT, DOUBLE, BOOLEAN, VOID for null); without arguments
// the text is sent unchanged.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

namespace detail {
class Pool;
struct DatabricksTarget;
}  // namespace detail

/// What a connection string says.
struct DatabricksDsn {
  std::string token;
  std::string host;
  std::int64_t port = 443;
  std::string http_path;  // with its leading "/"
  std::string catalog;
  std::string schema;
  std::int64_t timeout_seconds = 30;
};

std::string buildDatabricksConnectionString(const DataSource& ds);
Result<DatabricksDsn> parseDatabricksConnectionString(std::string_view text);
/// The warehouse ID in an http_path ("/sql/1.0/warehouses/<id>", also ".../endpoints/<id>").
Result<std::string> warehouseFromHttpPath(std::string_view http_path);

/// Every "?" of the text (inside literals and comments too) becomes ":p<n>", n counting from 1 -
/// only when there are arguments; without, text and list come back unchanged. The arguments keep
/// their order: the n-th is the parameter p<n>.
std::pair<std::string, Args> convertToNamedParameters(std::string_view query, const Args& args);

class DatabricksDriver final : public DataSourceDriver {
 public:
  DatabricksDriver(DataSource ds, DatabricksDsn dsn, std::shared_ptr<detail::Pool> db);
  ~DatabricksDriver() override;

  Result<void> Close() override;
  Result<std::int64_t> Exec(std::string_view statement, const Args& args) override;
  Result<void> Ping() override;
  using DataSourceDriver::Query;
  Result<Rows> Query(std::string_view query, const Args& args, const QueryOptions& opts) override;
  std::string Type() const override { return "databricks"; }
  std::string Describe() const override;
  const DataSource& Source() const override { return ds_; }

  Result<void> PingWithin(std::chrono::milliseconds timeout);
  detail::Pool& DB() const { return *db_; }

 private:
  DataSource ds_;
  DatabricksDsn dsn_;
  std::shared_ptr<detail::Pool> db_;
};

/// Builds the connection string, opens the pool and pings it (30 seconds). Errors:
/// "erro ao abrir conexão Databricks: %w", "erro ao conectar ao Databricks: %w".
Result<DriverPtr> NewDatabricksDriver(const DataSource& ds);

/// The tables of one catalog and schema (the data source's Database, else hive_metastore and
/// default) from information_schema, with their columns and sample rows, read through the
/// driver's own Query (so the read-only guard and the statement limit apply). No indexes, row
/// count 0.
class DatabricksSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

}  // namespace connector::datasources
