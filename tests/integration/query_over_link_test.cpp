// A query function from the backend's configuration, answered over the link by the agent's
// executable with rows from the real PostgreSQL, MariaDB, ClickHouse and Firebird servers, and
// from the fake Databricks warehouse and Dremio server.
#include <signal.h>

#include <filesystem>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/configured_agent.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_databricks_server.hpp"
#include "tests/support/fake_dremio_server.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::TempDir;

// The "active" member is written as true whatever ds.Active holds, so the agent always sees the
// source as enabled. The password goes in as plain text because the agent needs it to log in.
bj::object DataSourceJson(const core::DataSource& ds) {
  bj::object o{{"id", ds.ID},         {"name", ds.Name},         {"type", ds.Type},         {"host", ds.Host},
               {"port", ds.Port},     {"database", ds.Database}, {"username", ds.Username}, {"password", ds.Password},
               {"ssl", ds.SSL},       {"active", true}};
  // The "extra" member is left out entirely when there are no extra settings. Of the tests here
  // only the Databricks one sets any, its http_path.
  if (!ds.Extra.empty()) {
    bj::object extra;
    for (const auto& [k, v] : ds.Extra) extra[k] = v;
    o["extra"] = extra;
  }
  return o;
}

// One call and its expected answer. The id ties the response to the request, and arguments is raw
// JSON text that is pasted unquoted into the message, so it must be a valid JSON object.
struct LinkCall {
  const char* id;
  const char* arguments;
  const char* data;  // the expected "data" member of the response's result
};

// Loads a configuration with the data source and one query function into a fresh agent, calls the
// function over the link once per call, and checks a call without its required parameter fails.
void ExpectAnswersOverLink(const core::DataSource& ds, const std::string& query, const std::vector<LinkCall>& calls,
                           const std::map<std::string, std::optional<std::string>>& env = {}) {
  // Only min_id is required. A call that leaves out city is answered for Recife, so {"min_id": 2}
  // selects Carla (id 3) and not Bruno, who is in Natal.
  bj::value parameters = bj::parse(R"({"type":"object","required":["min_id"],"properties":{
      "city":{"type":"string","default":"Recife"},"min_id":{"type":"number"}}})");
  bj::object function{{"id", "fn-1"},
                      {"name", "customers_by_city"},
                      {"description", "Clientes por cidade"},
                      {"datasource_id", ds.ID},
                      {"function_type", "query"},
                      {"active", true},
                      {"function_data", bj::object{{"query", query}, {"parameters", parameters}}}};
  bj::object config{{"datasources", bj::array{DataSourceJson(ds)}}, {"functions", bj::array{function}}};

  // The agent is declared last so that it is destroyed first, while the backend it talks to and
  // the directory it was configured from still exist.
  FakeBackend backend;
  TempDir dir;
  AgentProcess agent(testing::ConfiguredAgentOptions(backend, dir, config, env));
  // Nothing can be sent before the agent has connected. A failed ASSERT returns from this helper
  // only, so the calling test still runs whatever follows its call.
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("✅ Query function carregada: customers_by_city (params: 2)")) << agent.Log();

  for (const auto& call : calls) {
    SCOPED_TRACE(call.id);
    ASSERT_TRUE(backend.WsSend(fmt::format(R"({{"id":"{}","function":"customers_by_city","arguments":{}}})", call.id,
                                           call.arguments)));
    auto reply = backend.WsAwaitResponse(call.id);
    ASSERT_TRUE(reply.has_value()) << agent.Log();
    bj::value v = bj::parse(*reply);
    // This stops the helper before the nested lookup below, since at() throws when a member is
    // missing, as "data" may be in a failed response.
    ASSERT_EQ(v.at("success"), bj::value(true)) << *reply;
    // The comparison is between parsed values, so key order doesn't matter but row order and
    // number kind do. Boost.JSON doesn't treat the integer 0 and the double 0.0 as equal, so a
    // balance expected as 0 must arrive as an integer.
    EXPECT_EQ(v.at("data").at("data"), bj::parse(call.data)) << *reply;
  }

  // A missing required parameter is answered with an error, not dropped.
  ASSERT_TRUE(backend.WsSend(R"({"id":"q-missing","function":"customers_by_city","arguments":{}})"));
  auto missing = backend.WsAwaitResponse("q-missing");
  ASSERT_TRUE(missing.has_value());
  bj::value m = bj::parse(*missing);
  EXPECT_EQ(m.at("success"), bj::value(false)) << *missing;
  EXPECT_FALSE(m.as_object().contains("data"));

  // The log is searched only after the process has exited, so lines written during shutdown are
  // covered too. The data source needs a non-empty password, because find() on an empty string
  // returns 0 and the last check would fail.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.Log().find(ds.Password), std::string::npos);
}

