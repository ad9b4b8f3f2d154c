// The generic query and schema discovery tools end to end, on the real PostgreSQL and MariaDB
// servers: the agent's executable loads a data source and its dictionary from the fake backend,
// answers both tools over the backend link and over their HTTP routes (guarded: a console session
// or the backend's bearer token), and a signed-in console announces, inspects and withdraws the
// tools at the backend.
#include <signal.h>

#include <string>
#include <vector>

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
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::FakeReply;
using testing::HttpRequestOnce;
using testing::TempDir;

// The service is held as a function pointer, so building the parameter list contacts no server;
// SetUp calls it when a case runs. The friend PrintTo is what GoogleTest finds to print the
// parameter, giving the short name instead of raw bytes.
struct DbCase {
  const char* name;
  const char* type;
  std::optional<testing::DbService> (*service)();
  friend void PrintTo(const DbCase& c, std::ostream* os) { *os << c.name; }
};

// Orders (order 3 is soft-deleted) and 1600 rows of numbers, both with the soft-delete column.
void CreateTables(const core::DataSource& ds) {
  // The drops come first so that tables left by an earlier run don't make the creates fail. The
  // recursive part yields n = 0 to 39, and the cross join computes a.n * 40 + b.n, so (0, 0) gives
  // 0 and (39, 39) gives 1599: 1600 distinct ids from a recursion only 40 deep. The insert names
  // only id, which leaves deleted_at NULL, so every one of these rows counts as live.
  testing::ExecAll(ds, {"DROP TABLE IF EXISTS tool_orders", "DROP TABLE IF EXISTS tool_many",
                        "CREATE TABLE tool_orders (id INT PRIMARY KEY, status VARCHAR(20), customer VARCHAR(40), "
                        "deleted_at TIMESTAMP NULL)",
                        "INSERT INTO tool_orders VALUES (1, 'paid', 'Ana', NULL), (2, 'open', 'Bruno', NULL), "
                        "(3, 'paid', 'Carla', '2024-01-01 00:00:00'), (4, 'paid', 'Ana Paula', NULL)",
                        "CREATE TABLE tool_many (id INT, deleted_at TIMESTAMP NULL)",
                        "INSERT INTO tool_many (id) WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s "
                        "WHERE n < 39) SELECT a.n * 40 + b.n FROM s a CROSS JOIN s b"});
}

// The backend's dictionary of the data source: two tables, soft delete on deleted_at.
bj::object DictionaryJson(const core::DataSource& ds, const char* soft_delete_column) {
  // The soft-delete column is copied in as given, which lets a test plant text that is no column
  // name. The columns listed for tool_orders leave out customer and deleted_at, although the table
  // has both and the query test selects and filters on customer: a query is not limited to the
  // columns described here. With deleted_value NOT NULL, a row that has a timestamp counts as
  // deleted, as order 3 does.
  return bj::object{
      {"id", "dict-" + ds.ID},
      {"datasource_id", ds.ID},
      {"datasource_name", ds.Name},
      {"dictionary_data",
       bj::object{{"tables", bj::parse(R"([
            {"table_name": "tool_orders", "description": "Pedidos", "row_count": 4,
             "columns": [{"name": "id", "type": "integer", "nullable": false, "description": "Chave"},
                         {"name": "status", "type": "varchar", "size": 20, "nullable": true, "description": "Situação"}],
             "indexes": [{"name": "tool_orders_pkey", "columns": ["id"], "is_unique": true, "is_primary": true, "type": "btree"}]},
            {"table_name": "tool_many", "description": "Números", "row_count": 1600}])")},
                  {"soft_delete", bj::object{{"enabled", true},
                                             {"column_name", soft_delete_column},
                                             {"column_type", "timestamp"},
                                             {"deleted_value", "NOT NULL"}}}}}};
}

