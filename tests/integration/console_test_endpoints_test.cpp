// The console's test buttons through the agent's local server: data sources and query functions on
// the real PostgreSQL and MariaDB servers (scripts/test-services.sh), scripts on the script
// engines, API connectors against a loopback HTTP server. Each test answers the page's shapes,
// runs the stored item as a call from the backend would, and changes nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/console/sessions.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/local_console.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeReply;
using testing::HttpRequestOnce;
using testing::LogCapture;
using testing::RawResponse;

// A global environment is set up once, before the first test runs, so the short timings and the
// script engines are in place when the first console server starts.
class TestEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    scripting::InitScriptEngines();
  }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest owns the object from then on, so it must not be deleted here.
const auto* const kTestEnv = ::testing::AddGlobalTestEnvironment(new TestEnv);

// An empty default_value means the parameter has none. What stands in for it depends on the item
// tested: a sample value for a query function, null for a script.
core::QueryParameter Param(std::string name, std::string type, std::string default_value = "") {
  core::QueryParameter p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.DefaultValue = std::move(default_value);
  return p;
}

// Each test gets its own console server and fake backend, while the configuration, the function
// registry and the identity belong to the process and are reset before each test.
class ConsoleTests : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    // Set again for every test, since a new fixture brings a new fake backend with its own
    // address.
    core::setBackendURL(backend_.BaseUrl());
    core::ConnectorConfig id;
    id.AuthToken = "jwt-console";
    id.ConnectorID = "connector-g1";
    id.GroupID = "g1";
    core::resetIdentityForTests(id);
    // The session is issued directly in this process, so the tests need no sign-in over HTTP. Post
    // sends this cookie with its requests.
    cookie_ = "connector_session=" + console::consoleSessions().Issue();

    // Started last, when the configuration, identity and backend address it works with are in
    // place.
    auto server = testing::StartLocalConsole();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  void TearDown() override {
    // The server goes first, so that no request is still using a database driver when the cached
    // ones are dropped.
    server_.reset();
    datasources::DropAllCachedDrivers();
  }

  RawResponse Post(const std::string& path, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cookie", cookie_);
    auto r = HttpRequestOnce(server_->Port(), "POST", path, headers, body);
    EXPECT_TRUE(r.has_value()) << path;
    // A request without a reply is already counted as a failure above. The empty response lets the
    // test go on to its own checks instead of reading an optional that holds nothing.
    return r.value_or(RawResponse{});
  }

  // A 200 reply's JSON, checked for its type.
  static bj::value Json(const RawResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = bj::parse(r.body);
    return v;
  }

  // Nothing of the configuration, the function registry or the backend moved.
  void ExpectNothingChanged(const core::ConfigLists& before) {
    const core::ConfigLists now = core::snapshotConfig();
    EXPECT_EQ(now.DataSources, before.DataSources);
    EXPECT_EQ(now.QueryFunctions, before.QueryFunctions);
    EXPECT_EQ(now.Scripts, before.Scripts);
    EXPECT_EQ(now.APIConnectors, before.APIConnectors);
    EXPECT_EQ(core::contarFuncoes(), 0u);
    EXPECT_TRUE(backend_.Requests().empty());
  }

  FakeBackend backend_;
  std::string cookie_;
  std::unique_ptr<console::WebServer> server_;
};

