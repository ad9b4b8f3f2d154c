// The PostgreSQL and MySQL/MariaDB drivers against real servers (scripts/test-services.sh):
// value conversion per type, query functions through the function registry, the read-only guard
// and the database's own read-only mode, failures, and connect time-outs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "bench/link_bench_setup.hpp"
#include "connector/core/backend_link.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/datasources/database.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector::datasources {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

enum class Server { kPostgres, kMySql };

std::optional<testing::DbService> ServiceOf(Server s) {
  return s == Server::kPostgres ? testing::PgService() : testing::MySqlService();
}

core::DataSource SourceOf(Server s, const testing::DbService& svc, const std::string& id) {
  core::DataSource ds;
  ds.ID = id;
  ds.Name = id + "-name";
  ds.Type = s == Server::kPostgres ? "postgres" : "mysql";
  ds.Host = svc.host;
  ds.Port = svc.port;
  ds.Database = svc.dbname;
  ds.Username = svc.user;
  ds.Password = svc.password;
  ds.Active = true;
  return ds;
}

const char* NameOf(Server s) { return s == Server::kPostgres ? "Pg" : "My"; }

class SqlServers : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    detail::SetGuardBypassForTests(false);
    svc_ = ServiceOf(GetParam());
    SKIP_WITHOUT_SERVICE(svc_, std::string(NameOf(GetParam())) + " test server");
    ds_ = SourceOf(GetParam(), *svc_, std::string(NameOf(GetParam())) + "-main");
    auto d = GetDriver(ds_);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    driver_ = *d;
  }
  void TearDown() override {
    detail::SetGuardBypassForTests(false);
    RowsBuilder::SetMaxJsonBytesForTests(0);
    driver_.reset();
    DropAllCachedDrivers();
    core::resetConfigForTests();
    core::clearFunctionsForTests();
  }
  bool Pg() const { return GetParam() == Server::kPostgres; }
  void Run(const std::string& sql) {
    auto r = driver_->Exec(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }

  std::optional<testing::DbService> svc_;
  core::DataSource ds_;
  DriverPtr driver_;
};

INSTANTIATE_TEST_SUITE_P(Db, SqlServers, ::testing::Values(Server::kPostgres, Server::kMySql),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// ---------------------------------------------------------------------------------------------
// Value conversion per type: every column read both without arguments and with a bound argument
// (MySQL answers those through two different protocols).

struct TypeCase {
  std::string column;
  json::value want;
};

TEST_P(SqlServers, ConvertsEachTypeToItsJsonForm) {
  std::vector<TypeCase> cases;
  if (Pg()) {
    Run("DROP TABLE IF EXISTS conv_types");
    Run("CREATE TABLE conv_types (id int, i2 smallint, i4 integer, i8 bigint, num numeric(12,2), f4 real, "
        "f8 double precision, fnan double precision, b boolean, d date, ts timestamp(3), tstz timestamptz, "
        "t time, txt text, bin bytea, js jsonb, nul integer, dbc date)");
    Run("INSERT INTO conv_types VALUES (1, -300, 2147483647, 9007199254740993, 1234.50, 1.1, 0.1, 'NaN', true, "
        "'2024-02-29', '2024-02-29 13:14:15.678', '2024-02-29 13:14:15+02', '13:14:15', 'São Paulo ✓ 𝄞', "
        "'\\x01ff', '{\"a\": 1}', NULL, '0044-03-15 BC')");
    cases = {
        {"i2", json::value(-300)},
        {"i4", json::value(2147483647)},
        {"i8", json::value(std::int64_t{9007199254740993})},
        {"num", json::value(1234.5)},
        {"f4", json::value(1.1)},
        {"f8", json::value(0.1)},
        {"fnan", json::value("NaN")},
        {"b", json::value(true)},
        {"d", json::value("2024-02-29T00:00:00Z")},
        {"ts", json::value("2024-02-29T13:14:15Z")},
        {"tstz", json::value("2024-02-29T08:14:15-03:00")},  // the session's zone (PGTZ below)
        {"t", json::value("0000-01-01T13:14:15Z")},
        {"txt", json::value("São Paulo ✓ 𝄞")},
        {"bin", json::value("\x01\xff")},
        {"js", json::value("{\"a\": 1}")},
        {"nul", json::value(nullptr)},
        {"dbc", json::value("-0043-03-15T00:00:00Z")},
    };
  } else {
    Run("DROP TABLE IF EXISTS conv_types");
    Run("CREATE TABLE conv_types (id INT, ti TINYINT, si SMALLINT, bi BIGINT, ubi BIGINT UNSIGNED, "
        "dc DECIMAL(12,2), fl FLOAT, db DOUBLE, bo BOOLEAN, d DATE, dt DATETIME(3), ts TIMESTAMP NULL, tm TIME, "
        "yr YEAR, txt VARCHAR(50) CHARACTER SET utf8mb4, bin VARBINARY(10), nul INT NULL, tm3 TIME(3), ntm2 TIME(2))");
    Run("INSERT INTO conv_types VALUES (1, 42, -300, 9007199254740993, 18446744073709551615, 1234.50, 1.1, 0.1, "
        "TRUE, '2024-02-29', '2024-02-29 13:14:15.678', '2024-02-29 13:14:15', '13:14:15', 2024, "
        "'São Paulo ✓ 𝄞', X'01FF', NULL, '13:14:15.5', '-100:02:03.25')");
    cases = {
        {"ti", json::value(42)},
        {"si", json::value(-300)},
        {"bi", json::value(std::int64_t{9007199254740993})},
        {"ubi", json::value(std::uint64_t{18446744073709551615ull})},
        {"dc", json::value(1234.5)},
        {"fl", json::value(1.1)},
        {"db", json::value(0.1)},
        {"bo", json::value(1)},
        {"d", json::value("2024-02-29T00:00:00Z")},
        {"dt", json::value("2024-02-29T13:14:15Z")},
        {"ts", json::value("2024-02-29T13:14:15Z")},
        {"tm", json::value("13:14:15")},
        {"tm3", json::value("13:14:15.500")},  // the column's digits of a second, as MariaDB writes it
        {"ntm2", json::value("-100:02:03.25")},
        {"yr", json::value(2024)},
        {"txt", json::value("São Paulo ✓ 𝄞")},
        {"bin", json::value("\x01\xff")},
        {"nul", json::value(nullptr)},
    };
  }
  // The PostgreSQL session zone comes from PGTZ when a connection opens: use a fresh driver.
  testing::ScopedEnv tz("PGTZ", "America/Sao_Paulo");
  DropAllCachedDrivers();
  auto fresh = createDriver(ds_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  for (const TypeCase& c : cases) {
    for (bool with_arg : {false, true}) {
      SCOPED_TRACE(c.column + (with_arg ? " (bound argument)" : " (no argument)"));
      const std::string sql = "SELECT " + c.column + " AS v FROM conv_types WHERE id = " + (with_arg ? "?" : "1");
      auto rows = (*fresh)->Query(sql, with_arg ? Args{json::value(1.0)} : Args{});
      ASSERT_TRUE(rows.ok()) << rows.error().Text();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(rows->at(0).as_object().at("v"), c.want);
    }
  }
}

TEST_P(SqlServers, RowsAreObjectsWithTheLaterOfTwoSameNamedColumns) {
  auto rows = driver_->Query("SELECT 1 AS a, 2 AS b, 3 AS a", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0), json::parse(R"({"a":3,"b":2})"));
  auto none = driver_->Query(Pg() ? "SELECT 1 AS a WHERE false" : "SELECT 1 AS a FROM DUAL WHERE FALSE", {});
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_P(SqlServers, ExecReportsRowsAffectedAndQueryOneTheFirstRow) {
  Run("DROP TABLE IF EXISTS exec_t");
  Run("CREATE TABLE exec_t (id INT, name VARCHAR(20))");
  auto n = driver_->Exec("INSERT INTO exec_t VALUES (?, ?), (?, ?)",
                         {json::value(1.0), json::value("a"), json::value(2.0), json::value("b")});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  // A statement that answers with rows reports the same count with bound arguments as without:
  // the rows it read on PostgreSQL (its command tag), none on MySQL/MariaDB.
  auto plain = driver_->Exec("SELECT id FROM exec_t WHERE id > 0", {});
  auto bound = driver_->Exec("SELECT id FROM exec_t WHERE id > ?", {json::value(0.0)});
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_EQ(*plain, Pg() ? 2 : 0);
  EXPECT_EQ(*bound, *plain);
  auto one = driver_->QueryOne("SELECT name FROM exec_t WHERE id = ?", {json::value(2.0)});
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->at("name"), json::value("b"));
  auto missing = driver_->QueryOne("SELECT name FROM exec_t WHERE id = ?", {json::value(9.0)});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "nenhum resultado encontrado");
}

