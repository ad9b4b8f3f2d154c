#include "tests/support/test_services.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace connector::testing {
namespace {

std::optional<std::string> fromEnvFile(const std::string& name) {
  const char* dir = std::getenv("TEST_SERVICES_DIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp/connector-test-services") + "/env";
  std::ifstream in(path);
  std::string line;
  const std::string prefix = "export " + name + "='";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() && line.back() == '\'')
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  return std::nullopt;
}

std::optional<DbService> parse(const std::string& dsn) {
  DbService s;
  std::istringstream in(dsn);
  std::string kv;
  while (in >> kv) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "host") s.host = v;
    else if (k == "port") s.port = std::atoll(v.c_str());
    else if (k == "user") s.user = v;
    else if (k == "password") s.password = v;
    else if (k == "dbname") s.dbname = v;
  }
  if (s.host.empty() || s.port == 0) return std::nullopt;
  return s;
}

std::optional<DbService> service(const char* var) {
  const char* env = std::getenv(var);
  if (env && *env) return parse(env);
  if (auto f = fromEnvFile(var)) return parse(*f);
  return std::nullopt;
}

}  // namespace

std::optional<DbService> PgService() { return service("PG_TEST_DSN"); }
std::optional<DbService> MySqlService() { return service("MYSQL_TEST_DSN"); }
std::optional<DbService> ClickHouseService() { return service("CLICKHOUSE_TEST_DSN"); }
std::optional<DbService> ClickHouseReadOnlyService() { return service("CLICKHOUSE_RO_TEST_DSN"); }
std::optional<DbService> PgSuperuserService() { return service("PG_SU_TEST_DSN"); }
std::optional<DbService> MySqlSuperuserService() { return service("MYSQL_SU_TEST_DSN"); }
std::optional<DbService> FirebirdService() { return service("FIREBIRD_TEST_DSN"); }
std::optional<DbService> FirebirdLegacyService() { return service("FIREBIRD_LEGACY_TEST_DSN"); }
std::string FirebirdSchemaLockName(const DbService& svc) { return "firebird-schema-" + std::to_string(svc.port); }

bool ServicesRequired() {
  const char* v = std::getenv("CONNECTOR_REQUIRE_SERVICES");
  return v && std::string(v) == "1";
}

}  // namespace connector::testing