TEST_F(ConsoleTests, DataSourceTestOpensTheConnection) {
  auto pg = testing::PgService();
  SKIP_WITHOUT_SERVICE(pg, "PostgreSQL test server");
  auto my = testing::MySqlService();
  SKIP_WITHOUT_SERVICE(my, "MariaDB test server");

  core::DataSource down = testing::DataSourceOn(*pg, "down", "Desligado", "postgres");
  // Nothing listens on this port, so the connection is refused at once instead of waiting for a
  // time-out.
  down.Port = testing::UnusedLoopbackPort();
  core::DataSource refused = testing::DataSourceOn(*my, "refused", "Senha errada", "mysql");
  // A wrong password with a wording of its own, so that the search through the log at the end
  // cannot hit it by chance.
  refused.Password = "senha-que-nao-vai-ao-log";
  // The order matters to the log check below, which expects "down" at index 2. The last one points
  // at a running PostgreSQL server but has a type without a driver, so it must fail on the type.
  const std::vector<core::DataSource> sources = {testing::DataSourceOn(*pg, "pg", "Postgres", "postgres"),
                                                 testing::DataSourceOn(*my, "my", "MariaDB", "mysql"), down, refused,
                                                 testing::DataSourceOn(*pg, "odd", "Sem driver", "oracle")};
  for (const auto& ds : sources) ASSERT_TRUE(core::addDataSource(ds).ok());
  const core::ConfigLists before = core::snapshotConfig();

  struct Case {
    const char* id;
    bool success;
    const char* error_part;  // in the error text when it fails
  };
  const Case cases[] = {
      {"pg", true, ""},
      {"my", true, ""},
      {"down", false, "Connection refused"},
      {"refused", false, "Access denied"},
      {"odd", false, "tipo de datasource não suportado: oracle"},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The body is not JSON, and the request still works: this test takes nothing from it.
    bj::value v = Json(Post(fmt::format("/api/config/datasources/{}/test", c.id), "ignored: not read"));
    EXPECT_EQ(v.at("success"), c.success);
    if (c.success) {
      EXPECT_EQ(v, bj::parse(R"({"message":"Conexão bem-sucedida!","success":true})"));
    } else {
      // A failure is still a 200 reply, with just "success" and "error" in it. The 404 further
      // down is for an ID that is not stored.
      ASSERT_EQ(v.as_object().size(), 2u) << v;
      EXPECT_NE(std::string(v.at("error").as_string()).find(c.error_part), std::string::npos) << v;
    }
  }
  RawResponse unknown = Post("/api/config/datasources/nope/test");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "DataSource não encontrado\n");

  EXPECT_TRUE(logs.Contains("🔍 [DEBUG] Total DataSources in memory: 5"));
  // Indexes in this listing start at 0, so the third of the five sources is number 2.
  EXPECT_TRUE(logs.Contains(fmt::format("🔍 [DEBUG] DataSource[2]: ID=down, Name=Desligado, Host={}, Port={}, Type=postgres",
                                        down.Host, down.Port)));
  EXPECT_TRUE(logs.Contains("❌ [DEBUG] DataSource not found for ID: nope"));
  EXPECT_TRUE(logs.Contains("✅ [DEBUG] DataSource encontrado: ID=refused, Name=Senha errada"));
  // Looks for the refused password and the valid PostgreSQL one, as both a failed and a successful
  // connection write to the log.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("senha-que-nao-vai-ao-log"), std::string::npos) << line;
    EXPECT_EQ(line.find(pg->password), std::string::npos) << line;
  }
  ExpectNothingChanged(before);
}