TEST_P(SqlServers, OneStatementPerCall) {
  Run("DROP TABLE IF EXISTS multi_t");
  Run("CREATE TABLE multi_t (id INT)");
  auto r = driver_->Query("SELECT 1; DROP TABLE multi_t", {});
  EXPECT_FALSE(r.ok());
  auto still = driver_->Query("SELECT COUNT(*) AS n FROM multi_t", {});
  ASSERT_TRUE(still.ok()) << still.error().Text();
}

TEST_P(SqlServers, ALeftOpenTransactionDoesNotReachTheNextCaller) {
  Run("DROP TABLE IF EXISTS tx_t");
  Run("CREATE TABLE tx_t (id INT)");
  ASSERT_TRUE(driver_->Exec("BEGIN", {}).ok());
  ASSERT_TRUE(driver_->Exec("INSERT INTO tx_t VALUES (1)", {}).ok());
  auto rows = driver_->Query("SELECT COUNT(*) AS n FROM tx_t", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->at(0).as_object().at("n"), json::value(1));  // autocommitted: no transaction lingered
}

// A NUL byte in a text argument or in the statement reaches the server with the rest of the text
// (MariaDB keeps it in a binary string) or fails the call: nothing is cut off at it, so neither a
// value nor a condition after it is lost.
TEST_P(SqlServers, ANulByteIsNeverCutOff) {
  Run("DROP TABLE IF EXISTS nul_t");
  Run(Pg() ? "CREATE TABLE nul_t (v text)" : "CREATE TABLE nul_t (v VARBINARY(20))");
  Run("INSERT INTO nul_t VALUES ('keep')");
  const std::string with_nul("a\0b", 3);
  auto inserted = driver_->Exec("INSERT INTO nul_t VALUES (?)", {json::value(with_nul)});
  auto read = driver_->Query("SELECT v FROM nul_t WHERE v <> 'keep'", {});
  ASSERT_TRUE(read.ok()) << read.error().Text();
  if (Pg()) {
    ASSERT_FALSE(inserted.ok()) << "stored " << json::serialize(json::value(*read));
    EXPECT_NE(inserted.error().Text().find("argument 1 holds a NUL byte"), std::string::npos) << inserted.error().Text();
    EXPECT_TRUE(read->empty()) << json::serialize(json::value(*read));
  } else {
    ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->at(0).as_object().at("v"), json::value(with_nul));
  }
  auto queried = driver_->Query("SELECT ? AS v", {json::value(with_nul)});
  if (Pg()) {
    ASSERT_FALSE(queried.ok()) << json::serialize(json::value(*queried));
  } else {
    ASSERT_TRUE(queried.ok()) << queried.error().Text();
    EXPECT_EQ(queried->at(0).as_object().at("v"), json::value(with_nul));
  }
  // A condition after a NUL byte in the statement.
  const std::string sql = std::string("DELETE FROM nul_t WHERE v = 'keep'") + '\0' + " AND 1 = 0";
  EXPECT_FALSE(driver_->Exec(sql, {}).ok());
  EXPECT_FALSE(driver_->Query(sql, {}).ok());
  auto kept = driver_->Query("SELECT COUNT(*) AS n FROM nul_t WHERE v = 'keep'", {});
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(kept->at(0).as_object().at("n"), json::value(1));
}

// A procedure answers with a result and then fails: the call fails with the server's error,
// whether it runs as a command or a query, with bound arguments (MariaDB's binary protocol) or
// without, and the connection goes on answering.
TEST_P(SqlServers, AFailureAfterTheFirstResultFailsTheCall) {
  if (Pg()) GTEST_SKIP() << "a PostgreSQL statement answers with one result";
  Run("DROP TABLE IF EXISTS late_fail_t");
  Run("CREATE TABLE late_fail_t (id INT PRIMARY KEY)");
  Run("DROP PROCEDURE IF EXISTS late_fail");
  Run("CREATE PROCEDURE late_fail(x INT) BEGIN SELECT x AS v; INSERT INTO late_fail_t VALUES (x); "
      "INSERT INTO late_fail_t VALUES (x); END");
  struct Case {
    std::string name;
    bool exec;
    bool with_arg;
  };
  const Case cases[] = {
      {"ExecWithArgument", true, true},
      {"ExecWithoutArgument", true, false},
      {"QueryWithArgument", false, true},
      {"QueryWithoutArgument", false, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string sql = c.with_arg ? "CALL late_fail(?)" : "CALL late_fail(" + std::to_string(id) + ")";
    const Args args = c.with_arg ? Args{json::value(id)} : Args{};
    std::string error;
    if (c.exec) {
      auto r = driver_->Exec(sql, args);
      if (r.ok()) error = "succeeded with " + std::to_string(*r);
      else error = r.error().Text();
    } else {
      auto r = driver_->Query(sql, args);
      if (r.ok()) error = "succeeded with " + json::serialize(json::value(*r));
      else error = r.error().Text();
    }
    EXPECT_NE(error.find("Duplicate entry '" + std::to_string(id) + "'"), std::string::npos) << error;
    auto next = driver_->Query("SELECT COUNT(*) AS n FROM late_fail_t", {});
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_EQ(next->at(0).as_object().at("n"), json::value(id));
  }
  Run("DROP PROCEDURE late_fail");
}

// A result whose rows fail partway (a row the server cannot compute) fails the call, whether it
// runs as a command or a query, with bound arguments or without, and also when it is a later
// result of a procedure; the connection goes on answering.
TEST_P(SqlServers, AFailureAmongAResultsRowsFailsTheCall) {
  const std::string rows = Pg() ? "SELECT 1/(3-g) AS v FROM generate_series(1, 5) g WHERE g > "
                                : "SELECT IF(seq=3, (SELECT 1 UNION SELECT 2), seq) AS v FROM seq_1_to_5 WHERE seq > ";
  const std::string want = Pg() ? "division by zero" : "Subquery returns more than 1 row";
  if (!Pg()) {
    Run("DROP PROCEDURE IF EXISTS late_rows");
    Run("CREATE PROCEDURE late_rows(x INT) BEGIN SELECT x AS v; " + rows + "x; END");
  }
  struct Case {
    std::string name;
    bool exec;
    std::string sql;
    Args args;
  };
  std::vector<Case> cases = {
      {"ExecWithArgument", true, rows + "?", Args{json::value(0.0)}},
      {"ExecWithoutArgument", true, rows + "0", Args{}},
      {"QueryWithArgument", false, rows + "?", Args{json::value(0.0)}},
      {"QueryWithoutArgument", false, rows + "0", Args{}},
  };
  if (!Pg()) {
    cases.push_back({"ProcedureExecWithArgument", true, "CALL late_rows(?)", Args{json::value(0.0)}});
    cases.push_back({"ProcedureQueryWithArgument", false, "CALL late_rows(?)", Args{json::value(0.0)}});
    cases.push_back({"ProcedureQueryWithoutArgument", false, "CALL late_rows(0)", Args{}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    if (c.exec) {
      auto r = driver_->Exec(c.sql, c.args);
      error = r.ok() ? "succeeded with " + std::to_string(*r) : r.error().Text();
    } else {
      auto r = driver_->Query(c.sql, c.args);
      error = r.ok() ? "succeeded with " + json::serialize(json::value(*r)) : r.error().Text();
    }
    EXPECT_NE(error.find(want), std::string::npos) << error;
    auto next = driver_->Query("SELECT 1 AS one", {});
    ASSERT_TRUE(next.ok()) << next.error().Text();
  }
  if (!Pg()) Run("DROP PROCEDURE late_rows");
}

// ---------------------------------------------------------------------------------------------
// Read-only data sources: the keyword guard first, then the database itself.

TEST_P(SqlServers, ReadOnlySourceRefusesWritesByGuardAndByTheDatabase) {
  Run("DROP TABLE IF EXISTS ro_t");
  Run("CREATE TABLE ro_t (id INT)");
  Run("INSERT INTO ro_t VALUES (1)");
  core::DataSource ro = SourceOf(GetParam(), *svc_, std::string(NameOf(GetParam())) + "-ro");
  ro.ReadOnly = true;
  auto d = GetDriver(ro);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  DriverPtr driver = *d;

  for (bool with_arg : {false, true}) {
    auto read = driver->Query(with_arg ? "SELECT id FROM ro_t WHERE id = ?" : "SELECT id FROM ro_t",
                              with_arg ? Args{json::value(1.0)} : Args{});
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->size(), 1u);
  }

  auto guarded = driver->Query("DELETE FROM ro_t", {});
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().Text(), "datasource '" + ro.Name + "' e somente-leitura: escrita detectada na query bloqueada");
  auto exec = driver->Exec("SELECT 1", {});
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().Text(), "datasource '" + ro.Name + "' e somente-leitura: comando de escrita bloqueado");

  detail::SetGuardBypassForTests(true);
  const std::string writes[] = {"DELETE FROM ro_t", "INSERT INTO ro_t VALUES (2)", "CREATE TABLE ro_new (id INT)",
                                Pg() ? "ALTER TABLE ro_t RENAME TO ro_renamed" : "RENAME TABLE ro_t TO ro_renamed"};
  for (const std::string& w : writes) {
    SCOPED_TRACE(w);
    auto r = driver->Query(w + (w.starts_with("DELETE") ? " WHERE id = ?" : ""),
                           w.starts_with("DELETE") ? Args{json::value(1.0)} : Args{});
    ASSERT_FALSE(r.ok()) << "the database let it through";
    EXPECT_NE(r.error().Text().find("25006"), std::string::npos) << r.error().Text();
  }
  detail::SetGuardBypassForTests(false);
  auto after = driver_->Query("SELECT COUNT(*) AS n FROM ro_t", {});
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->at(0).as_object().at("n"), json::value(1));
  // The read-write source on the same server still writes: the mode did not leak into the pool.
  EXPECT_TRUE(driver_->Exec("INSERT INTO ro_t VALUES (3)", {}).ok());
}