// Each test gets a fresh fixture with its own backend, directory and, once StartAgent has run, its
// own agent process. The database is the one thing shared between cases, hence the lock taken in
// SetUp. A test must call StartAgent before CallOverLink or Post, since both need the running
// agent.
class DatabaseTools : public ::testing::TestWithParam<DbCase> {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    svc_ = GetParam().service();
    // Must come before the first use of *svc_, which is empty when the server is not available. A
    // skipped case still goes through TearDown, so that has to cope with an agent that was never
    // started.
    SKIP_WITHOUT_SERVICE(svc_, std::string(GetParam().name) + " test server");
    ds_ = testing::DataSourceOn(*svc_, std::string("ds-") + GetParam().name, std::string("Loja ") + GetParam().name,
                                GetParam().type);
    // Every case recreates the same tables: cases run by ctest in parallel take turns.
    tables_lock_.emplace(fmt::format("database-tools-{}-{}", GetParam().name, svc_->port));
    // Runs only once the lock is held; otherwise another process could drop the tables between
    // this setup and the queries of the case.
    CreateTables(ds_);
  }

  // Starts the agent with the data source and its dictionary (soft delete on `column`).
  void StartAgent(const char* column = "deleted_at") {
    // The dictionary refers to the data source by ID, so both are built from the same ds_.
    bj::object config{{"datasources", bj::array{testing::DataSourceJson(ds_)}},
                      {"dictionaries", bj::array{DictionaryJson(ds_, column)}}};
    // Set before the agent is launched, so its first version request already finds an answer.
    backend_.Reply("GET", "/api/connector/config-version", {200, R"({"version":1})"});
    port_ = testing::FreeLoopbackPort();
    // Constructing the process starts it. The port is chosen beforehand because the agent learns
    // it from its environment and the HTTP helpers need the same number.
    agent_.emplace(testing::ConfiguredAgentOptions(backend_, dir_, config, {{"LOCAL_PORT", std::to_string(port_)}}));
    // Four signs of readiness are awaited: the link is connected, both tools are registered and
    // the HTTP server answers. Without them an early call could fail merely because the agent is
    // still starting.
    ASSERT_TRUE(backend_.WaitForWsConnections(1, 10s)) << agent_->Log();
    // The log shows the data source name with its space, as in "query_Loja postgres", while calls
    // use the form from Safe().
    ASSERT_TRUE(agent_->WaitForLog("✅ Generic query registrado: query_" + ds_.Name)) << agent_->Log();
    ASSERT_TRUE(agent_->WaitForLog("✅ Schema discovery registrado: get_database_schema_" + ds_.Name)) << agent_->Log();
    ASSERT_TRUE(testing::WaitFor([&] { return HttpRequestOnce(port_, "GET", "/health").has_value(); }));
  }

  // The data source name as it appears in function names: each space becomes an underscore, so
  // "Loja postgres" gives "query_Loja_postgres".
  std::string Safe() const {
    std::string s = ds_.Name;
    for (char& c : s) c = c == ' ' ? '_' : c;
    return s;
  }

  // A call over the link: the whole response message.
  bj::object CallOverLink(const std::string& id, const std::string& function, const std::string& arguments) {
    // The arguments are pasted in as raw JSON, so they must be a complete JSON value; id and
    // function go between quotes unescaped and must hold no quotes or backslashes. The doubled
    // braces are fmt's escape for literal ones.
    EXPECT_TRUE(backend_.WsSend(fmt::format(R"({{"id":"{}","function":"{}","arguments":{}}})", id, function, arguments)));
    // The reply is picked by id, so each call within a test needs an id of its own.
    auto reply = backend_.WsAwaitResponse(id, 10s);
    // A missing reply is recorded as a failure along with the agent's log. With the empty object
    // returned, a caller's ["success"] yields null, which equals neither true nor false, so its
    // check fails too.
    if (!reply) {
      ADD_FAILURE() << "no response to " << id << "\n" << agent_->Log();
      return {};
    }
    return bj::parse(*reply).as_object();
  }

  // The default bearer is the token the tool routes accept. An empty one leaves the Authorization
  // header out altogether, which is a different case from sending a wrong token.
  std::optional<testing::RawResponse> Post(const std::string& path, const std::string& body,
                                           const std::string& bearer = "bc_tok") {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return HttpRequestOnce(port_, "POST", path, headers, body);
  }

  void TearDown() override {
    // Empty when the case was skipped or failed before the launch.
    if (agent_) {
      agent_->Signal(SIGTERM);
      // SIGTERM must lead to an orderly exit with status 0, not to death by the signal.
      EXPECT_EQ(agent_->Wait(), 0);
      // Checked after the process has ended, so that output written during shutdown is searched
      // for the database password as well.
      EXPECT_EQ(agent_->Log().find(ds_.Password), std::string::npos);
    }
  }

  std::optional<testing::DbService> svc_;
  // Held until the fixture is destroyed. Members go in reverse order of declaration, so the agent
  // is gone before the lock is released and another case may recreate the tables.
  std::optional<testing::CrossProcessLock> tables_lock_;
  core::DataSource ds_;
  FakeBackend backend_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  // Declared last and therefore destroyed first, while the backend and the directory it was
  // configured with still exist.
  std::optional<AgentProcess> agent_;
};

