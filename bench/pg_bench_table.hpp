#pragma once
// The PostgreSQL table the query benchmarks read: bench_rows, 10,000 rows of 10 columns of the
// common kinds (integers, numeric, double, text, varchar, boolean, timestamp, timestamptz), on the
// test server of scripts/test-services.sh.
#include <libpq-fe.h>

#include <string>

#include "connector/core/config_manager.hpp"
#include "tests/support/test_services.hpp"

namespace connector::bench {

inline constexpr int kTableRows = 10'000;
inline constexpr const char* kColumns = "id, qty, amount, price, name, code, active, created, created_tz, note";

struct PgBenchTable {
  bool ok = false;
  std::string error;
  std::string conninfo;            // for a plain libpq connection
  connector::core::DataSource ds;  // ID and name "bench", for the agent's side
};

/// Creates (again) and fills bench_rows; ok is false with the reason when the server is missing.
inline PgBenchTable MakePgBenchTable() {
  PgBenchTable s;
  auto svc = connector::testing::PgService();
  if (!svc) {
    s.error = "PostgreSQL test server not available (scripts/test-services.sh start)";
    return s;
  }
  s.conninfo = "host=" + svc->host + " port=" + std::to_string(svc->port) + " user=" + svc->user +
               " password=" + svc->password + " dbname=" + svc->dbname;
  PGconn* c = PQconnectdb(s.conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    s.error = PQerrorMessage(c);
    PQfinish(c);
    return s;
  }
  const std::string ddl =
      "DROP TABLE IF EXISTS bench_rows;"
      "CREATE TABLE bench_rows (id int PRIMARY KEY, qty int, amount numeric(12,2), price double precision,"
      " name text, code varchar(20), active boolean, created timestamp, created_tz timestamptz, note text);"
      "INSERT INTO bench_rows SELECT g, g % 97, g * 1.25, g / 7.0, 'Cliente ' || g, 'C-' || (g % 1000),"
      " g % 2 = 0, TIMESTAMP '2024-01-01' + g * INTERVAL '1 minute',"
      " TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL '1 hour', repeat('x', g % 40)"
      " FROM generate_series(1, " + std::to_string(kTableRows) + ") g;"
      "ANALYZE bench_rows;";
  PGresult* r = PQexec(c, ddl.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) s.error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!s.error.empty()) return s;
  s.ds.ID = "bench";
  s.ds.Name = "bench";
  s.ds.Type = "postgres";
  s.ds.Host = svc->host;
  s.ds.Port = svc->port;
  s.ds.Database = svc->dbname;
  s.ds.Username = svc->user;
  s.ds.Password = svc->password;
  s.ok = true;
  return s;
}

}  // namespace connector::bench