// What a read-only transaction does not stop is refused before it reaches the database, with an
// error that names it; keyword tricks do not hide a write.
TEST_P(SqlServers, ReadOnlyRunsRefuseWhatTheDatabasesReadOnlyModeLetsThrough) {
  Run("DROP TABLE IF EXISTS ro_guard");
  Run("CREATE TABLE ro_guard (id INT)");
  Run("INSERT INTO ro_guard VALUES (1)");
  core::DataSource ro = SourceOf(GetParam(), *svc_, std::string(NameOf(GetParam())) + "-ro-guard");
  ro.ReadOnly = true;
  auto d = GetDriver(ro);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  const std::string prefix = "datasource '" + ro.Name + "' e somente-leitura: ";
  struct Case {
    std::string sql;
    std::string want;  // after the prefix
  };
  std::vector<Case> cases;
  if (Pg()) {
    cases = {
        {"SELECT set_config('search_path', 'nowhere', false)", "uso da função set_config bloqueado"},
        {"SELECT pg_advisory_lock(7)", "uso da função pg_advisory_lock bloqueado"},
        {"SELECT pg_read_file('postgresql.conf')", "uso da função pg_read_file bloqueado"},
        {"SELECT pg_terminate_backend(pg_backend_pid())", "uso da função pg_terminate_backend bloqueado"},
        {"COPY (SELECT 1) TO STDOUT", "escrita detectada na query bloqueada"},
        {"SET search_path = nowhere", "uso do comando SET bloqueado"},
        {"WITH x AS (SELECT '/*' AS a) DELETE FROM ro_guard WHERE '*/' = '*/'", "escrita detectada na query bloqueada"},
    };
  } else {
    cases = {
        {"SELECT GET_LOCK('x', 0)", "uso da função GET_LOCK bloqueado"},
        {"SELECT LOAD_FILE('/etc/hostname')", "uso da função LOAD_FILE bloqueado"},
        {"SELECT id FROM ro_guard INTO  OUTFILE '/tmp/ro_guard.txt'", "uso de INTO OUTFILE bloqueado"},
        {"EXECUTE IMMEDIATE 'SELECT 1'", "uso do comando EXECUTE IMMEDIATE bloqueado"},
        {"SET @x = 1", "uso do comando SET bloqueado"},
        {"/*!DELETE*/ FROM ro_guard", "escrita detectada na query bloqueada"},
        {"SELECT 1 /*!; SET sql_mode = '' */", "uso do comando SET bloqueado"},
    };
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = (*d)->Query(c.sql, {});
    ASSERT_FALSE(r.ok()) << "ran";
    EXPECT_EQ(r.error().Text(), prefix + c.want);
    // A read-only run on a writable source (the execute-SQL tool) refuses the same things.
    QueryOptions read_only;
    read_only.read_only = true;
    auto tool = driver_->Query(c.sql, {}, read_only);
    ASSERT_FALSE(tool.ok()) << "ran";
    if (c.want.starts_with("uso ")) {
      EXPECT_EQ(tool.error().Text(), "consulta somente-leitura: " + c.want);
    }
  }
  auto rows = driver_->Query("SELECT COUNT(*) AS n FROM ro_guard", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->at(0).as_object().at("n"), json::value(1));
}

TEST_P(SqlServers, ReadOnlyRunsGetTheStatementTimeOut) {
  Timings t = Timings::ForTests();
  t.db_readonly_statement_timeout = 300ms;
  SetTimings(t);
  core::DataSource ro = SourceOf(GetParam(), *svc_, std::string(NameOf(GetParam())) + "-ro-slow");
  ro.ReadOnly = true;
  auto d = GetDriver(ro);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  const auto start = Clock::now();
  auto r = (*d)->Query(Pg() ? "SELECT pg_sleep(5)" : "SELECT SLEEP(5)", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kTimeout)) << r.error().Text();
  EXPECT_LT(Clock::now() - start, 3s);
  auto ok = (*d)->Query("SELECT 1 AS one", {});  // the connection is still good
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
}

TEST_P(SqlServers, RowCapStopsReading) {
  QueryOptions opts;
  opts.max_rows = 3;
  const std::string sql = Pg() ? "SELECT g AS n FROM generate_series(1, 100000) g"
                               : "SELECT seq AS n FROM seq_1_to_100000";
  auto rows = driver_->Query(sql, {}, opts);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->size(), 3u);
  auto again = driver_->Query("SELECT 2 AS two", {});
  ASSERT_TRUE(again.ok()) << again.error().Text();
}

// ---------------------------------------------------------------------------------------------
// One call cannot change the next: a connection goes back to its pool with its session reset.