// The same requests over the link (arguments) and over the HTTP route (body): rows as JSON, the
// soft-deleted order never among them.
TEST_P(DatabaseTools, GenericQueryAnswersOverTheLinkAndItsRoute) {
  StartAgent();
  // One request text serves both paths, as the link call's arguments and as the HTTP body, and
  // both must give the same rows.
  struct Case {
    const char* name;
    const char* request;
    const char* rows;
    bool link_only = false;  // the route's decoder refuses what the registry function reads leniently
  };
  // Order 3 is the probe in several cases. Status "paid" matches orders 1, 3 and 4, but only 1 and
  // 4 may come back; the list [2, 3, 4] gives 2 and 4. The text limit "1" is ignored and returns
  // all three live orders. The quoted OR text is compared as a plain customer value and matches
  // nothing, and "2x" is left out of the selected fields without failing the query.
  const Case cases[] = {
      {"filter_and_fields", R"({"table": "tool_orders", "fields": ["id", "customer"], "filters": {"status": "paid"}, "order_by": "id"})",
       R"([{"customer": "Ana", "id": 1}, {"customer": "Ana Paula", "id": 4}])"},
      {"pattern", R"({"table": "tool_orders", "fields": ["id"], "filters": {"customer": "Ana%"}, "order_by": "id"})",
       R"([{"id": 1}, {"id": 4}])"},
      {"list", R"({"table": "tool_orders", "fields": ["id"], "filters": {"id": [2, 3, 4]}, "order_by": "id"})",
       R"([{"id": 2}, {"id": 4}])"},
      {"limit", R"({"table": "tool_orders", "fields": ["id"], "order_by": "id", "limit": 2})", R"([{"id": 1}, {"id": 2}])"},
      {"limit_as_text_is_no_limit", R"({"table": "tool_orders", "fields": ["id"], "order_by": "id", "limit": "1"})",
       R"([{"id": 1}, {"id": 2}, {"id": 4}])", true},
      {"injection_is_a_value", R"({"table": "tool_orders", "fields": ["id"], "filters": {"customer": "x' OR '1'='1"}})", "[]"},
      {"unknown_field_dropped", R"({"table": "tool_orders", "fields": ["id", "2x"], "filters": {"id": 2}})", R"([{"id": 2}])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives every case its own message id. The link addresses the tool by the data
    // source's name, the route further down by its ID.
    bj::object link = CallOverLink(fmt::format("gq-{}", n++), "query_" + Safe(), c.request);
    ASSERT_EQ(link["success"], bj::value(true)) << bj::serialize(link);
    const bj::object& data = link["data"].as_object();
    // Compared as parsed JSON, where the order of keys within an object does not matter but the
    // order of rows does; this is why the requests with several result rows ask for order_by.
    EXPECT_EQ(data.at("rows"), bj::parse(c.rows)) << bj::serialize(data);
    // The expected count is unsigned and the parsed one may be signed; Boost.JSON compares the two
    // by numeric value.
    EXPECT_EQ(data.at("count"), bj::value(bj::parse(c.rows).as_array().size()));
    if (c.link_only) continue;

    auto http = Post("/generic-query/" + ds_.ID, c.request);
    ASSERT_TRUE(http);
    ASSERT_EQ(http->status, 200) << http->body;
    bj::object body = bj::parse(http->body).as_object();
    EXPECT_EQ(body.at("rows"), bj::parse(c.rows));
    // Record order: columns, rows, count.
    EXPECT_TRUE(http->body.starts_with("{\"columns\":[")) << http->body;
  }

  // Paging: the route takes an offset, the registry function does not.
  auto page = Post("/generic-query/" + ds_.ID, R"({"table": "tool_orders", "fields": ["id"], "order_by": "id", "limit": 1, "offset": 1})");
  ASSERT_TRUE(page);
  // The live ids are 1, 2, 4, so skipping one row and taking one gives 2. The same request over
  // the link ignores the offset and gives 1.
  EXPECT_EQ(bj::parse(page->body).at("rows"), bj::parse(R"([{"id": 2}])")) << page->body;
  bj::object offset = CallOverLink("gq-offset", "query_" + Safe(), R"({"table": "tool_orders", "fields": ["id"], "order_by": "id", "limit": 1, "offset": 1})");
  EXPECT_EQ(offset["data"].at("rows"), bj::parse(R"([{"id": 1}])"));

  // Without a limit one page of 100 rows; no page is larger than 1000 rows.
  bj::object all = CallOverLink("gq-all", "query_" + Safe(), R"({"table": "tool_many"})");
  EXPECT_EQ(all["data"].at("count"), bj::value(100)) << bj::serialize(all).substr(0, 300);
  auto big = Post("/generic-query/" + ds_.ID, R"({"table": "tool_many", "limit": 5000})");
  ASSERT_TRUE(big);
  // The table holds 1600 rows, so a count of 1000 can only come from the cap and not from running
  // out of data.
  EXPECT_EQ(bj::parse(big->body).at("count"), bj::value(1000));

  // Refusals before the database, and a database error.
  bj::object bad = CallOverLink("gq-bad", "query_" + Safe(), R"({"table": "tool_orders; DROP TABLE tool_orders"})");
  // Over the link a refusal is an ordinary response with success false and an error text. The
  // route reports the next failure, a well-formed name of a table that does not exist, as status
  // 500 with the database's error.
  EXPECT_EQ(bad["success"], bj::value(false));
  EXPECT_EQ(bad["error"], bj::value("Invalid table name")) << bj::serialize(bad);
  auto missing = Post("/generic-query/" + ds_.ID, R"({"table": "no_such_table"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_TRUE(missing->body.starts_with("Query error: query execution error: ")) << missing->body;
  auto still = Post("/generic-query/" + ds_.ID, R"({"table": "tool_orders"})");
  ASSERT_TRUE(still);
  // Orders 1, 2 and 4: the table survived the DROP text, and the agent still answers after a
  // failed query.
  EXPECT_EQ(bj::parse(still->body).at("count"), bj::value(3));
}

TEST_P(DatabaseTools, SchemaDiscoveryAnswersFromTheDictionary) {
  StartAgent();
  // Without arguments the tool returns a summary: name, description and row count of each table,
  // without columns or indexes.
  bj::object summary = CallOverLink("sd-1", "get_database_schema_" + Safe(), "{}");
  ASSERT_EQ(summary["success"], bj::value(true)) << bj::serialize(summary);
  EXPECT_EQ(summary["data"], bj::parse(R"({"tables": [{"name": "tool_orders", "description": "Pedidos", "row_count": 4},
                                                      {"name": "tool_many", "description": "Números", "row_count": 1600}]})"));
  // Naming tables switches the answer to full details. The unknown "nope" is left out without an
  // error, so one entry remains.
  bj::object details = CallOverLink("sd-2", "get_database_schema_" + Safe(), R"({"tables": ["tool_orders", "nope"]})");
  EXPECT_EQ(details["data"].at("table_details").at(0).at("indexes").at(0).at("name"), bj::value("tool_orders_pkey"));
  EXPECT_EQ(details["data"].at("table_details").as_array().size(), 1u);

  // An empty body is accepted and means the same as the "{}" sent over the link.
  auto http = Post("/schema-discovery/" + ds_.ID, "");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->status, 200);
  EXPECT_EQ(bj::parse(http->body), summary["data"]);
}

