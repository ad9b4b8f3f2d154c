#pragma once
// Addresses of the database servers started by scripts/test-services.sh. A test reads them with
// PgService()/MySqlService(); when absent it calls GTEST_SKIP() through SKIP_WITHOUT_SERVICE,
// unless CONNECTOR_REQUIRE_SERVICES=1 (CI), where a missing service fails the test.
//
// Sources, first found wins: the environment variables PG_TEST_DSN / MYSQL_TEST_DSN /
// CLICKHOUSE_TEST_DSN / CLICKHOUSE_RO_TEST_DSN / PG_SU_TEST_DSN / MYSQL_SU_TEST_DSN / FIREBIRD_TEST_DSN /
// FIREBIRD_LEGACY_TEST_DSN, then the env
// file the script writes ($TEST_SERVICES_DIR/env, default /tmp/connector-test-services/env).
// Both hold "host=... port=... user=... password=... dbname=...".
#include <cstdint>
#include <optional>
#include <string>

namespace connector::testing {

struct DbService {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbname;
};

std::optional<DbService> PgService();
std::optional<DbService> MySqlService();
/// ClickHouse (native protocol port), and a user of the same server whose profile is read-only.
std::optional<DbService> ClickHouseService();
std::optional<DbService> ClickHouseReadOnlyService();
/// Privileged users of the PostgreSQL (superuser) and MariaDB (ALL on *.*, FILE and SUPER
/// included) servers: PG_SU_TEST_DSN, MYSQL_SU_TEST_DSN.
std::optional<DbService> PgSuperuserService();
std::optional<DbService> MySqlSuperuserService();
/// Firebird 3.0 (dbname is the database file's path on the server), and a user of the same server
/// whom only the Legacy_Auth plug-in knows.
std::optional<DbService> FirebirdService();
std::optional<DbService> FirebirdLegacyService();
/// Firebird refuses concurrent metadata changes ("update conflicts with concurrent update"):
/// cases that create or drop objects in the shared test database hold this lock while they do.
std::string FirebirdSchemaLockName(const DbService& svc);
/// True when CONNECTOR_REQUIRE_SERVICES=1.
bool ServicesRequired();

}  // namespace connector::testing

/// Skips (or, with CONNECTOR_REQUIRE_SERVICES=1, fails) the test when `opt` is empty.
#define SKIP_WITHOUT_SERVICE(opt, what)                                                       \
  do {                                                                                        \
    if (!(opt)) {                                                                             \
      if (::connector::testing::ServicesRequired()) FAIL() << what << " is not available";    \
      GTEST_SKIP() << what << " is not available (run scripts/test-services.sh start)";       \
    }                                                                                         \
  } while (0)
