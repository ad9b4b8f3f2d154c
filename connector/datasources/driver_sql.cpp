/*
 * Runs statements on MySQL, PostgreSQL and SQL Server databases over a connection pool that the
 * callers of one driver share. Building goes from the data source's settings to a connect
 * function, a pool and a driver, which is handed out only after a successful ping. Query and Exec
 * then take the same path: the read-only guard, the rewriting of placeholders, a leased
 * connection, the run. Ping and CheckAlive share one routine and differ in how long they may wait.
 * The pool outlives a single call and is closed by Close or by the driver's destructor.
 */
#include "connector/datasources/driver_sql.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "connector/datasources/database.hpp"
#include "connector/datasources/detail/connections.hpp"
#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/sql_guard.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources {

namespace {

// Process-wide, so it affects the drivers of every data source handled here at once.
std::atomic<bool> guard_bypass{false};

// The generated classes add only a constructor; behaviour stays in BaseSQLDriver, and the client
// and kind names passed in select it.
#define CONNECTOR_SQL_DRIVER(Name)                                                                     \
  class Name final : public BaseSQLDriver {                                                            \
   public:                                                                                             \
    Name(DataSource ds, std::string drv_name, std::string drv_type, std::string describe,              \
         std::shared_ptr<detail::Pool> db)                                                             \
        : BaseSQLDriver(std::move(ds), std::move(drv_name), std::move(drv_type), std::move(describe),  \
                        std::move(db)) {}                                                              \
  };
CONNECTOR_SQL_DRIVER(MySQLDriver)
CONNECTOR_SQL_DRIVER(PostgreSQLDriver)
CONNECTOR_SQL_DRIVER(SQLServerDriver)
#undef CONNECTOR_SQL_DRIVER

// Opens the pool of a client by its name: "postgres", "mysql" or "sqlserver".
Result<std::shared_ptr<detail::Pool>> openSQLDB(const std::string& drv_name, const SqlOptions& o) {
  // The functions below capture the options by value because the pool calls them later, after the
  // caller's SqlOptions has gone out of scope.
  detail::ConnectFn connect;
  if (drv_name == "postgres") {
    connect = [o](detail::Clock::time_point d) { return detail::OpenPgConnection(o, d); };
  } else if (drv_name == "mysql") {
    connect = [o](detail::Clock::time_point d) { return detail::OpenMySqlConnection(o, d); };
  } else if (drv_name == "sqlserver") {
    // Checked before a pool exists, so a missing client library is reported as such and not as a
    // failed connection.
    if (FreeTdsDriverPath().empty())
      return Error::Make(Errc::kUnavailable, "sqlserver: FreeTDS ODBC driver (libtdsodbc.so) not installed");
    connect = [o](detail::Clock::time_point d) { return detail::OpenOdbcConnection(o, d); };
  } else {
    return Error::Make(Errc::kInvalidInput, fmt::format("sql: unknown driver \"{}\"", drv_name));
  }
  return detail::Pool::Make(Describe(o), std::move(connect), detail::SqlPoolLimits());
}

// One name serves as both client and kind. A source typed "postgresql" therefore still gets
// "postgres" as its drv_type_, the text that rebindQuery and the dialect choice receive.
Result<DriverPtr> newDriver(const DataSource& ds, const char* name) {
  auto base = newBaseSQLDriver(ds, name, name);
  if (!base.ok()) return base.error();
  return DriverPtr(std::move(base.value()));
}

}  // namespace

// Extra and ReadOnly are not carried over: read-only mode is requested per query, in
// BaseSQLDriver::Query.
SqlOptions SqlOptionsOf(const DataSource& ds) {
  SqlOptions o;
  o.host = ds.Host;
  o.port = ds.Port;
  o.database = ds.Database;
  o.user = ds.Username;
  o.password = ds.Password;
  o.ssl = ds.SSL;
  return o;
}

std::string Describe(const SqlOptions& o) { return fmt::format("{}@{}:{}/{}", o.user, o.host, o.port, o.database); }

std::string FreeTdsDriverPath() { return detail::FreeTdsDriverPathImpl(); }

BaseSQLDriver::BaseSQLDriver(DataSource ds, std::string drv_name, std::string drv_type, std::string describe,
                             std::shared_ptr<detail::Pool> db)
    : ds_(std::move(ds)),
      drv_name_(std::move(drv_name)),
      drv_type_(std::move(drv_type)),
      describe_(std::move(describe)),
      db_(std::move(db)) {}

// Also runs after an explicit Close, so the pool's Close has to accept a second call.
BaseSQLDriver::~BaseSQLDriver() {
  if (db_) db_->Close();
}

Result<void> BaseSQLDriver::Close() {
  db_->Close();
  return Ok();
}

Result<void> BaseSQLDriver::Ping() { return PingPool(true); }

// GetDriver asks this before reusing a cached driver. A recent success answers without a round
// trip; otherwise the ping takes a connection only if one can be had without waiting.
Result<void> BaseSQLDriver::CheckAlive() {
  if (db_->UsedSuccessfullyWithin(timings().db_alive_window)) return Ok();
  return PingPool(false);
}

Result<void> BaseSQLDriver::PingPool(bool wait_for_slot) {
  try {
    // A connection that went stale while idle is dropped and the ping tried again; the failure
    // of a freshly opened connection is the answer.
    for (int attempt = 0;; ++attempt) {
      auto lease = db_->Acquire(wait_for_slot ? detail::Pool::Wait::kUpToLimit : detail::Pool::Wait::kNever);
      if (!lease.ok()) {
        if (detail::Pool::IsSaturated(lease.error())) return Ok();  // every connection is busy: alive
        return lease.error();
      }
      auto r = (*lease)->Ping();
      // Another try needs a reused connection that the ping found broken. With attempts counted
      // from 0, the third one (attempt 2) returns its result whatever it is. The lease ends with
      // each pass, so the next Acquire does not compete with it.
      if (r.ok() || lease->fresh() || !(*lease)->Broken() || attempt >= 2) return r;
    }
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, e.what());
  }
}