// The tool routes answer only a console session or the backend's own token.
TEST_P(DatabaseTools, ToolRoutesRefuseCallersWithoutSessionOrToken) {
  StartAgent();
  for (const std::string path : {"/generic-query/" + ds_.ID, "/schema-discovery/" + ds_.ID}) {
    SCOPED_TRACE(path);
    // No header, an unrelated token, the real token cut short and the real token with one
    // character added: the last two would pass if only a prefix were compared.
    for (const char* bearer : {"", "wrong", "bc_to", "bc_tok2"}) {
      SCOPED_TRACE(bearer);
      auto r = Post(path, R"({"table": "tool_orders"})", bearer);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      // "Ana" is a customer in tool_orders, so finding it would mean the refusal carried query
      // results.
      EXPECT_EQ(r->body.find("Ana"), std::string::npos);
    }
    // A cookie with the session's name is not enough; its value must belong to a session that
    // exists.
    auto cookie = HttpRequestOnce(port_, "POST", path, {{"Cookie", "connector_session=forged"}}, R"({"table": "tool_orders"})");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->status, 401);
  }
}

// A dictionary whose soft-delete column is not a plain name: the generic query is refused with a
// clear error and the text never reaches the database.
TEST_P(DatabaseTools, SoftDeleteColumnThatIsNotANameIsRefused) {
  // StartAgent waits for both registration messages, so the agent accepts such a dictionary at
  // startup and the refusal comes only when a query is made.
  StartAgent("deleted_at IS NULL OR 1=1; DROP TABLE tool_orders; --");
  bj::object r = CallOverLink("sd-bad", "query_" + Safe(), R"({"table": "tool_orders"})");
  EXPECT_EQ(r["success"], bj::value(false));
  EXPECT_EQ(r["error"], bj::value(R"(soft-delete column "deleted_at IS NULL OR 1=1; DROP TABLE tool_orders; --" of the data dictionary is not a valid column name)"))
      << bj::serialize(r);
  auto http = Post("/generic-query/" + ds_.ID, R"({"table": "tool_orders"})");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->status, 500);
  EXPECT_TRUE(http->body.starts_with("Query error: soft-delete column ")) << http->body;
  // The table is still there.
  auto driver = datasources::GetDriver(ds_);
  ASSERT_TRUE(driver.ok());
  // Asked directly from the test process, past the agent, whose own generic query is refused here.
  // Only success matters: the statement would fail if the table had been dropped.
  auto rows = (*driver)->Query("SELECT COUNT(*) AS n FROM tool_orders", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  datasources::DropAllCachedDrivers();
}