TEST_P(SqlServers, ACallLeavesNoSessionStateForTheNext) {
  Run("DROP TABLE IF EXISTS shadowed");
  Run("CREATE TABLE shadowed (id INT)");
  Run("INSERT INTO shadowed VALUES (1)");
  // A second data source on the same server: another session, to see locks from outside.
  core::DataSource other = SourceOf(GetParam(), *svc_, std::string(NameOf(GetParam())) + "-other");
  auto o = GetDriver(other);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  DriverPtr outside = *o;
  const std::string lock_name = "leak_" + std::to_string(::getpid());

  struct Case {
    std::string name;
    std::string change;  // run on the main source (one pooled connection)
    bool change_is_exec;
    std::string check;   // its single value must be `want`
    bool check_outside;  // on the other source's session
    json::value want;
    bool read_only_too = true;  // made again by a read-only query (which the guard lets through here)
  };
  std::vector<Case> cases;
  if (Pg()) {
    cases = {
        {"SearchPath", "SELECT set_config('search_path', 'nowhere', false)", false,
         "SELECT current_setting('search_path') AS v", false, json::value("\"$user\", public")},
        {"Setting", "SET statement_timeout = 1234", true, "SELECT current_setting('statement_timeout') AS v", false,
         json::value("0")},
        {"AdvisoryLock", "SELECT pg_advisory_lock(hashtext('" + lock_name + "'))", false,
         "SELECT pg_try_advisory_lock(hashtext('" + lock_name + "')) AS v", true, json::value(true)},
        {"TemporaryTableHidesARealOne", "CREATE TEMP TABLE shadowed (id INT)", true,
         "SELECT COUNT(*) AS v FROM shadowed", false, json::value(1), false},
        {"Listen", "LISTEN leak_channel", true, "SELECT COUNT(*) AS v FROM pg_listening_channels()", false,
         json::value(0)},
        {"HeldCursor", "DECLARE leak_cursor CURSOR WITH HOLD FOR SELECT 1", true,
         "SELECT COUNT(*) AS v FROM pg_cursors WHERE name = 'leak_cursor'", false, json::value(0)},
        {"PreparedStatement", "PREPARE leak_statement AS SELECT 1", true,
         "SELECT COUNT(*) AS v FROM pg_prepared_statements WHERE name = 'leak_statement'", false, json::value(0)},
    };
  } else {
    cases = {
        {"Setting", "SET SESSION time_zone = '+05:00'", true, "SELECT @@session.time_zone AS v", false,
         json::value("SYSTEM")},
        {"UserVariable", "SET @leak = 42", true, "SELECT @leak AS v", false, json::value(nullptr)},
        {"GetLock", "SELECT GET_LOCK('" + lock_name + "', 0)", false, "SELECT IS_FREE_LOCK('" + lock_name + "') AS v", true,
         json::value(1)},
        {"TemporaryTableHidesARealOne", "CREATE TEMPORARY TABLE shadowed (id INT)", true,
         "SELECT COUNT(*) AS v FROM shadowed", false, json::value(1), false},
    };
  }
  QueryOptions read_only;
  read_only.read_only = true;
  for (const Case& c : cases) {
    for (const bool in_read_only : {false, true}) {
      if (in_read_only && !c.read_only_too) continue;
      SCOPED_TRACE(std::string(c.name) + (in_read_only ? " (read-only query)" : ""));
      detail::SetGuardBypassForTests(in_read_only);
      if (in_read_only) {
        auto r = driver_->Query(c.change, {}, read_only);
        ASSERT_TRUE(r.ok()) << r.error().Text();
      } else if (c.change_is_exec) {
        auto r = driver_->Exec(c.change, {});
        ASSERT_TRUE(r.ok()) << r.error().Text();
      } else {
        auto r = driver_->Query(c.change, {});
        ASSERT_TRUE(r.ok()) << r.error().Text();
      }
      detail::SetGuardBypassForTests(false);
      DriverPtr checker = c.check_outside ? outside : driver_;
      json::value last;
      // The reset runs as the change's call ends; another session may look a moment before the
      // server has run it.
      EXPECT_TRUE(testing::WaitFor([&] {
        auto rows = checker->Query(c.check, {});
        if (!rows.ok() || rows->size() != 1) return false;
        last = rows->at(0).as_object().at("v");
        return last == c.want;
      }, 2s)) << json::serialize(last);
    }
  }
}