TEST_F(ConsoleTests, QueryFunctionTestRunsWithSampleArguments) {
  auto pg = testing::PgService();
  SKIP_WITHOUT_SERVICE(pg, "PostgreSQL test server");
  auto my = testing::MySqlService();
  SKIP_WITHOUT_SERVICE(my, "MariaDB test server");
  const core::DataSource pgds = testing::DataSourceOn(*pg, "pg", "Postgres", "postgres");
  const core::DataSource myds = testing::DataSourceOn(*my, "my", "MariaDB", "mysql");
  // The same table is made on both servers, dropping first what an earlier run may have left. Of
  // its three rows, 1 and 3 belong to one customer and 2 to another, which is what the expected
  // rows below rest on.
  for (const auto* ds : {&pgds, &myds}) {
    testing::ExecAll(*ds, {"DROP TABLE IF EXISTS console_test_orders",
                           "CREATE TABLE console_test_orders (id INT, customer VARCHAR(40))",
                           "INSERT INTO console_test_orders VALUES (1, 'Ana'), (2, 'Bruno'), (3, 'Ana')"});
    // A fatal failure inside ExecAll ends that function but not this one, so it has to be asked
    // for here.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(core::addDataSource(*ds).ok());
  }
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The sample for a date parameter is today in local time, so the expected value is formatted
  // from local time too.
  localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);

  // Three kinds of row: `data` set means these rows are expected, `error` set means the run fails,
  // and both null marks the samples case, whose expected row is built at run time because it holds
  // today's date.
  struct Case {
    const char* id;
    const char* datasource;
    const char* query;
    std::vector<core::QueryParameter> params;
    const char* data;   // the rows when it runs
    const char* error;  // the start of the error text when it fails
  };
  // A parameter's default is used where there is one. Otherwise the type decides: a string becomes
  // "teste", a number 10 (so n is 10 + 1 = 11) and a date today. The types integer and boolean get
  // no sample, so the fourth query fails with qtd named as the parameter not supplied.
  const std::vector<Case> cases = {
      {"no-params", "pg", "SELECT count(*) AS n FROM console_test_orders", {}, R"([{"n":3}])", nullptr},
      {"default", "pg", "SELECT id FROM console_test_orders WHERE customer = :cliente ORDER BY id",
       {Param("cliente", "string", "Ana")}, R"([{"id":1},{"id":3}])", nullptr},
      {"samples", "pg", "SELECT CAST(:nome AS text) AS nome, CAST(:n AS integer) + 1 AS n, CAST(:dia AS text) AS dia",
       {Param("nome", "string"), Param("n", "number"), Param("dia", "date")},
       nullptr, nullptr},
      {"no-sample", "pg", "SELECT :qtd AS qtd", {Param("qtd", "integer"), Param("ativo", "boolean")}, nullptr,
       "erro ao preparar query: parâmetro obrigatório não fornecido: qtd"},
      {"mariadb", "my", "SELECT id FROM console_test_orders WHERE customer = :cliente ORDER BY id",
       {Param("cliente", "string", "Bruno")}, R"([{"id":2}])", nullptr},
      {"sql-error", "my", "SELECT nada FROM console_test_orders", {}, nullptr, "erro ao executar query: "},
  };
  // The functions are stored in a loop of their own, so the snapshot taken afterwards holds the
  // full list and later changes can come from the tests alone.
  for (const Case& c : cases) {
    core::QueryFunction fn;
    fn.ID = c.id;
    fn.Name = std::string("fn_") + c.id;
    fn.DataSourceID = c.datasource;
    fn.Query = c.query;
    fn.Parameters = c.params;
    fn.Active = true;
    ASSERT_TRUE(core::addQueryFunction(fn).ok());
  }
  const core::ConfigLists before = core::snapshotConfig();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    bj::value v = Json(Post(fmt::format("/api/config/functions/{}/test", c.id)));
    if (c.error != nullptr) {
      EXPECT_EQ(v.at("success"), false);
      EXPECT_TRUE(std::string(v.at("error").as_string()).starts_with(c.error)) << v;
      continue;
    }
    ASSERT_EQ(v.at("success"), true) << v;
    const bj::value& result = v.at("data");
    // The time differs on each run, so just its type is checked.
    EXPECT_TRUE(result.at("timestamp").is_string());
    // JSON objects compare equal whatever the order of their keys, so the column order of the row
    // does not matter here.
    const bj::value expected =
        c.data != nullptr ? bj::parse(c.data)
                          : bj::value(bj::array{bj::object{{"dia", today}, {"n", 11}, {"nome", "teste"}}});
    EXPECT_EQ(result.at("data"), expected);
    // The total is the number of rows returned: 3 orders counted by the first query are still one
    // row.
    EXPECT_EQ(result.at("total"), expected.as_array().size());
  }
  RawResponse unknown = Post("/api/config/functions/nope/test");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Function não encontrada\n");
  ExpectNothingChanged(before);
}