Result<Rows> BaseSQLDriver::Query(std::string_view query, const Args& args, const QueryOptions& opts) {
  try {
    // The guard reads the caller's text before placeholders are rewritten and before a connection
    // is leased, so a refused query occupies no pool slot.
    if (!detail::GuardBypassedForTests()) {
      if (auto g = guardReadOnly(&ds_, query, false); !g.ok()) return g.error();
    }
    const std::string text = rebindQuery(drv_type_, query);
    QueryOptions eff = opts;
    if (ds_.ReadOnly) eff.read_only = true;
    // guardReadOnly let this source through without looking at the text, since it is not marked
    // read-only; the refusals must be applied here.
    if (eff.read_only && !ds_.ReadOnly && !detail::GuardBypassedForTests()) {
      // A read-only run on a writable source (the execute-SQL tool): the same refusals.
      if (auto refused = FindReadOnlyRefusal(query, SqlDialectOf(drv_type_)))
        return Error::Make(Errc::kInvalidInput, fmt::format("consulta somente-leitura: {}", refused->Text()));
    }
    // Only a zero time-out is replaced: a caller's 5000 ms stays 5000 ms, even on a read-only
    // source. A writable run with zero keeps no limit.
    if (eff.read_only && eff.timeout.count() == 0) eff.timeout = timings().db_readonly_statement_timeout;
    auto lease = db_->Acquire();
    if (!lease.ok()) return Wrapf(lease.error(), "erro ao executar query: {}", lease.error().Text());
    (*lease)->last_statement_of_lease = true;
    auto rows = (*lease)->Query(text, args, eff);
    if (!rows.ok()) return Wrapf(rows.error(), "erro ao executar query: {}", rows.error().Text());
    return rows;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar query: {}", e.what()));
  }
}

Result<std::int64_t> BaseSQLDriver::Exec(std::string_view statement, const Args& args) {
  try {
    // With is_exec true, a read-only source refuses whatever the text says, even a plain SELECT.
    if (!detail::GuardBypassedForTests()) {
      if (auto g = guardReadOnly(&ds_, statement, true); !g.ok()) return g.error();
    }
    const std::string text = rebindQuery(drv_type_, statement);
    auto lease = db_->Acquire();
    if (!lease.ok()) return Wrapf(lease.error(), "erro ao executar comando: {}", lease.error().Text());
    auto n = (*lease)->Exec(text, args);
    if (!n.ok()) return Wrapf(n.error(), "erro ao executar comando: {}", n.error().Text());
    return n;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar comando: {}", e.what()));
  }
}

Result<std::shared_ptr<BaseSQLDriver>> newBaseSQLDriver(const DataSource& ds, const std::string& drv_name,
                                                        const std::string& drv_type) {
  const SqlOptions o = SqlOptionsOf(ds);
  auto pool = openSQLDB(drv_name, o);
  if (!pool.ok()) return Wrapf(pool.error(), "erro ao abrir conexão {}: {}", drv_type, pool.error().Text());
  std::shared_ptr<BaseSQLDriver> driver;
  if (drv_type == "mysql") {
    driver = std::make_shared<MySQLDriver>(ds, drv_name, drv_type, Describe(o), pool.value());
  } else if (drv_type == "sqlserver") {
    driver = std::make_shared<SQLServerDriver>(ds, drv_name, drv_type, Describe(o), pool.value());
  } else {
    // Any other kind becomes a PostgreSQL driver, so a new kind needs its own branch here as well
    // as in openSQLDB.
    driver = std::make_shared<PostgreSQLDriver>(ds, drv_name, drv_type, Describe(o), pool.value());
  }
  // Tests the settings by contacting the database. On failure the pool is closed at once and the
  // caller gets the ping's error, wrapped with the kind.
  if (auto r = driver->Ping(); !r.ok()) {
    (*pool)->Close();
    return Wrapf(r.error(), "erro ao conectar {}: {}", drv_type, r.error().Text());
  }
  return driver;
}

Result<DriverPtr> NewMySQLDriver(const DataSource& ds) { return newDriver(ds, "mysql"); }
Result<DriverPtr> NewPostgreSQLDriver(const DataSource& ds) { return newDriver(ds, "postgres"); }
Result<DriverPtr> NewSQLServerDriver(const DataSource& ds) { return newDriver(ds, "sqlserver"); }

namespace detail {
// The three kinds get the same limits, per pool: at most 10 open connections, of which up to 5 are
// kept idle. Timings are read when a pool is built.
PoolLimits SqlPoolLimits() {
  const Timings& t = timings();
  PoolLimits limits;
  limits.max_open = 10;
  limits.max_idle = 5;
  limits.max_lifetime = t.db_conn_max_lifetime;
  limits.connect_timeout = t.db_connect_timeout;
  limits.acquire_timeout = t.db_pool_wait_timeout;
  limits.idle_check_after = t.db_idle_check_after;
  limits.idle_grace = t.db_idle_grace;
  return limits;
}

// Skips the text checks only: Query still asks the database for read-only mode on a read-only
// source.
void SetGuardBypassForTests(bool bypass) { guard_bypass.store(bypass); }
// Relaxed order is enough because no other data is published through the flag.
bool GuardBypassedForTests() { return guard_bypass.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace connector::datasources