// A statement run again is prepared on its connection. Nothing done to the table it reads or to
// the session's prepared statements makes a later call fail or answer otherwise, and a statement
// that fails keeps its error.
TEST_P(SqlServers, RepeatedStatementsSurviveChangesToTheirTablesAndToPreparedStatements) {
  if (!Pg()) GTEST_SKIP() << "statements are kept prepared on PostgreSQL connections only";
  Run("DROP TABLE IF EXISTS again_t");
  Run("CREATE TABLE again_t (id INT)");
  Run("INSERT INTO again_t VALUES (1)");
  Run("CREATE OR REPLACE FUNCTION xs_forget_all() RETURNS int LANGUAGE plpgsql AS $$ BEGIN EXECUTE "
      "'DEALLOCATE ALL'; RETURN 1; END $$");
  Run("CREATE OR REPLACE FUNCTION xs_forget_one() RETURNS int LANGUAGE plpgsql AS $$ DECLARE n text; BEGIN "
      "SELECT name INTO n FROM pg_prepared_statements WHERE statement = 'SELECT * FROM again_t'; "
      "IF n IS NOT NULL THEN EXECUTE 'DEALLOCATE ' || quote_ident(n); END IF; RETURN 1; END $$");
  QueryOptions plain, read_only;
  read_only.read_only = true;
  struct Step {
    const char* name;
    std::string change;  // run before the statement, as a query (read-only too) or a command
    bool as_query;
    std::string want;  // the statement's rows
  };
  const Step steps[] = {
      {"RunAgain", "", false, R"([{"id":1}])"},
      {"ColumnAdded", "ALTER TABLE again_t ADD COLUMN extra INT DEFAULT 7", false, R"([{"extra":7,"id":1}])"},
      {"ColumnDropped", "ALTER TABLE again_t DROP COLUMN id", false, R"([{"extra":7}])"},
      {"AllDroppedByAFunction", "SELECT xs_forget_all() AS v", true, R"([{"extra":7}])"},
      {"OneDroppedByAFunction", "SELECT xs_forget_one() AS v", true, R"([{"extra":7}])"},
      {"AllDroppedByTheCaller", "DEALLOCATE ALL", false, R"([{"extra":7}])"},
      {"SessionDiscardedByTheCaller", "DISCARD ALL", false, R"([{"extra":7}])"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (const QueryOptions* opts : {&plain, &read_only}) {
      if (s.as_query) {
        auto r = driver_->Query(s.change, {}, *opts);
        ASSERT_TRUE(r.ok()) << r.error().Text();
      } else if (!s.change.empty() && opts == &plain) {
        Run(s.change);
      }
      for (int i = 0; i < 3; ++i) {
        auto rows = driver_->Query("SELECT * FROM again_t", {}, *opts);
        ASSERT_TRUE(rows.ok()) << rows.error().Text();
        EXPECT_EQ(json::serialize(*rows), s.want);
      }
    }
  }
  for (const QueryOptions* opts : {&plain, &read_only}) {
    std::vector<std::string> errors;
    for (const char* sql : {"SELEC 1", "SELECT 1 / (extra - extra) FROM again_t", "SELECT * FROM no_such_table_here"}) {
      for (int i = 0; i < 3; ++i) {
        auto r = driver_->Query(sql, {}, *opts);
        ASSERT_FALSE(r.ok()) << sql;
        errors.push_back(r.error().Text());
      }
    }
    for (std::size_t i = 0; i < errors.size(); i += 3) {
      EXPECT_EQ(errors[i + 1], errors[i]);
      EXPECT_EQ(errors[i + 2], errors[i]);
    }
    EXPECT_NE(errors[0].find("syntax error"), std::string::npos) << errors[0];
    EXPECT_NE(errors[3].find("division by zero"), std::string::npos) << errors[3];
  }
  Run("DROP FUNCTION xs_forget_all()");
  Run("DROP FUNCTION xs_forget_one()");
}

// A call that fails, is stopped at its row cap or leaves a transaction open still gives its
// connection back clean and usable: seen from another session it waits idle, outside any
// transaction, and the next call gets the same connection (none closed and opened again).
TEST_P(SqlServers, AFailedOrUnfinishedCallGivesBackACleanConnection) {
  if (!Pg()) GTEST_SKIP() << "the session reset travels with the statement on PostgreSQL only";
  auto* base = dynamic_cast<BaseSQLDriver*>(driver_.get());
  ASSERT_NE(base, nullptr);
  auto observer = GetDriver(SourceOf(GetParam(), *svc_, "Pg-observer"));
  ASSERT_TRUE(observer.ok()) << observer.error().Text();
  QueryOptions read_only;
  read_only.read_only = true;
  QueryOptions capped = read_only;
  capped.max_rows = 3;
  struct Case {
    const char* name;
    std::string sql;
    QueryOptions opts;
    bool fails;
  };
  const Case cases[] = {
      {"Fails", "SELECT * FROM no_such_table_here", {}, true},
      {"FailsReadOnly", "SELECT * FROM no_such_table_here", read_only, true},
      {"StoppedAtTheCap", "SELECT g AS n FROM generate_series(1, 100000) g", capped, false},
      {"LeavesATransactionOpen", "BEGIN", {}, false},
      {"Succeeds", "SELECT 1 AS one", {}, false},
  };
  auto backend_pid = [&] {
    auto rows = driver_->Query("SELECT pg_backend_pid() AS pid", {});
    return rows.ok() ? json::serialize(rows->at(0).as_object().at("pid")) : rows.error().Text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = backend_pid();
    const auto opened = base->DB().Stats().opened_total;
    auto r = driver_->Query(c.sql, {}, c.opts);
    EXPECT_EQ(r.ok(), !c.fails) << (r.ok() ? std::string() : r.error().Text());
    std::string state;
    EXPECT_TRUE(testing::WaitFor([&] {
      auto rows = (*observer)->Query("SELECT state FROM pg_stat_activity WHERE pid = " + pid, {});
      if (!rows.ok() || rows->size() != 1) return false;
      state = json::serialize(rows->at(0).as_object().at("state"));
      return state == "\"idle\"";
    }, 2s)) << state;
    EXPECT_EQ(backend_pid(), pid);
    EXPECT_EQ(base->DB().Stats().opened_total, opened) << "the connection was closed and another opened";
  }
}

// ---------------------------------------------------------------------------------------------
// Nothing from the agent's disk reaches a database server: MariaDB's LOAD DATA LOCAL is refused by
// the client, and PostgreSQL's COPY FROM STDIN gets no data and leaves the connection usable.

TEST_P(SqlServers, NoStatementHandsTheServerAFileOfTheAgent) {
  testing::TempDir dir;
  const std::string secret = dir.File("identity.json");
  testing::WriteFile(secret, "token-from-the-agents-disk\n");
  Run("DROP TABLE IF EXISTS stolen");
  Run("CREATE TABLE stolen (line VARCHAR(200))");
  const std::string statement = Pg() ? "COPY stolen FROM STDIN"
                                     : "LOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE stolen";
  QueryOptions capped;  // rows read one by one on PostgreSQL
  capped.max_rows = 5;
  for (int how : {0, 1, 2}) {
    const bool as_exec = how == 0;
    SCOPED_TRACE(how == 0 ? "Exec" : how == 1 ? "Query" : "capped Query");
    std::optional<Error> failure;
    if (as_exec) {
      auto r = driver_->Exec(statement, {});
      if (!r.ok()) failure = r.error();
    } else {
      auto r = driver_->Query(statement, {}, how == 2 ? capped : QueryOptions{});
      if (!r.ok()) failure = r.error();
    }
    ASSERT_TRUE(failure.has_value()) << "the statement ran";
    EXPECT_NE(failure->Text().find(Pg() ? "COPY FROM STDIN" : "local infile"), std::string::npos) << failure->Text();
    auto rows = driver_->Query("SELECT COUNT(*) AS n FROM stolen", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(rows->at(0).as_object().at("n"), json::value(0));
  }
}

// ---------------------------------------------------------------------------------------------
// Rows written as JSON text while they are read (the link's and the execute-SQL tool's answers)
// are the rows read as values and written: every kind of column, both protocols of MariaDB,
// repeated names, escapes, no rows; a failing statement leaves the caller's text as it was.
TEST_P(SqlServers, RowsWrittenAsTheyAreReadMatchTheValuesWritten) {
  Run("DROP TABLE IF EXISTS text_rows");
  if (Pg()) {
    Run("CREATE TABLE text_rows (id int, i8 bigint, num numeric(12,2), f8 double precision, fnan double precision, "
        "b boolean, ts timestamp(3), tstz timestamptz, t time, txt text, bin bytea, js jsonb, nul integer)");
    Run("INSERT INTO text_rows VALUES (1, 9007199254740993, 1234.50, 0.1, 'NaN', true, '2024-02-29 13:14:15.678', "
        "'2024-02-29 13:14:15+02', '13:14:15', '<São> \"q\" \\ ✓ 𝄞', '\\x01ff', '{\"a\": 1}', NULL), "
        "(2, -1, -0.5, 1e21, '-Infinity', false, NULL, NULL, NULL, E'line\\nbreak\\u2028&', '\\x', '[]', 7)");
    // The usual texts of each kind next to the rare ones: zeros, extremes, long fractions, tiny and
    // huge floats, dates before Christ and far ahead.
    Run("INSERT INTO text_rows VALUES (3, -9223372036854775808, 0.00, 0.1428571428571428, 'Infinity', true, "
        "'0044-03-15 12:00:00.5 BC', '1900-01-01 00:00:00+00:53:28', '00:00:00.000001', '', '\\x00', 'null', 0), "
        "(4, 9223372036854775807, 9999999999.99, 1.5e-7, 123456789012345680000, false, '12345-01-01 23:59:59.999', "
        "'infinity', '23:59:59.999999', ' ', NULL, '\"s\"', -2147483648), "
        "(5, 0, -0.01, -0.0, 0.000001, NULL, '2024-01-01 00:01:00', '2024-01-01 01:00:00+00', '12:00:00', "
        "'Cliente 5', NULL, NULL, 2147483647)");
  } else {
    Run("CREATE TABLE text_rows (id INT, bi BIGINT, ubi BIGINT UNSIGNED, dc DECIMAL(12,2), fl FLOAT, db DOUBLE, "
        "bo BOOLEAN, dt DATETIME(3), ts TIMESTAMP NULL, tm TIME, txt VARCHAR(50) CHARACTER SET utf8mb4, "
        "bin VARBINARY(10), nul INT NULL)");
    Run("INSERT INTO text_rows VALUES (1, 9007199254740993, 18446744073709551615, 1234.50, 1.1, 0.1, TRUE, "
        "'2024-02-29 13:14:15.678', '2024-02-29 13:14:15', '13:14:15', '<São> \"q\" \\\\ ✓ 𝄞', X'01FF', NULL), "
        "(2, -1, 0, -0.5, -2.5, 1e21, FALSE, NULL, NULL, '-01:02:03', 'line\\nbreak&', X'', 7)");
  }
  struct Case {
    std::string sql;
    Args args;
    QueryOptions opts;
  };
  const QueryOptions exact{.exact_values = true};
  const QueryOptions read_only{.read_only = true, .exact_values = true};  // the execute-SQL tool's
  const Case cases[] = {
      {"SELECT * FROM text_rows ORDER BY id", {}, {}},
      {"SELECT * FROM text_rows WHERE id >= ? ORDER BY id", {json::value(1.0)}, {}},  // MariaDB: its binary protocol
      {"SELECT id AS a, txt AS b, nul AS a FROM text_rows ORDER BY id", {}, {}},
      {"SELECT id AS a, txt AS b, nul AS a FROM text_rows WHERE id >= ? ORDER BY id", {json::value(2.0)}, {}},
      {"SELECT * FROM text_rows WHERE id > 99", {}, {}},
      {"SELECT * FROM text_rows ORDER BY id", {}, exact},
      {"SELECT * FROM text_rows WHERE id >= ? ORDER BY id", {json::value(1.0)}, read_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + (c.opts.exact_values ? " (exact)" : ""));
    auto values = driver_->Query(c.sql, c.args, c.opts);
    ASSERT_TRUE(values.ok()) << values.error().Text();
    std::string want = "PREFIX";
    ASSERT_TRUE(connector::json::Append(want, *values).ok());
    std::string got = "PREFIX";
    auto text = QueryRowsJson(*driver_, c.sql, c.args, c.opts, got);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(got, want);
    EXPECT_EQ(text->count, values->size());
    EXPECT_FALSE(text->unwritable);
    if (!values->empty()) EXPECT_EQ(text->columns.size(), values->at(0).as_object().size());
  }
  std::string kept = "PREFIX";
  auto failed = QueryRowsJson(*driver_, "SELECT * FROM no_such_table", {}, QueryOptions{}, kept);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(kept, "PREFIX");

  // A query function's whole result, as the link writes it from the values and from the text.
  ASSERT_TRUE(core::addDataSource(ds_).ok());
  core::QueryFunction fn;
  fn.Name = "text_rows";
  fn.DataSourceID = ds_.ID;
  fn.Query = "SELECT * FROM text_rows WHERE id >= :min ORDER BY id";
  const std::regex timestamp(R"("timestamp":"[^"]*")");
  for (double min : {1.0, 99.0}) {
    SCOPED_TRACE(min);
    json::object args{{"min", min}};
    auto values = executeQuery(fn, args);
    ASSERT_TRUE(values.ok()) << values.error().Text();
    std::string want;
    ASSERT_TRUE(connector::json::Append(want, json::value(std::move(*values))).ok());
    std::string got;
    auto written = executeQueryJson(fn, args, got);
    ASSERT_TRUE(written.ok()) << written.error().Text();
    EXPECT_EQ(std::regex_replace(got, timestamp, "T"), std::regex_replace(want, timestamp, "T"));
  }
}

// Query functions from a configuration, through the function registry.

TEST_P(SqlServers, QueryFunctionAnswersThroughTheRegistry) {
  Run("DROP TABLE IF EXISTS customers");
  Run("CREATE TABLE customers (id INT, name VARCHAR(40), city VARCHAR(40))");
  Run("INSERT INTO customers VALUES (1, 'Ana', 'Recife'), (2, 'Bruno', 'Natal'), (3, 'Carla', 'Recife')");
  ASSERT_TRUE(core::addDataSource(ds_).ok());
  core::QueryFunction fn;
  fn.ID = "fn-1";
  fn.Name = "customers_by_city";
  fn.DataSourceID = ds_.Name;  // by name: found after the ID lookup fails
  fn.Query = "SELECT id, name FROM customers WHERE city = :city AND id >= :min_id ORDER BY id";
  core::QueryParameter city;
  city.Name = "city";
  city.Type = "string";
  city.DefaultValue = "Recife";
  core::QueryParameter min_id;
  min_id.Name = "min_id";
  min_id.Type = "number";
  min_id.Required = true;
  fn.Parameters = {city, min_id};
  fn.Active = true;
  ASSERT_TRUE(core::addQueryFunction(fn).ok());
  registerDynamicFunctionLocal(fn);

  auto handler = core::buscarFuncao("customers_by_city");
  ASSERT_TRUE(handler);
  auto result = (*handler)(json::parse(R"({"min_id": 2.0})").as_object());
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->at("data"), json::parse(R"([{"id":3,"name":"Carla"}])"));
  EXPECT_EQ(result->at("total"), json::value(1));
  const std::string ts(result->at("timestamp").as_string());
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << ts;

  auto natal = (*handler)(json::parse(R"({"min_id": 1.0, "city": "Natal"})").as_object());
  ASSERT_TRUE(natal.ok()) << natal.error().Text();
  EXPECT_EQ(natal->at("data"), json::parse(R"([{"id":2,"name":"Bruno"}])"));

  auto none = (*handler)(json::parse(R"({"min_id": 99.0})").as_object());
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(none->at("data"), json::array());
  EXPECT_EQ(none->at("total"), json::value(0));

  // A null argument is bound as SQL null; its default is not used.
  auto null_city = (*handler)(json::parse(R"({"min_id": 1.0, "city": null})").as_object());
  ASSERT_TRUE(null_city.ok()) << null_city.error().Text();
  EXPECT_EQ(null_city->at("total"), json::value(0));

  // testQuery fills the sample values: "Recife" by default, 10 for the number.
  auto sample = testQuery(fn);
  ASSERT_TRUE(sample.ok()) << sample.error().Text();
  EXPECT_EQ(sample->at("total"), json::value(0));
  EXPECT_TRUE(testConnection(ds_).ok());
}

// A query function whose result passes the size cap gets a clear error while its rows are read;
// the data source goes on answering, and a result under the cap passes.
TEST_P(SqlServers, AResultPastTheSizeCapIsStoppedWithAClearError) {
  ASSERT_TRUE(core::addDataSource(ds_).ok());
  RowsBuilder::SetMaxJsonBytesForTests(256 << 10);
  core::QueryFunction fn;
  fn.Name = "big";
  fn.DataSourceID = ds_.ID;
  fn.Query = Pg() ? "SELECT g AS n, repeat('x', 1000) AS filler FROM generate_series(1, :rows) g"
                  : "SELECT seq AS n, REPEAT('x', 1000) AS filler FROM seq_1_to_100000 WHERE seq <= :rows";
  struct Case {
    double rows;
    bool fits;
  };
  for (const Case& c : {Case{100, true}, Case{100'000, false}, Case{200, true}}) {
    SCOPED_TRACE(c.rows);
    auto r = executeQuery(fn, json::object{{"rows", c.rows}});
    json::object args{{"rows", c.rows}};
    std::string text;
    auto written = executeQueryJson(fn, args, text);  // the rows written as they are read
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->at("total"), json::value(static_cast<std::int64_t>(c.rows)));
      ASSERT_TRUE(written.ok()) << written.error().Text();
      EXPECT_EQ(json::parse(text).at("total"), json::value(static_cast<std::int64_t>(c.rows)));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Text().starts_with("erro ao executar query: erro ao executar query: resultado grande demais: "))
          << r.error().Text();
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().Text(), r.error().Text());
      EXPECT_LE(text.size(), (256u << 10) + 8192);  // stopped at the cap, not at the end of the result
    }
  }
  // The same without bound arguments (MariaDB answers those through its text protocol).
  auto whole = driver_->Query(Pg() ? "SELECT repeat('y', 1000) AS v FROM generate_series(1, 100000)"
                                   : "SELECT REPEAT('y', 1000) AS v FROM seq_1_to_100000", {});
  ASSERT_FALSE(whole.ok());
  EXPECT_NE(whole.error().Text().find("resultado grande demais"), std::string::npos) << whole.error().Text();
  RowsBuilder::SetMaxJsonBytesForTests(0);
  auto after = driver_->Query("SELECT 1 AS one", {});
  ASSERT_TRUE(after.ok()) << after.error().Text();
}

