#include "connector/datasources/driver.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "connector/datasources/clickhouse_driver.hpp"
#include "connector/datasources/databricks_driver.hpp"
#include "connector/datasources/driver_factory.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/dremio_driver.hpp"
#include "connector/datasources/firebird_driver.hpp"
#include "connector/datasources/sql_guard.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {

namespace {

// ---- The driver cache.
struct DriverCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, DriverPtr> drivers;  // guarded by mu
  // Bumped by each drop of an ID (and by a drop of all), so a driver whose building began before
  // the drop is not cached after it: it was built from the record the edit or deletion replaced.
  std::unordered_map<std::string, std::uint64_t> drops;  // guarded by mu
  std::uint64_t drops_of_all = 0;                        // guarded by mu
};

// The drops that decide whether a driver being built for `id` may still be cached. Caller holds
// the cache's lock.
std::pair<std::uint64_t, std::uint64_t> dropsOfLocked(const DriverCache& c, const std::string& id) {
  auto it = c.drops.find(id);
  return {it == c.drops.end() ? 0 : it->second, c.drops_of_all};
}

DriverCache& cache() {
  static DriverCache* c = new DriverCache();  // lives to the end of the process
  return *c;
}

// ---- Drivers of the other kinds, registered by their folders.
struct Factories {
  std::mutex mu;
  std::map<std::string, DriverFactory> by_type;  // guarded by mu
};

Factories& factories() {
  static Factories* f = new Factories();
  return *f;
}

// The settings that decide what a driver does; Active plays no part.
bool sameSettings(const DataSource& a, const DataSource& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Type == b.Type && a.Host == b.Host && a.Port == b.Port &&
         a.Database == b.Database && a.Username == b.Username && a.Password == b.Password && a.SSL == b.SSL &&
         a.Extra == b.Extra && a.ReadOnly == b.ReadOnly;
}

}  // namespace

Result<Row> DataSourceDriver::QueryOne(std::string_view query, const Args& args) {
  auto rows = Query(query, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return Error::Make(Errc::kNotFound, "nenhum resultado encontrado");
  boost::json::value& first = rows->front();
  if (!first.is_object()) return Row{};
  return std::move(first.get_object());
}

bool hasWriteVerb(std::string_view query) { return HasWriteVerb(query, SqlDialect::kOther); }

Result<void> guardReadOnly(const DataSource* ds, std::string_view query, bool is_exec) {
  if (!ds || !ds->ReadOnly) return Ok();
  if (is_exec)
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("datasource '{}' e somente-leitura: comando de escrita bloqueado", ds->Name));
  const SqlDialect dialect = SqlDialectOf(ds->Type);
  if (HasWriteVerb(query, dialect))
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("datasource '{}' e somente-leitura: escrita detectada na query bloqueada", ds->Name));
  if (auto refused = FindReadOnlyRefusal(query, dialect))
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("datasource '{}' e somente-leitura: {}", ds->Name, refused->Text()));
  return Ok();
}

void RegisterDriverFactory(const std::string& type, DriverFactory factory) {
  std::lock_guard lock(factories().mu);
  factories().by_type[type] = std::move(factory);
}

Result<DriverPtr> createDriver(const DataSource& ds) {
  try {
    const std::string& t = ds.Type;
    if (t == "mysql") return NewMySQLDriver(ds);
    if (t == "postgres" || t == "postgresql") return NewPostgreSQLDriver(ds);
    if (t == "sqlserver" || t == "mssql") return NewSQLServerDriver(ds);
    if (t == "clickhouse") return NewClickHouseDriver(ds);
    if (t == "databricks") return NewDatabricksDriver(ds);
    if (t == "firebird") return NewFirebirdDriver(ds);
    if (t == "dremio") return NewDremioDriver(ds);
    DriverFactory factory;
    {
      std::lock_guard lock(factories().mu);
      auto it = factories().by_type.find(t);
      if (it != factories().by_type.end()) factory = it->second;
    }
    if (factory) return factory(ds);
    return Error::Make(Errc::kInvalidInput, fmt::format("tipo de datasource não suportado: {}", t));
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao criar driver {}: {}", ds.Type, e.what()));
  }
}

Result<DriverPtr> GetDriver(const DataSource* ds) {
  if (!ds) return Error::Make(Errc::kInvalidInput, "datasource é nil");
  DriverCache& c = cache();
  DriverPtr cached;
  std::pair<std::uint64_t, std::uint64_t> drops;
  {
    std::shared_lock lock(c.mu);
    auto it = c.drivers.find(ds->ID);
    if (it != c.drivers.end()) cached = it->second;
    drops = dropsOfLocked(c, ds->ID);
  }
  if (cached) {
    // The check runs without the cache's lock: a slow database stalls only its own callers.
    if (sameSettings(cached->Source(), *ds) && cached->CheckAlive().ok()) return cached;
    std::unique_lock lock(c.mu);
    auto it = c.drivers.find(ds->ID);
    if (it != c.drivers.end() && it->second == cached) c.drivers.erase(it);
  }
  auto created = createDriver(*ds);
  if (!created.ok()) return created.error();
  // The caller read its record before `drops` was taken: an edit or deletion (and its drop) made
  // in between shows only in the configuration. Read after `drops`, so a change made later shows
  // in the drops below.
  const std::optional<DataSource> stored = core::getDataSource(ds->ID);
  const bool current = stored ? sameSettings(*stored, *ds) : true;
  DriverPtr replaced;  // released after the lock
  {
    std::unique_lock lock(c.mu);
    // A data source edited or deleted while its driver was built: the driver serves this call only.
    // One missing from the configuration is cached only when its ID was never dropped (a data
    // source given by its settings alone, as a connection test does).
    const bool deleted = !stored && c.drops.count(ds->ID) != 0;
    if (dropsOfLocked(c, ds->ID) == drops && current && !deleted) {
      DriverPtr& slot = c.drivers[ds->ID];
      replaced = std::move(slot);
      slot = created.value();
    }
  }
  LOGF("✓ Driver {} criado para datasource {} ({})", ds->Type, ds->Name, ds->ID);
  return created;
}

bool DropCachedDriver(const std::string& datasource_id) {
  DriverPtr dropped;  // its pool closes when the last user lets go, after the lock
  std::unique_lock lock(cache().mu);
  ++cache().drops[datasource_id];
  auto it = cache().drivers.find(datasource_id);
  if (it == cache().drivers.end()) return false;
  dropped = std::move(it->second);
  cache().drivers.erase(it);
  return true;
}

void DropAllCachedDrivers() {
  std::unordered_map<std::string, DriverPtr> dropped;
  std::unique_lock lock(cache().mu);
  ++cache().drops_of_all;
  dropped.swap(cache().drivers);
}

std::size_t CachedDriverCount() {
  std::shared_lock lock(cache().mu);
  return cache().drivers.size();
}

}  // namespace connector::datasources
