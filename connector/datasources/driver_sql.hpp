#pragma once
// The SQL drivers on our own connection pool: PostgreSQL (libpq), MySQL/MariaDB (MariaDB
// Connector/C) and SQL Server (FreeTDS through unixODBC). They share BaseSQLDriver: read-only
// guard, placeholder rebinding, pooled execution; only the connection type differs.
//
// Connection settings are handed to each client library as separate values, never as one text to
// be parsed, so a password or name holding the format's separators works and cannot inject
// options. Describe() prints user@host:port/database; the password is never printed or logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "connector/datasources/driver.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

namespace detail {
class Pool;
struct PoolLimits;
}  // namespace detail

/// Connection settings of one SQL data source.
struct SqlOptions {
  std::string host;
  std::int64_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  bool ssl = false;  // PostgreSQL: sslmode require (else disable); ignored by the others
};
SqlOptions SqlOptionsOf(const DataSource& ds);
/// "user@host:port/database": safe to log.
std::string Describe(const SqlOptions& o);

/// Shared implementation of the SQL drivers over one pool.
class BaseSQLDriver : public DataSourceDriver {
 public:
  ~BaseSQLDriver() override;

  Result<void> Close() override;
  Result<std::int64_t> Exec(std::string_view statement, const Args& args) override;
  /// A round trip on a pooled connection (waiting for a free one up to the pool's limit).
  Result<void> Ping() override;
  /// Alive without a round trip while the pool finished a statement within
  /// Timings::db_alive_window, or while every connection is in use (a busy pool is not a dead
  /// one, and this check never waits for a slot). Otherwise a round trip on an idle or new
  /// connection: it fails only when no connection to the database can be had.
  Result<void> CheckAlive() override;
  using DataSourceDriver::Query;
  Result<Rows> Query(std::string_view query, const Args& args, const QueryOptions& opts) override;
  std::string Type() const override { return drv_type_; }
  std::string Describe() const override { return describe_; }
  const DataSource& Source() const override { return ds_; }

  /// The pool (schema readers run their catalogue queries on it).
  detail::Pool& DB() const { return *db_; }
  const std::string& DriverName() const { return drv_name_; }

 protected:
  BaseSQLDriver(DataSource ds, std::string drv_name, std::string drv_type, std::string describe,
                std::shared_ptr<detail::Pool> db);
  friend Result<std::shared_ptr<BaseSQLDriver>> newBaseSQLDriver(const DataSource& ds, const std::string& drv_name,
                                                                 const std::string& drv_type);

 private:
  Result<void> PingPool(bool wait_for_slot);

  DataSource ds_;  // own copy: its name and read-only flag are read at every statement
  std::string drv_name_;
  std::string drv_type_;
  std::string describe_;
  std::shared_ptr<detail::Pool> db_;
};

/// Opens, sizes and pings a pool for the data source: "erro ao abrir conexão %s: %w" when the
/// kind has no client, "erro ao conectar %s: %w" when the first ping fails (the pool is closed).
Result<std::shared_ptr<BaseSQLDriver>> newBaseSQLDriver(const DataSource& ds, const std::string& drv_name,
                                                        const std::string& drv_type);

Result<DriverPtr> NewMySQLDriver(const DataSource& ds);
Result<DriverPtr> NewPostgreSQLDriver(const DataSource& ds);
Result<DriverPtr> NewSQLServerDriver(const DataSource& ds);

/// Path of FreeTDS's ODBC driver library, found at run time (unixODBC loads it by path, so no
/// odbcinst.ini entry is needed). Empty when it is not installed.
std::string FreeTdsDriverPath();

namespace detail {
/// The pool limits of the SQL data sources: 10 open, 5 idle (more for Timings::db_idle_grace after
/// a busy spell), reused for at most Timings::db_conn_max_lifetime, and the agent's connect and
/// wait time-outs.
PoolLimits SqlPoolLimits();

/// Tests only: skip the read-only keyword guard so the database's own read-only mode can be
/// shown to refuse a write by itself.
void SetGuardBypassForTests(bool bypass);
bool GuardBypassedForTests();
}  // namespace detail

}  // namespace connector::datasources