struct Case {
  const char* name;
  const char* type;
  // Called when the test runs, not when the case is listed. An empty result means there is no
  // server to use, and the test is skipped.
  std::optional<testing::DbService> (*service)();
  std::vector<const char*> setup;  // statements that make the table
  const char* query;               // the function's query
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Three statements, run in order: the last two literals have no comma between them and join into
// one INSERT. The DROP comes first so that a table left by an earlier run doesn't make the CREATE
// fail.
const std::vector<const char*> kSqlSetup = {
    "DROP TABLE IF EXISTS link_customers",
    "CREATE TABLE link_customers (id INT, name VARCHAR(40), city VARCHAR(40), balance DECIMAL(10,2))",
    "INSERT INTO link_customers VALUES (1, 'Ana', 'Recife', 10.50), (2, 'Bruno', 'Natal', 0), "
    "(3, 'Carla', 'Recife', 1234.25)"};

// The Memory engine keeps the rows in the server and not in a session, so the agent can read over
// its own connection what the test inserted over another.
const std::vector<const char*> kClickHouseSetup = {
    "DROP TABLE IF EXISTS link_customers",
    "CREATE TABLE link_customers (id Int32, name String, city String, balance Decimal(10, 2)) ENGINE = Memory",
    "INSERT INTO link_customers SELECT 1, 'Ana', 'Recife', toDecimal64(10.50, 2) UNION ALL "
    "SELECT 2, 'Bruno', 'Natal', toDecimal64(0, 2) UNION ALL SELECT 3, 'Carla', 'Recife', toDecimal64(1234.25, 2)"};

// ORDER BY id fixes the row order, which the exact comparison of the JSON arrays depends on.
const char* const kLinkQuery =
    "SELECT id, name, balance FROM link_customers WHERE city = :city AND id >= :min_id ORDER BY id";

class QueryOverLink : public ::testing::TestWithParam<Case> {};

TEST_P(QueryOverLink, ConfiguredFunctionAnswersWithRows) {
  const Case& c = GetParam();
  auto svc = c.service();
  // This must come before the first use of svc, which is empty when the server isn't available.
  SKIP_WITHOUT_SERVICE(svc, std::string(c.name) + " test server");

  core::DataSource ds;
  ds.ID = std::string("ds-") + c.name;
  ds.Name = std::string("Loja ") + c.name;
  ds.Type = c.type;
  ds.Host = svc->host;
  ds.Port = svc->port;
  ds.Database = svc->dbname;
  ds.Username = svc->user;
  ds.Password = svc->password;
  ds.Active = true;
  {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    // Declared before the driver and held to the end of this block, so the lock outlasts the table
    // setup and the dropping of the cached drivers, and is released before the agent starts. For
    // other database types it stays empty and nothing is locked.
    std::optional<testing::CrossProcessLock> schema_lock;
    if (ds.Type == "firebird") schema_lock.emplace(testing::FirebirdSchemaLockName(*svc));
    auto driver = datasources::GetDriver(ds);
    ASSERT_TRUE(driver.ok()) << driver.error().Text();
    // Each statement is sent by itself and the first failure ends the test, as the later ones rely
    // on the table being there.
    for (const char* sql : c.setup) {
      auto r = (*driver)->Exec(sql, {});
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
    }
    // The setup ran in this process, while the agent is a separate one that opens its own
    // connections, so the drivers cached here are no longer needed.
    datasources::DropAllCachedDrivers();
  }
  // With city left to its default, q1 gives Carla alone and q3 finds no id of 99 or more. In q4
  // the quotes must stay part of the value: no city has that name, so the answer is empty, whereas
  // pasted into the SQL as it stands the text would match all three rows.
  ExpectAnswersOverLink(ds, c.query,
                        {{"q1", R"({"min_id": 2})", R"([{"balance":1234.25,"id":3,"name":"Carla"}])"},
                         {"q2", R"({"min_id": 1, "city": "Natal"})", R"([{"balance":0,"id":2,"name":"Bruno"}])"},
                         {"q3", R"({"min_id": 99})", R"([])"},
                         {"q4", R"({"min_id": 1, "city": "x' OR '1'='1"})", R"([])"}});
}

// Firebird has no multi-row VALUES, and names its columns in upper case unless quoted.
const std::vector<const char*> kFirebirdSetup = {
    "RECREATE TABLE link_customers (id INT, name VARCHAR(40), city VARCHAR(40), balance DECIMAL(10,2))",
    "INSERT INTO link_customers VALUES (1, 'Ana', 'Recife', 10.50)",
    "INSERT INTO link_customers VALUES (2, 'Bruno', 'Natal', 0)",
    "INSERT INTO link_customers VALUES (3, 'Carla', 'Recife', 1234.25)"};

// The last argument turns the case's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores. Firebird gets its own query, whose quoted aliases keep the
// JSON keys in lower case.
INSTANTIATE_TEST_SUITE_P(Db, QueryOverLink,
                         ::testing::Values(Case{"postgres", "postgres", &testing::PgService, kSqlSetup,
                                                kLinkQuery},
                                           Case{"mysql", "mysql", &testing::MySqlService, kSqlSetup, kLinkQuery},
                                           Case{"clickhouse", "clickhouse", &testing::ClickHouseService,
                                                kClickHouseSetup, kLinkQuery},
                                           Case{"firebird", "firebird", &testing::FirebirdService,
                                                kFirebirdSetup,
                                                "SELECT id AS \"id\", name AS \"name\", balance AS \"balance\" "
                                                "FROM link_customers WHERE city = :city AND id >= :min_id ORDER BY id"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryOverLinkDremio, ConfiguredFunctionAnswersWithRows) {
  // The server answers the texts the driver writes, values included.
  const std::map<std::string, const char*> answers = {
      {"SELECT id, name, balance FROM link_customers WHERE city = 'Recife' AND id >= 2 ORDER BY id",
       R"([{"id":3,"name":"Carla","balance":1234.25}])"},
      {"SELECT id, name, balance FROM link_customers WHERE city = 'Natal' AND id >= 1 ORDER BY id",
       R"([{"id":2,"name":"Bruno","balance":0}])"},
  };
  // The handler holds answers by reference, so the map is declared before the server and outlives
  // it. The lookup needs the exact text: a difference of one space leaves the script without these
  // rows and the call's comparison fails.
  testing::FakeDremioServer dremio([&](const std::string& sql) {
    testing::DremioScript s;
    s.polls_before_end = 1;
    if (auto it = answers.find(sql); it != answers.end()) s.rows = bj::parse(it->second).as_array();
    return s;
  });
  core::DataSource ds;
  ds.ID = "ds-dremio";
  ds.Name = "Loja dremio";
  ds.Type = "dremio";
  ds.Host = "127.0.0.1";
  ds.Port = dremio.Port();
  ds.Username = dremio.User();
  ds.Password = dremio.Password();
  ds.Active = true;
  ExpectAnswersOverLink(ds, kLinkQuery,
                        {{"q1", R"({"min_id": 2})", R"([{"balance":1234.25,"id":3,"name":"Carla"}])"},
                         {"q2", R"({"min_id": 1, "city": "Natal"})", R"([{"balance":0,"id":2,"name":"Bruno"}])"}});
  auto subs = dremio.Submissions();
  // Two calls give exactly two submissions, so the helper's extra call without min_id was turned
  // down before any SQL reached the server.
  ASSERT_EQ(subs.size(), 2u);
}

TEST(QueryOverLinkDatabricks, ConfiguredFunctionAnswersWithRows) {
  // The warehouse filters its table by the named parameters it gets.
  struct Customer {
    std::int64_t id;
    const char* name;
    const char* city;
    const char* balance;
  };
  const Customer table[] = {{1, "Ana", "Recife", "10.50"}, {2, "Bruno", "Natal", "0.00"}, {3, "Carla", "Recife", "1234.25"}};
  testing::FakeDatabricksServer dbx([&](const bj::object& req) {
    testing::DbxScript s;
    s.columns = {{"id", "INT"}, {"name", "STRING"}, {"balance", "DECIMAL"}};
    std::string city;
    double min_id = 0;
    if (const auto* params = req.if_contains("parameters"))
      for (const auto& p : params->as_array()) {
        const auto& o = p.as_object();
        // Parameters are numbered in the order they appear in the query, so p1 is the city and p2
        // is min_id. Values arrive as strings, hence the std::stod. Without parameters the city
        // stays empty and no row matches.
        if (o.at("name") == bj::value("p1")) city = std::string(o.at("value").as_string());
        if (o.at("name") == bj::value("p2")) min_id = std::stod(std::string(o.at("value").as_string()));
      }
    // Every cell is sent as a string, and the agent must turn it into a number by its column's
    // type: "1234.25" is expected back as 1234.25 and "0.00" as the integer 0.
    bj::array rows;
    for (const auto& c : table)
      if (city == c.city && c.id >= min_id) rows.push_back(bj::array{std::to_string(c.id), c.name, c.balance});
    s.chunks = {rows};
    return s;
  });
  // The certificate file must exist for as long as the agent runs, as its path is handed over in
  // the environment below. The directory lives until the test ends.
  TempDir dir;
  testing::WriteFile(dir.File("ca.pem"), dbx.CaPem());
  core::DataSource ds;
  ds.ID = "ds-databricks";
  ds.Name = "Loja databricks";
  ds.Type = "databricks";
  ds.Host = dbx.Host();
  ds.Port = dbx.Port();
  ds.Database = "main.loja";
  // The access token travels as the password, so the helper's search of the log covers it as well.
  ds.Password = dbx.Token();
  ds.Extra["http_path"] = dbx.HttpPath();
  ds.Active = true;
  ExpectAnswersOverLink(ds, "SELECT id, name, balance FROM link_customers WHERE city = :city AND id >= :min_id ORDER BY id",
                        {{"q1", R"({"min_id": 2})", R"([{"balance":1234.25,"id":3,"name":"Carla"}])"},
                         {"q2", R"({"min_id": 1, "city": "Natal"})", R"([{"balance":0,"id":2,"name":"Bruno"}])"},
                         {"q3", R"({"min_id": 99})", R"([])"}},
                        {{"BREVANDOR_CA_BUNDLE", dir.File("ca.pem")}});
  auto subs = dbx.Submissions();
  // Calling back() on an empty list is undefined, so this check has to end the test first.
  ASSERT_FALSE(subs.empty());
  // The warehouse must receive the statement with :city and :min_id renamed to :p1 and :p2, and
  // the values kept out of the text.
  EXPECT_EQ(subs.back().at("statement"),
            bj::value("SELECT id, name, balance FROM link_customers WHERE city = :p1 AND id >= :p2 ORDER BY id"));
}

}  // namespace
}  // namespace connector