TEST_P(SqlServers, DefaultsAreAddedToTheCallersArguments) {
  ASSERT_TRUE(core::addDataSource(ds_).ok());
  core::QueryFunction fn;
  fn.Name = "echo";
  fn.DataSourceID = ds_.ID;
  fn.Query = Pg() ? "SELECT CAST(:v AS varchar(10)) AS v, :text AS t" : "SELECT CAST(:v AS CHAR(10)) AS v, :text AS t";
  core::QueryParameter v;
  v.Name = "v";
  v.DefaultValue = "10";
  fn.Parameters = {v};
  json::object args = json::parse(R"({"text": "x"})").as_object();
  auto r = executeQuery(fn, args);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(args.at("v"), json::value("10"));  // the default was added as text
  EXPECT_EQ(r->at("data").as_array().at(0).as_object().at("v"), json::value("10"));
}

TEST_P(SqlServers, BadInputGetsClearErrorTexts) {
  ASSERT_TRUE(core::addDataSource(ds_).ok());
  core::DataSource dead = ds_;
  dead.ID = "dead";
  dead.Name = "dead-name";
  dead.Port = testing::UnusedLoopbackPort();
  ASSERT_TRUE(core::addDataSource(dead).ok());
  const std::string kind = Pg() ? "postgres" : "mysql";

  struct Case {
    std::string name;
    std::string datasource;
    std::string query;
    std::string args;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"MissingParameter", ds_.ID, "SELECT :x AS x", "{}", "erro ao preparar query: parâmetro obrigatório não fornecido: x"},
      {"UnknownDataSource", "nope", "SELECT 1", "{}", "datasource não encontrado: nope"},
      {"BrokenQuery", ds_.ID, "SELEC 1", "{}", "erro ao executar query: erro ao executar query: "},
      {"MissingTable", ds_.ID, "SELECT * FROM no_such_table", "{}", "erro ao executar query: erro ao executar query: "},
      {"DeadServer", dead.ID, "SELECT 1", "{}", "erro ao obter driver: erro ao conectar " + kind + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::QueryFunction fn;
    fn.Name = c.name;
    fn.DataSourceID = c.datasource;
    fn.Query = c.query;
    auto r = executeQuery(fn, json::parse(c.args).as_object());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << r.error().Text();
  }
  auto bad = testConnection(dead);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CachedDriverCount(), 1u);  // only the working source: failed creations cache nothing
}