TEST_F(ConsoleTests, ScriptTestTakesTheBodyOrTheDefaults) {
  // Gives each script the same three parameters: two with a default and c without one. The lambda
  // must return nothing because it uses ASSERT.
  auto add = [](const char* id, const char* language, const char* code, std::int64_t timeout) {
    core::GoScript s;
    s.ID = id;
    s.Name = std::string("script_") + id;
    s.Language = language;
    s.Code = code;
    s.Timeout = timeout;
    s.Parameters = {Param("a", "number", "1"), Param("b", "string", "dois"), Param("c", "string")};
    s.Active = true;
    ASSERT_TRUE(core::addGoScript(s).ok());
  };
  // Time limits in seconds of the test timings: 100 leaves a slow first run room, 1 stops the loop.
  add("echo", "javascript", "({a: GetParam('a'), b: GetParam('b'), c: GetParam('c')})", 100);
  add("throws", "javascript", "throw new Error('falhou de propósito')", 100);
  add("loops", "javascript", "while (true) {}", 1);
  add("cobol", "cobol", "DISPLAY 'OI'.", 100);
  add("nothing", "javascript", "undefined", 100);
  const core::ConfigLists before = core::snapshotConfig();

  // The default of a is the text "1" although its type is number: defaults reach the script as
  // written, not converted.
  const bj::value defaults = bj::parse(R"({"a":"1","b":"dois","c":null})");
  struct Case {
    const char* name;
    const char* id;
    const char* body;
    bj::value data;          // with "success": true
    const char* error;       // start of the error text otherwise
  };
  // Defaults come in as a block. An empty body, {}, null, a list or malformed JSON uses them for
  // the three parameters and is not an error. An object with at least one key replaces them: {"c":
  // "x"} leaves a and b null and does not fill in "1" and "dois". Values sent in the body keep
  // their JSON type, so 7 arrives as a number.
  const std::vector<Case> cases = {
      {"no_body", "echo", "", defaults, nullptr},
      {"empty_object", "echo", "{}", defaults, nullptr},
      {"null", "echo", "null", defaults, nullptr},
      {"list", "echo", "[1, 2]", defaults, nullptr},
      {"malformed", "echo", "{oops", defaults, nullptr},
      {"keys_only", "echo", R"({"c": "x"})", bj::parse(R"({"a":null,"b":null,"c":"x"})"), nullptr},
      {"numbers", "echo", R"({"a": 7, "b": 2.5})", bj::parse(R"({"a":7,"b":2.5,"c":null})"), nullptr},
      {"no_result", "nothing", "", nullptr, "script JavaScript não retornou um resultado"},
      {"script_error", "throws", "", nullptr, "falhou de propósito"},
      {"time_out", "loops", "", nullptr, "timeout: script"},
      {"unknown_language", "cobol", "", nullptr, "erro ao obter engine para linguagem 'cobol': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::value v = Json(Post(fmt::format("/api/config/scripts/{}/test", c.id), c.body));
    if (c.error != nullptr) {
      EXPECT_EQ(v.at("success"), false) << v;
      // Searched for anywhere in the error, so the check does not depend on what the engine puts
      // around a script's own message.
      EXPECT_NE(std::string(v.at("error").as_string()).find(c.error), std::string::npos) << v;
      continue;
    }
    ASSERT_EQ(v.at("success"), true) << v;
    EXPECT_EQ(v.at("data"), c.data) << v;
  }
  RawResponse unknown = Post("/api/config/scripts/nope/test");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Script não encontrado\n");
  ExpectNothingChanged(before);
}

TEST_F(ConsoleTests, APIConnectorTestCallsTheOutsideAPI) {
  // A second fake server, apart from backend_: calls to the outside API are counted here, while
  // ExpectNothingChanged demands that backend_ received none.
  FakeBackend api;  // the outside API, on loopback
  api.Reply("GET", "/itens/7", {200, R"({"id":7,"nome":"caneta"})"});
  api.Reply("GET", "/itens/500", {500, R"({"erro":"quebrou"})"});
  // The reply is held back for 2 seconds, longer than the call waits under the test timings when
  // the connector sets no time-out.
  api.Reply("GET", "/itens/lento", {200, "{}", {}, 2s});

  core::APIConnector c;
  c.ID = "itens";
  c.Name = "Itens";
  c.BaseURL = api.BaseUrl();
  c.Method = "GET";
  c.Path = "/itens/{id}";
  // The default 7 makes an empty object a complete call, to /itens/7. The test cases reach the
  // other two replies by sending another id.
  c.PathParams = {{"id", "string", "", true, "7"}};
  c.QueryParams = {{"q", "string", "", false, ""}};
  // The placeholders here and in the token are filled from the __vars object of the request body;
  // the stored connector keeps them as they are.
  c.Headers = {{"X-Regiao", "${REGIAO}"}};
  c.AuthType = "bearer";
  c.AuthConfig = {{"token", "${API_TOKEN}"}};
  c.Active = true;
  ASSERT_TRUE(core::addAPIConnector(c).ok());
  const core::ConfigLists before = core::snapshotConfig();

  struct Case {
    const char* name;
    const char* body;
    int status;            // of the test's reply
    const char* text;      // a 400's text
    bool success;          // of a 200
    int api_status;        // the outside API's status in the response object (0: the call failed)
  };
  // Stricter than the script test: a body that is empty, cut off, not JSON or a list gets a 400
  // with plain text. An object or null is accepted, and a __vars that is not an object is ignored.
  // In server_error the outer success is true although the API answers 500, because the call
  // itself was made; too_slow has no answer and so is false.
  const Case cases[] = {
      {"empty_body", "", 400, "EOF\n", false, 0},
      {"truncated", "{\"id\":", 400, "unexpected EOF\n", false, 0},
      {"not_json", "id=7", 400, "invalid character 'i' looking for beginning of value\n", false, 0},
      {"list", "[7]", 400, "json: cannot unmarshal array into Go value of type map[string]interface {}\n", false, 0},
      {"empty_object", "{}", 200, nullptr, true, 200},
      {"null", "null", 200, nullptr, true, 200},
      {"vars_not_object", R"({"__vars": "sul"})", 200, nullptr, true, 200},
      {"server_error", R"({"id": "500"})", 200, nullptr, true, 500},
      {"too_slow", R"({"id": "lento"})", 200, nullptr, false, 0},
  };
  LogCapture logs;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawResponse r = Post("/api/config/api-connectors/itens/test", k.body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, k.status) << r.body;
    if (k.status != 200) {
      EXPECT_EQ(r.body, k.text);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    bj::value v = Json(r);
    EXPECT_EQ(v.at("success"), k.success) << v;
    if (!k.success) {
      EXPECT_TRUE(std::string(v.at("error").as_string()).starts_with("erro na requisição HTTP: ")) << v;
      continue;
    }
    const bj::value& data = v.at("data");
    EXPECT_EQ(data.at("status_code"), k.api_status) << data;
    // The inner success speaks of the API's answer, the outer one of the call: status 500 gives
    // false here and true above.
    EXPECT_EQ(data.at("success"), k.api_status == 200) << data;
    if (k.api_status == 500) {
      EXPECT_EQ(data.at("error"), "HTTP 500: 500 Internal Server Error");
      EXPECT_EQ(data.at("body"), bj::parse(R"({"erro":"quebrou"})"));
    } else {
      EXPECT_EQ(data.at("body"), bj::parse(R"({"id":7,"nome":"caneta"})"));
    }
  }
  // The five cases with status 200, including the one that timed out, reached the API; the four
  // refused bodies did not.
  EXPECT_EQ(api.Requests().size(), 5u);

  // Group variables in the arguments are applied as for a backend call; their values stay out of
  // the log.
  api.ClearRequests();
  bj::value v = Json(Post("/api/config/api-connectors/itens/test",
                          R"({"q": "azul", "__vars": {"REGIAO": "sul", "API_TOKEN": "tok-secreto-9"}})"));
  EXPECT_EQ(v.at("success"), true) << v;
  ASSERT_EQ(api.Requests().size(), 1u);
  const auto sent = api.Requests()[0];
  // The id comes from the stored default and q from the body. The variables do not appear in the
  // query string.
  EXPECT_EQ(sent.target, "/itens/7?q=azul");
  EXPECT_EQ(sent.Header("X-Regiao"), "sul");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tok-secreto-9");
  EXPECT_TRUE(logs.Contains("🧪 Testing connector 'Itens' with params: map["));
  // The capture started before the first case, so the whole run is searched, including the line
  // that lists the parameters of this call.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("tok-secreto-9"), std::string::npos) << line;

  RawResponse unknown = Post("/api/config/api-connectors/nope/test", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Connector não encontrado\n");
  ExpectNothingChanged(before);
}

TEST_F(ConsoleTests, TestsNeedASignedInBrowserOfThisConsole) {
  core::GoScript s;
  s.ID = "echo";
  s.Name = "echo";
  s.Language = "javascript";
  s.Code = "({ok: true})";
  ASSERT_TRUE(core::addGoScript(s).ok());
  const std::string path = "/api/config/scripts/echo/test";

  // Sent without Post, which would add the session cookie. Without it the route redirects like a
  // page instead of running the script.
  auto anonymous = HttpRequestOnce(server_->Port(), "POST", path, {}, "{}");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 302);
  // A page of another site cannot drive the test with the browser's cookie.
  RawResponse foreign = Post(path, "{}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  // The console's own address, given without its port, is accepted. This also shows that the
  // refusal above is about whose origin it is and not about the header being there.
  const std::string own = "http://127.0.0.1";
  RawResponse same = Post(path, "{}", {{"Origin", own}});
  EXPECT_EQ(same.status, 200) << same.body;
}

}  // namespace
}  // namespace connector
