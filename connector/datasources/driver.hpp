#pragma once
// The driver of a data source: one open connection object (a pool) per configured database,
// chosen by the data source's type text and kept in a process-wide cache under its ID.
//
// Rows are JSON objects (column name -> JSON-safe value), built with their keys in sorted order,
// as a Go map is written. Every statement passes the read-only guard first; on a read-only data
// source the database's own read-only mode is used as well.
//
// Thread-safety: drivers are shared by every caller and safe for concurrent use. All calls block
// on the network: call them from worker threads only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

using core::DataSource;

/// Positional arguments, handed to the database client as they are.
using Args = std::vector<boost::json::value>;
/// One row: column name -> JSON-safe value.
using Row = boost::json::object;
/// A list of rows (an array of Row objects).
using Rows = boost::json::array;

struct RowsJson;  // rows.hpp

/// Extra limits for one query. The defaults ask for nothing beyond the data source's own rules.
struct QueryOptions {
  /// Run in the database's own read-only mode even when the data source is not marked read-only
  /// (the execute-SQL tool sets it).
  bool read_only = false;
  /// Stop reading after this many rows; 0 means no cap.
  std::size_t max_rows = 0;
  /// Statement time-out; 0 means none, except on a read-only run, which gets
  /// Timings::db_readonly_statement_timeout.
  std::chrono::milliseconds timeout{0};
  /// Values as the database wrote them where the JSON-safe form would change them: decimals stay
  /// their text, date-times keep their fractions of a second. Schema readers' sample rows use it.
  bool exact_values = false;
  /// Log the "rowsToMaps" lines of the result (schema readers' catalogue queries do not).
  bool log_rows = true;
  /// When set, the rows are written as JSON text into it while they are read, and the returned
  /// Rows stay empty (drivers pass it to their RowsBuilder). Use QueryRowsJson (rows.hpp), which
  /// also covers drivers that return values.
  RowsJson* rows_json = nullptr;
};

/// One open connection (pool) to one data source.
class DataSourceDriver {
 public:
  virtual ~DataSourceDriver() = default;

  virtual Result<void> Close() = 0;
  /// Runs a statement; returns the number of rows affected.
  virtual Result<std::int64_t> Exec(std::string_view statement, const Args& args) = 0;
  virtual Result<void> Ping() = 0;
  /// What GetDriver asks before it hands out a cached driver: may the driver still be used? A
  /// failure means the database cannot be reached and the driver is replaced. By default a Ping;
  /// pooled drivers answer without a round trip while their pool is busy or was used successfully
  /// a moment ago (see BaseSQLDriver).
  virtual Result<void> CheckAlive() { return Ping(); }
  /// Runs a query and returns its rows ("?" placeholders are rebound to the kind's own form).
  virtual Result<Rows> Query(std::string_view query, const Args& args, const QueryOptions& opts) = 0;
  Result<Rows> Query(std::string_view query, const Args& args) { return Query(query, args, QueryOptions{}); }
  /// The first row of Query, or "nenhum resultado encontrado".
  virtual Result<Row> QueryOne(std::string_view query, const Args& args);
  /// The driver's kind text ("postgres", "mysql", "sqlserver", ...).
  virtual std::string Type() const = 0;
  /// "user@host:port/database" of the data source: safe to log (no password).
  virtual std::string Describe() const = 0;
  /// The data source the driver was built from (its own copy).
  virtual const DataSource& Source() const = 0;
};

using DriverPtr = std::shared_ptr<DataSourceDriver>;

/// The cached driver of the data source when it is still alive (CheckAlive) and was built from
/// the same settings; otherwise a new one (cached from then on). The check runs outside the
/// cache's lock. A driver that leaves the cache is closed once its last user is done with it.
Result<DriverPtr> GetDriver(const DataSource* ds);
inline Result<DriverPtr> GetDriver(const DataSource& ds) { return GetDriver(&ds); }
/// Finds the data source in the configuration by ID (or exact name), then GetDriver. Unknown:
/// "datasource não encontrado: <text>".
Result<DriverPtr> GetDriverByID(const std::string& id);
Result<DriverPtr> GetDriverByName(const std::string& name);

/// Builds a new driver for the data source's type (exact text). Not cached.
Result<DriverPtr> createDriver(const DataSource& ds);

/// Removes the cached driver of a data source ID (editing or deleting a data source calls it).
/// Returns true when a driver was cached. Its connections close once no caller uses it. A driver
/// being built for the ID meanwhile serves only the call that asked for it and is not cached.
bool DropCachedDriver(const std::string& datasource_id);
/// Removes every cached driver (configuration reload, tests).
void DropAllCachedDrivers();
/// Number of cached drivers (tests, status).
std::size_t CachedDriverCount();

/// The guard of read-only data sources: every Exec is refused; a Query holding a write verb
/// (outside comments and literals), or a statement or function that a read-only run refuses
/// (FindReadOnlyRefusal, sql_guard.hpp), is refused with an error naming it. The text is read in
/// the dialect of the data source's type. Allowed for other data sources.
Result<void> guardReadOnly(const DataSource* ds, std::string_view query, bool is_exec);
/// True when the text holds one of the write verbs as a whole word outside comments and literals
/// (case-insensitive), read in every dialect at once (HasWriteVerb with SqlDialect::kOther).
bool hasWriteVerb(std::string_view query);

}  // namespace connector::datasources