// ---------------------------------------------------------------------------------------------
// A busy data source: every pooled connection runs a long statement while GetDriver is asked for
// the driver again. A full pool is alive: the driver stays, and no second pool opens beside it.

TEST_P(SqlServers, ABusyPoolKeepsItsDriverAndItsConnectionCap) {
  Timings t = Timings::ForTests();
  t.db_pool_wait_timeout = 200ms;
  t.db_alive_window = 0ms;  // every GetDriver checks the pool
  SetTimings(t);
  core::DataSource busy = SourceOf(GetParam(), *svc_, std::string(NameOf(GetParam())) + "-busy");
  auto d = GetDriver(busy);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  DriverPtr driver = *d;
  auto* base = dynamic_cast<BaseSQLDriver*>(driver.get());
  ASSERT_NE(base, nullptr);
  const int cap = base->DB().limits().max_open;

  // Each statement names a marker of this process, so the admin source finds exactly these.
  const std::string marker = "gate_" + std::to_string(::getpid());
  const std::string sleeper = (Pg() ? "SELECT pg_sleep(30) AS " : "SELECT SLEEP(30) AS ") + marker;
  const std::string running =
      Pg() ? "SELECT pid AS id FROM pg_stat_activity WHERE state = 'active' AND query = '" + sleeper + "'"
           : "SELECT id FROM information_schema.processlist WHERE command = 'Query' AND info = '" + sleeper + "'";
  std::vector<std::thread> workers;
  for (int i = 0; i < cap; ++i) workers.emplace_back([&] { (void)driver->Query(sleeper, {}); });
  auto count_running = [&] {
    auto rows = driver_->Query(running, {});
    return rows.ok() ? static_cast<int>(rows->size()) : -1;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return count_running() == cap; }, 10s)) << count_running();

  auto again = GetDriver(busy);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->get(), driver.get()) << "a busy driver was replaced";
  EXPECT_EQ(base->DB().Stats().open, cap);
  EXPECT_EQ(CachedDriverCount(), 2u);  // the main source and this one: no extra pool

  // Let the sleepers go.
  auto ids = driver_->Query(running, {});
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  for (const auto& row : *ids) {
    const std::string id = json::serialize(row.as_object().at("id"));
    auto r = Pg() ? driver_->Query("SELECT pg_cancel_backend(" + id + ") AS ok", {})
                  : Result<Rows>(Rows{});
    if (!Pg()) (void)driver_->Exec("KILL QUERY " + id, {});
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }
  for (auto& w : workers) w.join();
  EXPECT_LE(base->DB().Stats().open, cap);
}

// Calls of query functions over the link run in their data source's lane, as many at once as its
// connections. A call queued behind a lane held up by long statements keeps the pool's wait limit:
// it is answered with the time-out while they still run, not once they end.
TEST_P(SqlServers, ACallQueuedInItsDataSourcesLaneKeepsTheWaitLimit) {
  Timings t = Timings::ForTests();
  t.db_pool_wait_timeout = 500ms;
  t.db_connect_timeout = 10s;  // a loaded machine may take over a second to open the sleepers' connections
  SetTimings(t);
  core::DataSource busy = SourceOf(GetParam(), *svc_, std::string(NameOf(GetParam())) + "-lane");
  ASSERT_TRUE(core::addDataSource(busy).ok());
  const int cap = detail::SqlPoolLimits().max_open;
  const std::string marker = "lane_" + std::to_string(::getpid());
  const std::string sleeper = (Pg() ? "SELECT pg_sleep(30) AS " : "SELECT SLEEP(30) AS ") + marker;
  const std::string running =
      Pg() ? "SELECT pid AS id FROM pg_stat_activity WHERE state = 'active' AND query = '" + sleeper + "'"
           : "SELECT id FROM information_schema.processlist WHERE command = 'Query' AND info = '" + sleeper + "'";
  for (const auto& [name, query] : {std::pair{"lane_sleep", sleeper}, std::pair{"lane_quick", std::string("SELECT 1 AS one")}}) {
    core::QueryFunction fn;
    fn.ID = std::string("fn-") + name;
    fn.Name = name;
    fn.DataSourceID = busy.ID;
    fn.Query = query;
    fn.Active = true;
    registerDynamicFunctionLocal(fn);
  }
  EXPECT_EQ(core::lookupFunction("lane_quick").lane.width, static_cast<std::size_t>(cap));
  EXPECT_EQ(core::lookupFunction("lane_sleep").lane.key, core::lookupFunction("lane_quick").lane.key);

  testing::FakeBackend backend;
  ASSERT_TRUE(bench::ConnectAgentTo(backend));
  auto call = [&](const std::string& call_id, const char* function) {
    return backend.WsSend(R"({"id":")" + call_id + R"(","function":")" + function + R"(","arguments":{}})");
  };
  auto answer = [&](const std::string& call_id) -> json::value {
    auto r = backend.WsAwaitResponse(call_id, 10s);
    return r ? json::parse(*r) : json::value();
  };

  ASSERT_TRUE(call("q0", "lane_quick"));
  EXPECT_EQ(answer("q0").at("success"), json::value(true));

  for (int i = 0; i < cap; ++i) ASSERT_TRUE(call("s" + std::to_string(i), "lane_sleep"));
  auto count_running = [&] {
    auto rows = driver_->Query(running, {});
    return rows.ok() ? static_cast<int>(rows->size()) : -1;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return count_running() == cap; }, 10s)) << count_running();

  const auto queued = Clock::now();
  ASSERT_TRUE(call("q1", "lane_quick"));
  const json::value late = answer("q1");
  const auto waited = Clock::now() - queued;
  ASSERT_TRUE(late.is_object()) << "the queued call was not answered while the lane was held up";
  // The wait in the lane's queue counts towards the limit: the answer comes after about one limit,
  // not after one in the queue and another in the pool.
  EXPECT_LT(waited, t.db_pool_wait_timeout * 8 / 5)
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_EQ(late.at("success"), json::value(false));
  EXPECT_NE(std::string(late.at("error").as_string()).find("timed out after 500ms waiting for a free connection"),
            std::string::npos)
      << late;
  EXPECT_EQ(count_running(), cap);

  // Let the sleepers go: each is answered, and the lane serves calls again.
  auto ids = driver_->Query(running, {});
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  for (const auto& row : *ids) {
    const std::string pid = json::serialize(row.as_object().at("id"));
    if (Pg()) EXPECT_TRUE(driver_->Query("SELECT pg_cancel_backend(" + pid + ") AS ok", {}).ok());
    else EXPECT_TRUE(driver_->Exec("KILL QUERY " + pid, {}).ok());
  }
  for (int i = 0; i < cap; ++i) EXPECT_TRUE(answer("s" + std::to_string(i)).is_object()) << i;
  ASSERT_TRUE(call("q2", "lane_quick"));
  EXPECT_EQ(answer("q2").at("success"), json::value(true));
  core::resetLinkForTests();
}

