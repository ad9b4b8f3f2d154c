// Reading a whole schema of 500 tables (each with a primary key, a composite index and a few rows)
// through the PostgreSQL and MariaDB schema readers, with 12 and with 24 columns per table: the time
// of one full reading (5 sample rows per table) and the statements it sends. The statements must not
// grow with the number of columns. Needs the test servers (scripts/test-services.sh start); the
// first run builds the tables (PostgreSQL: seconds; MariaDB: about half a minute), later runs reuse
// them.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "connector/core/config_manager.hpp"
#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/log.hpp"
#include "tests/support/test_services.hpp"

namespace {

using connector::core::DataSource;
namespace ds = connector::datasources;

// This count is also the sign of a finished build: PgSpace and MySpace rebuild from nothing when
// they find any other number of tables. A change to the column types or rows alone leaves the
// count at 500, so an existing schema is reused unchanged.
constexpr int kTables = 500;

// The extra columns of a table beyond id and n (which carry the composite index with c1).
std::string ColumnDefs(int columns) {
  // For 12 columns j runs from 1 to 10, so c1 to c10 join id and n. Each piece starts with a comma
  // because it is appended right after the definition of n. `columns` must be at least 3, as the
  // composite index needs c1.
  std::string out;
  for (int j = 1; j <= columns - 2; ++j) out += fmt::format(", c{} varchar(40)", j);
  return out;
}

// `ds` may be used only when `ok` is true; MySpace fills it before its tables exist. Otherwise
// `error` holds the reason.
struct Space {
  bool ok = false;
  std::string error;
  DataSource ds;
};

DataSource SourceOf(const connector::testing::DbService& svc, const std::string& type, const std::string& db,
                    const std::string& id) {
  DataSource d;
  d.ID = d.Name = id;
  d.Type = type;
  d.Host = svc.host;
  d.Port = svc.port;
  d.Database = db;
  d.Username = svc.user;
  d.Password = svc.password;
  d.Active = true;
  return d;
}

// An empty string means success. A failed statement is cut to 80 bytes, which keeps the long
// PostgreSQL block out of the message.
std::string Exec(const DataSource& d, const std::string& sql) {
  auto drv = ds::GetDriver(d);
  if (!drv.ok()) return drv.error().Text();
  auto r = (*drv)->Exec(sql, {});
  return r.ok() ? std::string() : sql.substr(0, 80) + ": " + r.error().Text();
}

// PostgreSQL: schema bench_schema_<columns> in the test database, built by one DO block.
Space PgSpace(int columns) {
  Space s;
  auto svc = connector::testing::PgService();
  if (!svc) {
    s.error = "PostgreSQL test server not available";
    return s;
  }
  const std::string schema = fmt::format("bench_schema_{}", columns);
  DataSource admin = SourceOf(*svc, "postgres", svc->dbname, "bench-pg-admin");
  auto drv = ds::GetDriver(admin);
  if (!drv.ok()) {
    s.error = drv.error().Text();
    return s;
  }
  // A schema that does not exist counts as 0 and takes the same path as an incomplete one.
  auto have = (*drv)->Query(
      fmt::format("SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = '{}'", schema), {});
  if (!have.ok()) {
    s.error = have.error().Text();
    return s;
  }
  if (have->at(0).as_object().at("n").to_number<std::int64_t>() != kTables) {
    // fmt fills {0} to {2} here, while the server's own format() puts i in place of %s, so i = 7
    // creates bench_schema_12.t7. The block is one statement, so an error undoes all of it, the
    // DROP included.
    const std::string block = fmt::format(
        "DO $$ BEGIN "
        "EXECUTE 'DROP SCHEMA IF EXISTS {0} CASCADE'; EXECUTE 'CREATE SCHEMA {0}'; "
        "FOR i IN 1..{1} LOOP "
        "EXECUTE format('CREATE TABLE {0}.t%s (id serial PRIMARY KEY, n integer{2})', i); "
        "EXECUTE format('CREATE INDEX ON {0}.t%s (n, c1)', i); "
        "EXECUTE format('INSERT INTO {0}.t%s (n, c1) SELECT g, ''v'' || g FROM generate_series(1, 3) g', i); "
        "EXECUTE format('ANALYZE {0}.t%s', i); "
        "END LOOP; END $$",
        schema, kTables, ColumnDefs(columns));
    if (std::string e = Exec(admin, block); !e.empty()) {
      s.error = e;
      return s;
    }
  }
  s.ds = SourceOf(*svc, "postgres", svc->dbname, "bench-pg-" + schema);
  s.ds.Extra["schema"] = schema;
  s.ok = true;
  return s;
}

// MariaDB: database connector_bench_schema_<columns>.
Space MySpace(int columns) {
  Space s;
  auto svc = connector::testing::MySqlService();
  if (!svc) {
    s.error = "MariaDB test server not available";
    return s;
  }
  const std::string db = fmt::format("connector_bench_schema_{}", columns);
  // The admin source connects to the test database, since the benchmark's own may not exist yet
  // and is dropped below.
  DataSource admin = SourceOf(*svc, "mysql", svc->dbname, "bench-my-admin");
  auto drv = ds::GetDriver(admin);
  if (!drv.ok()) {
    s.error = drv.error().Text();
    return s;
  }
  auto have = (*drv)->Query(fmt::format("SELECT COUNT(*) AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = '{}' "
                                        "AND TABLE_TYPE = 'BASE TABLE'",
                                        db),
                            {});
  if (!have.ok()) {
    s.error = have.error().Text();
    return s;
  }
  // Set before the build because the tables are created through this source: their names carry no
  // database.
  s.ds = SourceOf(*svc, "mysql", db, "bench-my-" + db);
  if (have->at(0).as_object().at("n").to_number<std::int64_t>() != kTables) {
    // MariaDB commits each CREATE TABLE by itself, so a build that stopped at table 300 leaves 300
    // tables; the count then differs and the next run starts over here.
    for (const std::string& sql : {fmt::format("DROP DATABASE IF EXISTS `{}`", db), fmt::format("CREATE DATABASE `{}`", db)}) {
      if (std::string e = Exec(admin, sql); !e.empty()) {
        s.error = e;
        return s;
      }
    }
    for (int i = 1; i <= kTables; ++i) {
      for (const std::string& sql :
           {fmt::format("CREATE TABLE t{0} (id INT AUTO_INCREMENT PRIMARY KEY, n INT{1}, INDEX t{0}_n (n, c1))", i,
                        ColumnDefs(columns)),
            fmt::format("INSERT INTO t{} (n, c1) VALUES (1, 'v1'), (2, 'v2'), (3, 'v3')", i)}) {
        if (std::string e = Exec(s.ds, sql); !e.empty()) {
          s.error = e;
          return s;
        }
      }
    }
  }
  s.ok = true;
  return s;
}

// Prepares each pair of server and column count once per process. A failure is kept too, so it is
// not tried again. The reference stays valid because map nodes do not move. There is no lock, so
// the benchmarks must stay single-threaded.
const Space& SpaceFor(bool pg, int columns) {
  static std::map<std::pair<bool, int>, Space> spaces;
  auto it = spaces.find({pg, columns});
  if (it == spaces.end()) it = spaces.emplace(std::make_pair(pg, columns), pg ? PgSpace(columns) : MySpace(columns)).first;
  return it->second;
}

void BM_ReadSchema(benchmark::State& state, bool pg) {
  connector::log::SetStderrEnabled(false);
  const int columns = static_cast<int>(state.range(0));
  // Done before the timed loop, so building tables does not count towards the reading time.
  const Space& space = SpaceFor(pg, columns);
  if (!space.ok) {
    state.SkipWithError(space.error.c_str());
    return;
  }
  auto reader = ds::GetSchemaReader(space.ds.Type);
  std::uint64_t statements = 0;
  std::size_t tables = 0;
  for (auto _ : state) {
    // The counter is a running total: 1,200 before and 1,210 after means 10 statements for this
    // reading. Each pass overwrites the figure, so the last one is reported.
    const std::uint64_t before = ds::detail::SchemaStatementsSent();
    auto got = reader->ReadSchema(space.ds, 1000, 5);
    statements = ds::detail::SchemaStatementsSent() - before;
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    tables = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["tables"] = static_cast<double>(tables);
  state.counters["columns_per_table"] = columns;
  state.counters["statements"] = static_cast<double>(statements);
}

// Arg becomes state.range(0), the column count, and the captured bool picks the server. Equal
// `statements` for 12 and 24 show that the number does not grow with the columns.
BENCHMARK_CAPTURE(BM_ReadSchema, Pg, true)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ReadSchema, MariaDB, false)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