// A signed-in console announces the tools, sees them at the backend and withdraws one.
TEST_P(DatabaseTools, ConsoleManagesTheToolsAtTheBackend) {
  StartAgent();
  backend_.Reply("POST", "/api/connector/login",
                 {200, R"({"token":"jwt-console","group_id":"g1","group_name":"G","user_email":"a@b.c","user_name":"A"})"});
  // The backend's function list follows the announcements and deletions.
  std::mutex mu;
  // Stands in for the backend's stored functions and is shared by the three handlers below; each
  // takes the mutex, since requests may overlap.
  std::vector<bj::object> listed;
  backend_.Handle("POST", "/api/functions", [&](const testing::RecordedRequest& r) {
    bj::object f = bj::parse(r.body).as_object();
    std::lock_guard lock(mu);
    // The id is computed before the entry is added, so the first announcement becomes f-1 and the
    // second f-2.
    listed.push_back(bj::object{{"id", fmt::format("f-{}", listed.size() + 1)},
                                {"name", f.at("name")},
                                {"is_public", f.at("is_public")},
                                {"description", f.at("description")}});
    return FakeReply{201, "{}"};
  });
  backend_.Handle("GET", "/api/functions", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    bj::array a(listed.begin(), listed.end());
    return FakeReply{200, bj::serialize(a)};
  });
  // Only f-2 can be deleted, which ties this handler to the order of the announcements below: the
  // query first, then schema discovery.
  backend_.Handle("DELETE", "/api/functions/f-2", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    std::erase_if(listed, [](const bj::object& f) { return f.at("id") == bj::value("f-2"); });
    return FakeReply{204, ""};
  });

  auto login = HttpRequestOnce(port_, "POST", "/api/login", {{"Content-Type", "application/json"}},
                               R"({"email":"a@b.c","password":"pw"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie = login->Header("Set-Cookie");
  // Keeps only the name=value pair, as a Cookie header must not carry the attributes that follow
  // the first semicolon: "connector_session=abc; Path=/" becomes "connector_session=abc".
  cookie = cookie.substr(0, cookie.find(';'));
  const std::vector<std::pair<std::string, std::string>> session{{"Cookie", cookie}, {"Content-Type", "application/json"}};
  const std::string base = "/api/data-dictionary/" + ds_.ID;
  // The sign-in connects the link again; calls over it go on the new connection.
  ASSERT_TRUE(backend_.WaitForWsConnections(2, 10s)) << agent_->Log();

  // Console routes: the backend's token is no console session.
  auto no_session = HttpRequestOnce(port_, "GET", base + "/functions-status", {{"Authorization", "Bearer bc_tok"}});
  ASSERT_TRUE(no_session);
  // Console routes redirect a caller without a session, whereas the tool routes answer 401.
  EXPECT_EQ(no_session->status, 302);

  // Announced as not public with its own description, so the status below can show which of the
  // two values is reported back.
  auto one = HttpRequestOnce(port_, "POST", base + "/register-function/query", session,
                             R"({"is_public": false, "custom_description": "Pedidos da loja"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200) << one->body;
  auto schema = HttpRequestOnce(port_, "POST", base + "/register-function/schema_discovery", session, "{}");
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->status, 200) << schema->body;

  auto status = HttpRequestOnce(port_, "GET", base + "/functions-status", session);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  bj::object st = bj::parse(status->body).as_object();
  EXPECT_EQ(st.at("query").at("registered"), bj::value(true));
  EXPECT_EQ(st.at("query").at("is_public"), bj::value(false));
  // The dictionary's generated text is shown in place of the stored custom one.
  EXPECT_TRUE(st.at("query").at("description").as_string().starts_with("Query data from '" + ds_.Name + "'"));
  EXPECT_EQ(st.at("schema_discovery").at("registered"), bj::value(true));

  // Withdraw schema discovery (f-2, the second announcement).
  auto withdraw_schema = HttpRequestOnce(port_, "DELETE", base + "/unregister-function/schema_discovery", session);
  ASSERT_TRUE(withdraw_schema);
  EXPECT_EQ(withdraw_schema->status, 200);
  EXPECT_EQ(withdraw_schema->body, "{\"message\":\"Função schema_discovery desregistrada com sucesso\"}\n");
  // A repeated withdrawal finds nothing at the backend and says so in a different message.
  auto again = HttpRequestOnce(port_, "DELETE", base + "/unregister-function/schema_discovery", session);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"message\":\"Função schema_discovery não encontrada (pode já estar desregistrada)\"}\n");
  st = bj::parse(HttpRequestOnce(port_, "GET", base + "/functions-status", session)->body).as_object();
  // The status follows the backend's current list: schema discovery is gone while the query's
  // entry is untouched.
  EXPECT_EQ(st.at("schema_discovery").at("registered"), bj::value(false));
  EXPECT_EQ(st.at("query").at("registered"), bj::value(true));

  // The announced generic query answers over the link at once.
  bj::object r = CallOverLink("after", "query_" + Safe(), R"({"table": "tool_orders", "fields": ["id"], "order_by": "id", "limit": 1})");
  EXPECT_EQ(r["data"].at("rows"), bj::parse(R"([{"id": 1}])")) << bj::serialize(r);
}

// Runs every test once per database server. The name also ends up in the test's name, where
// GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Db, DatabaseTools,
                         ::testing::Values(DbCase{"postgres", "postgres", &testing::PgService},
                                           DbCase{"mysql", "mysql", &testing::MySqlService}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace connector