// ---------------------------------------------------------------------------------------------
// Connect time-outs: a server that accepts but never answers fails within the time-out, while
// another data source keeps answering.

TEST_P(SqlServers, ASilentHostFailsWithinTheConnectTimeOutWhileOthersAnswer) {
  testing::SilentPort silent;
  core::DataSource stuck = ds_;
  stuck.ID = "stuck";
  stuck.Port = silent.port();
  const auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return GetDriver(stuck); });

  ASSERT_TRUE(testing::WaitFor([&] { return Clock::now() - start > 100ms; }, 1s));
  const auto other_start = Clock::now();
  auto other = driver_->Query("SELECT 1 AS one", {});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_LT(Clock::now() - other_start, 500ms);
  auto cached = GetDriver(ds_);
  EXPECT_TRUE(cached.ok());

  auto failed = pending.get();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(Errc::kTimeout)) << failed.error().Text();
  EXPECT_GE(took, timings().db_connect_timeout - 50ms);
  EXPECT_LT(took, timings().db_connect_timeout + 2s);
}

// Passes TCP connections on to a port of the test server until frozen: from then on it passes
// nothing on, either way, and closes nothing, as a host whose packets are dropped.
class FreezableRelay {
 public:
  explicit FreezableRelay(std::uint16_t to_port) : to_port_(to_port), thread_([this] { Run(); }) {}
  ~FreezableRelay() {
    stop_ = true;
    thread_.join();
    for (auto [a, b] : pairs_) {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  }
  std::uint16_t port() const { return listener_.port(); }
  void Freeze(bool frozen) { frozen_ = frozen; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> polled{{listener_.fd(), POLLIN, 0}};
      if (!frozen_) {
        for (auto [a, b] : pairs_) {
          polled.push_back({a, POLLIN, 0});
          polled.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& pair = pairs_[(i - 1) / 2];
        const int from = polled[i].fd, to = from == pair.first ? pair.second : pair.first;
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof buf);
        for (ssize_t done = 0; n > 0 && done < n;) {
          const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
          if (w <= 0) n = -1;
          else done += w;
        }
        if (n <= 0 && pair.first >= 0) {
          ::close(pair.first);
          ::close(pair.second);
          pair = {-1, -1};
        }
      }
      if (polled[0].revents & POLLIN) {
        const int client = ::accept(listener_.fd(), nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(to_port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client >= 0 && server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          pairs_.emplace_back(client, server);
        } else {
          if (client >= 0) ::close(client);
          if (server >= 0) ::close(server);
        }
      }
    }
  }

  testing::SilentPort listener_;
  const std::uint16_t to_port_;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::vector<std::pair<int, int>> pairs_;  // client, server; -1 once closed (the relay's thread only)
  std::thread thread_;
};

// A database host stops answering while a connection to it sits in the pool: the liveness ping
// and the session reset at the end of a lease give up within the connect time-out, instead of
// holding the call, or the thread giving the connection back, until the host answers again.
// PostgreSQL: the session's own backend frozen with SIGSTOP. MariaDB/MySQL serves every session
// from one process, so the data source goes through a relay that stops passing anything on.
TEST_P(SqlServers, AHostThatStopsAnsweringHoldsNoPingOrResetPastTheConnectTimeOut) {
  std::optional<FreezableRelay> relay;
  DriverPtr driver = driver_;
  if (!Pg()) {
    relay.emplace(static_cast<std::uint16_t>(svc_->port));
    core::DataSource relayed = ds_;
    relayed.ID = "My-relayed";
    relayed.Port = relay->port();
    auto d = GetDriver(relayed);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    driver = *d;
  }
  auto* base = dynamic_cast<BaseSQLDriver*>(driver.get());
  ASSERT_NE(base, nullptr);
  struct Thaw {  // lets the host answer again when the scope ends
    std::function<void()> thaw;
    ~Thaw() { thaw(); }
  };
  auto stop_answering = [&]() -> Thaw {
    if (!Pg()) {
      relay->Freeze(true);
      return Thaw{[&] { relay->Freeze(false); }};
    }
    auto rows = driver->Query("SELECT pg_backend_pid() AS v", {});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    const pid_t pid = rows.ok() && rows->size() == 1 ? static_cast<pid_t>(rows->at(0).as_object().at("v").as_int64()) : 0;
    // The reset's answer has come back: the connection waits idle in the pool.
    auto observer = GetDriver(SourceOf(GetParam(), *svc_, "Pg-observer"));
    EXPECT_TRUE(observer.ok() && testing::WaitFor([&] {
      auto states = (*observer)->Query("SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid), {});
      return states.ok() && states->size() == 1 && states->at(0).as_object().at("state") == "idle";
    }, 2s));
    if (pid <= 0) return Thaw{[] {}};
    ::kill(pid, SIGSTOP);
    return Thaw{[pid] { ::kill(pid, SIGCONT); }};
  };
  const auto bound = 2 * timings().db_connect_timeout + 2s;  // a stale connection, then a new one

  {
    SCOPED_TRACE("ping");
    ASSERT_TRUE(driver->Query("SELECT 1 AS one", {}).ok());
    std::future<Result<void>> ping;
    Thaw thaw = stop_answering();
    const auto start = Clock::now();
    ping = std::async(std::launch::async, [&] { return driver->Ping(); });
    EXPECT_EQ(ping.wait_for(bound), std::future_status::ready) << "the ping waits for the silent host";
    EXPECT_LT(Clock::now() - start, bound);
  }
  if (Pg()) return;  // a PostgreSQL connection sends its reset without waiting for the answer
  {
    SCOPED_TRACE("reset");
    auto lease = base->DB().Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().Text();
    auto rows = (*lease)->Query("SELECT 1 AS one", {}, {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::future<void> given_back;
    Thaw thaw = stop_answering();
    const auto start = Clock::now();
    given_back = std::async(std::launch::async, [&] { lease = Error::Make("given back"); });
    EXPECT_EQ(given_back.wait_for(bound), std::future_status::ready) << "the reset waits for the silent host";
    EXPECT_LT(Clock::now() - start, bound);
  }
}

TEST_P(SqlServers, ConnectionTextsNeverReachTheLog) {
  testing::LogCapture logs;
  core::DataSource wrong = ds_;
  wrong.ID = "wrong-pw";
  wrong.Password = "Sup3r-S3cret-pw";
  auto d = GetDriver(wrong);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text().find("Sup3r-S3cret-pw"), std::string::npos) << d.error().Text();
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("Sup3r-S3cret-pw"), std::string::npos) << line;
  EXPECT_EQ(driver_->Describe(), svc_->user + "@" + svc_->host + ":" + std::to_string(svc_->port) + "/" + svc_->dbname);
}

}  // namespace
}  // namespace connector::datasources
