// The data dictionary end to end: the agent's local server and router, a real PostgreSQL schema of
// 23 tables (scripts/test-services.sh), and the fake backend's AI endpoint. An analysis streams its
// progress to a browser-like client and ends completed; failing or malformed AI replies fall back
// to plain descriptions; a schema that cannot be read ends in one error event; the console API's
// changes, publication and import answer over HTTP.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/console/http_server.hpp"
#include "connector/console/sessions.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/dictionary/analysis.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_ai.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/local_console.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::AIReply;
using testing::FakeAI;
using testing::FakeBackend;
using testing::FakeReply;
using testing::HttpRequestOnce;
using testing::RawResponse;
using testing::SseClient;
using testing::WaitFor;

// Analyses send tables to the AI in batches of ten, so 23 tables mean three calls, of 10, 10 and 3
// tables. The progress lists, the table name t23 and the log text checked below are written out
// for this number, so they must change with it.
constexpr int kTables = 23;

class TimingsEnv : public ::testing::Environment {
 public:
  // Runs once, before the first test's fixture, so the servers and analyses that the tests start
  // already see the shortened timings.
  void SetUp() override { SetTimings(Timings::ForTests()); }
};
// The initializer registers the environment during static initialization, before the test runner
// starts. GoogleTest owns and deletes the object; the pointer only gives the call a place at
// namespace scope.
const auto* const kTestTimings = ::testing::AddGlobalTestEnvironment(new TimingsEnv);

// Gives each test its own PostgreSQL schema, a fake backend with an AI endpoint and a local
// console server. Tests start an analysis with Start, then follow it through Stream or by polling
// Dict; Call reaches the other routes.
class Dictionary : public ::testing::Test {
 protected:
  // The backend URL, the identity and the data source are all set before the server starts, so no
  // request can meet a half-configured agent. If PostgreSQL is absent the test is skipped, but
  // TearDown still runs, with server_ null.
  void SetUp() override {
    log::SetStderrEnabled(false);
    svc_ = testing::PgService();
    SKIP_WITHOUT_SERVICE(svc_, "PostgreSQL test server");
    core::resetConfigForTests();
    core::setBackendURL(backend_.BaseUrl());
    core::ConnectorConfig id;
    // The console API test presents this same token as a Bearer header to pass for the backend.
    id.AuthToken = "jwt-session";
    id.GroupID = "g1";
    core::resetIdentityForTests(id);
    cookie_ = "connector_session=" + console::consoleSessions().Issue();
    // A finished analysis publishes by itself, so every test needs this reply. Its id, b-1, is
    // what the dictionary later shows as backend_id.
    backend_.Reply("POST", "/api/connector/dictionaries/publish", {200, R"({"id":"b-1","version":1})"});

    schema_ = "dict_" + TestName();
    ds_ = Source(svc_->port);
    // Only ds_ names the schema. The admin source in CreateFixture leaves it out, because it
    // connects before the schema exists.
    ds_.Extra["schema"] = schema_;
    CreateFixture();
    // A failed ASSERT in CreateFixture returns only from that function, so SetUp has to stop by
    // itself here.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(core::addDataSource(ds_).ok());

    auto server = testing::StartLocalConsole();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  void TearDown() override {
    // The order matters. An analysis blocked on a held AI call would never finish, so the calls
    // are let go first, even when a test failed before its own Release. Only once no analysis is
    // running may the server and the cached drivers go.
    ai_.Release();
    EXPECT_TRUE(dictionary::waitForAnalysesForTests(10s));
    server_.reset();
    datasources::DropAllCachedDrivers();
  }

  // Turns the running test's name into part of an unquoted SQL identifier. PostgreSQL folds such
  // names to lower case, so the text stored in ds_.Extra must be lower case to match the catalog.
  // Any other character becomes an underscore: the "/failing" that ends a parameterized name
  // becomes "_failing".
  static std::string TestName() {
    std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The cast to unsigned char is needed because std::isalnum and std::tolower are undefined for
    // negative char values.
    for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    return n;
  }

  core::DataSource Source(std::int64_t port) const {
    core::DataSource ds;
    ds.ID = "pg";
    ds.Name = "Postgres de teste";
    ds.Type = "postgres";
    ds.Host = svc_->host;
    ds.Port = port;
    ds.Database = svc_->dbname;
    ds.Username = svc_->user;
    ds.Password = svc_->password;
    ds.Active = true;
    return ds;
  }

  // Builds the schema through a source with its own ID that is not added to the configuration, so
  // the agent knows only "pg". Nothing drops the schema after a test; the DROP at the start clears
  // what an earlier run left.
  void CreateFixture() {
    core::DataSource admin = Source(svc_->port);
    admin.ID = "pg-admin";
    auto d = datasources::GetDriver(admin);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    std::vector<std::string> sql = {fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_),
                                    fmt::format("CREATE SCHEMA {}", schema_)};
    for (int i = 1; i <= kTables; ++i) {
      // Two digits keep name order equal to number order; with plain numbers t10 would sort before
      // t2. The tests rely on t01 being the first table.
      sql.push_back(fmt::format("CREATE TABLE {}.t{:02} (id integer PRIMARY KEY, email text, doc bigint, note text)", schema_, i));
      // The address and the number are there to be masked: stored samples must read [email] and
      // [cpf]. 12345678909 is above 2147483647, the largest integer, hence the bigint column.
      sql.push_back(fmt::format("INSERT INTO {}.t{:02} VALUES (1, 'ana@exemplo.com.br', 12345678909, 'ok')", schema_, i));
    }
    for (const auto& s : sql) {
      auto r = (*d)->Exec(s, {});
      ASSERT_TRUE(r.ok()) << s << ": " << r.error().Text();
    }
  }

  // Sends one request and returns an empty optional if no response came, so callers check it
  // before reading. The session cookie goes along unless signed_in is false.
  std::optional<RawResponse> Call(const std::string& method, const std::string& path, const std::string& body = "",
                                  bool signed_in = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (signed_in) headers.emplace_back("Cookie", cookie_);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return HttpRequestOnce(server_->Port(), method, path, headers, body);
  }

  // Starts an analysis over HTTP; returns the dictionary's ID.
  std::string Start(const std::string& body = R"({"max_tables": 50, "sample_rows": 3})") {
    // EXPECT is used here because ASSERT does not compile in a function that returns a value. The
    // default limit of 50 tables is above 23, so no table is left out.
    auto r = Call("POST", "/api/data-dictionary/analyze/pg", body);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    bj::value v = bj::parse(r->body);
    // The reply comes while the analysis still runs in the background; the tests must wait before
    // they read its result.
    EXPECT_EQ(v.at("status"), "analyzing");
    return std::string(v.at("id").as_string());
  }

  std::optional<SseClient> Stream(const std::string& id) {
    return SseClient::Open(server_->Port(), "/api/data-dictionary/" + id + "/progress", {{"Cookie", cookie_}});
  }

  // Returns JSON null when there is no response or the status is not 200. Callers that may meet
  // this check is_object first, since at() throws on null.
  bj::value Dict(const std::string& id) {
    auto r = Call("GET", "/api/data-dictionary/" + id);
    if (!r || r->status != 200) return nullptr;
    return bj::parse(r->body);
  }

  // Polls over HTTP for up to ten seconds. It waits for exactly the status given, so an analysis
  // that ends in "error" while "completed" is awaited uses up the whole time and gives false.
  bool WaitStatus(const std::string& id, const std::string& status) {
    return WaitFor([&] {
      bj::value d = Dict(id);
      return d.is_object() && d.at("status") == status.c_str();
    }, 10s);
  }

  std::optional<testing::DbService> svc_;
  FakeBackend backend_;
  // Holds on to backend_, so it must be declared after it: members are built in this order and
  // destroyed in reverse.
  FakeAI ai_{backend_};
  std::string cookie_;
  std::string schema_;
  core::DataSource ds_;
  std::unique_ptr<console::WebServer> server_;
};

TEST_F(Dictionary, TwentyThreeTablesStreamTheirProgressAndEndCompleted) {
  // Holding the AI before the start keeps the analysis in its first batch until the stream is
  // open. Without it, early events could pass before the client connects and the exact lists below
  // would not be stable.
  ai_.Hold();
  const std::string id = Start();
  ASSERT_TRUE(ai_.WaitForCalls(1));
  auto s = Stream(id);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Status(), 200);
  EXPECT_EQ(s->Header("Content-Type"), "text/event-stream");
  std::vector<std::int64_t> processed, percent;
  std::vector<std::string> statuses;
  auto first = s->NextData();
  ASSERT_TRUE(first);
  bj::value f = bj::parse(*first);
  EXPECT_EQ(f.at("current_table"), "Analisando: t01");
  EXPECT_EQ(f.at("total_tables"), kTables);
  processed.push_back(f.at("processed_tables").as_int64());
  percent.push_back(f.at("progress_percent").as_int64());
  statuses.push_back(std::string(f.at("status").as_string()));
  ai_.Release();
  // The loop stops when the stream closes or when ten seconds pass without an event; the Ended
  // check after it tells the two apart.
  while (auto data = s->NextData(10s)) {
    bj::value v = bj::parse(*data);
    EXPECT_EQ(v.at("dictionary_id"), bj::value(id));
    processed.push_back(v.at("processed_tables").as_int64());
    percent.push_back(v.at("progress_percent").as_int64());
    statuses.push_back(std::string(v.at("status").as_string()));
  }
  EXPECT_TRUE(s->Ended());
  // Zero comes from the held first batch. After that each new count appears twice, and the last 23
  // belongs to the completed event.
  EXPECT_EQ(processed, (std::vector<std::int64_t>{0, 10, 10, 20, 20, 23, 23}));
  // Percentages are cut, not rounded: 10 of 23 is 43.4 and gives 43, while 20 of 23 is 86.9 and
  // gives 86.
  EXPECT_EQ(percent, (std::vector<std::int64_t>{0, 43, 43, 86, 86, 100, 100}));
  EXPECT_EQ(statuses.back(), "completed");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "completed"), 1);

  bj::value d = Dict(id);
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d.at("status"), "completed");
  ASSERT_EQ(d.at("tables").as_array().size(), static_cast<std::size_t>(kTables));
  for (const auto& t : d.at("tables").as_array()) {
    EXPECT_EQ(t.at("description"), bj::value("IA: " + std::string(t.at("table_name").as_string())));
    EXPECT_EQ(t.at("ai_generated"), true);
    for (const auto& c : t.at("columns").as_array()) {
      if (c.at("name") == "email") EXPECT_EQ(c.at("sample_values"), bj::parse(R"(["[email]"])"));
      if (c.at("name") == "doc") EXPECT_EQ(c.at("sample_values"), bj::parse(R"(["[cpf]"])"));
    }
  }
  // The AI saw the redacted address and the number as the database gave it.
  const std::string body = ai_.Bodies().at(0);
  EXPECT_NE(body.find(R"("email":"[email]")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("doc":12345678909)"), std::string::npos) << body;
  // The test never asks for a publication; this one is made by the analysis when it completes.
  EXPECT_EQ(backend_.Requests("POST", "/api/connector/dictionaries/publish").size(), 1u);

  // The table list now marks every table as described by the AI.
  auto tables = Call("GET", "/api/data-dictionary/tables/pg");
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->status, 200) << tables->body;
  bj::value list = bj::parse(tables->body);
  ASSERT_EQ(list.as_array().size(), static_cast<std::size_t>(kTables));
  for (const auto& t : list.as_array()) EXPECT_EQ(t.at("ai_analyzed"), true);
}

class AIFallback : public Dictionary, public ::testing::WithParamInterface<AIReply> {};

TEST_P(AIFallback, FailingOrMalformedRepliesGivePlainDescriptions) {
  // Set before the start, so that even the first batch gets the bad reply.
  ai_.Always(GetParam());
  const std::string id = Start();
  ASSERT_TRUE(WaitStatus(id, "completed"));
  // One call for each batch of 10, 10 and 3: a bad reply is not retried, and it does not keep
  // later batches from asking.
  EXPECT_EQ(ai_.Calls(), 3);
  bj::value d = Dict(id);
  ASSERT_EQ(d.at("tables").as_array().size(), static_cast<std::size_t>(kTables));
  for (const auto& t : d.at("tables").as_array()) {
    EXPECT_EQ(t.at("description"), bj::value("Tabela " + std::string(t.at("table_name").as_string())));
    EXPECT_EQ(t.at("ai_generated"), false);
    for (const auto& c : t.at("columns").as_array()) {
      EXPECT_EQ(c.at("description"), bj::value("Campo " + std::string(c.at("name").as_string())));
      // Masking does not depend on the AI; the samples are the same as after a good reply.
      if (c.at("name") == "email") EXPECT_EQ(c.at("sample_values"), bj::parse(R"(["[email]"])"));
      if (c.at("name") == "doc") EXPECT_EQ(c.at("sample_values"), bj::parse(R"(["[cpf]"])"));
    }
  }
}

// The names become part of the test name and so of the schema name, which gives each reply kind
// its own schema.
INSTANTIATE_TEST_SUITE_P(Replies, AIFallback, ::testing::Values(AIReply::kFailing, AIReply::kMalformed),
                         [](const auto& i) { return i.param == AIReply::kFailing ? "failing" : "malformed"; });

TEST_F(Dictionary, ASchemaThatCannotBeReadEndsInOneErrorEvent) {
  testing::SilentPort silent;  // accepts, never answers: the read fails after the connect time limit
  // The copy keeps the ID "pg", so the update replaces the configured source. The fixture's tables
  // were already made through the real port.
  core::DataSource ds = ds_;
  ds.Port = silent.port();
  ASSERT_TRUE(core::updateDataSource(ds).ok());
  const std::string id = Start();
  auto s = Stream(id);
  ASSERT_TRUE(s);
  std::vector<std::string> statuses;
  while (auto data = s->NextData(10s)) statuses.push_back(std::string(bj::parse(*data).at("status").as_string()));
  EXPECT_TRUE(s->Ended());
  ASSERT_FALSE(statuses.empty());
  // Error must be the last status and appear once. How many progress events come before it is left
  // open.
  EXPECT_EQ(statuses.back(), "error");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "error"), 1);
  bj::value d = Dict(id);
  EXPECT_EQ(d.at("status"), "error");
  EXPECT_TRUE(std::string(d.at("error_message").as_string()).starts_with("erro ao ler schema: "))
      << d.at("error_message");
  // The failure comes while the schema is read, before any batch could be sent.
  EXPECT_EQ(ai_.Calls(), 0);
}

TEST_F(Dictionary, TheConsoleAPIAnswersOverHTTP) {
  const std::string id = Start();
  ASSERT_TRUE(WaitStatus(id, "completed"));

  // Without a session the console's routes send the browser to sign in, and the exchange routes
  // refuse; nothing changes.
  EXPECT_EQ(Call("DELETE", "/api/data-dictionary/" + id, "", false)->status, 302);
  EXPECT_EQ(Call("POST", "/api/data-dictionary/sync", "", false)->status, 401);
  // The backend may call them with the agent's token.
  auto by_backend = HttpRequestOnce(server_->Port(), "GET", "/api/data-dictionary/backend/list",
                                    {{"Authorization", "Bearer jwt-session"}});
  ASSERT_TRUE(by_backend);
  EXPECT_EQ(by_backend->status, 500);  // past the guard: the fake backend has no list
  EXPECT_EQ(by_backend->body, "erro do backend: not found (status: 404)\n");
  EXPECT_EQ(Dict(id).at("tables").as_array().size(), static_cast<std::size_t>(kTables));

  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string body_start;
  };
  // The cases run in order against one dictionary and build on each other: the checks after the
  // loop expect one table and one column gone and the publication done. Each body is compared only
  // by its beginning.
  const std::vector<Case> cases = {
      {"put_not_json", "PUT", "/api/data-dictionary/" + id, "{oops", 400, "Dados inválidos: invalid character"},
      {"put_unknown", "PUT", "/api/data-dictionary/nope", "{}", 404, "Dicionário não encontrado"},
      {"table_unknown", "DELETE", "/api/data-dictionary/" + id + "/table/nope", "", 404,
       "Tabela não encontrada no dicionário"},
      {"column_unknown", "DELETE", "/api/data-dictionary/" + id + "/table/t01/column/nope", "", 404,
       "Coluna não encontrada"},
      {"table", "DELETE", "/api/data-dictionary/" + id + "/table/t23", "", 200,
       R"({"message":"Tabela removida com sucesso"})"},
      {"column", "DELETE", "/api/data-dictionary/" + id + "/table/t01/column/note", "", 200,
       R"({"message":"Coluna removida com sucesso"})"},
      {"publish_bad_body", "POST", "/api/data-dictionary/" + id + "/publish", "[", 400, "unexpected end of JSON input"},
      {"publish", "POST", "/api/data-dictionary/" + id + "/publish", R"({"name":"Vendas","is_public":true})", 200,
       R"({"message":"Dicionário publicado com sucesso","success":true})"},
      {"import_taken", "POST", "/api/data-dictionary/backend/import",
       R"({"backend_dict_id":"b-1","target_datasource_id":"pg"})", 500, "já existe um dicionário para o datasource pg"},
  };
  backend_.Reply("GET", "/api/connector/dictionaries/b-1",
                 {200, R"({"id":"b-1","datasource_name":"X","is_public":false,"version":1,"dictionary_data":{}})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.starts_with(c.body_start)) << r->body;
  }
  bj::value d = Dict(id);
  EXPECT_EQ(d.at("tables").as_array().size(), static_cast<std::size_t>(kTables - 1));
  // t01 had id, email, doc and note; the column case removed note.
  EXPECT_EQ(d.at("tables").at(0).at("columns").as_array().size(), 3u);
  EXPECT_EQ(d.at("tables").at(0).at("user_modified"), true);
  EXPECT_EQ(d.at("backend_id"), "b-1");
  EXPECT_EQ(d.at("is_public"), true);
  auto published = backend_.Requests("POST", "/api/connector/dictionaries/publish");
  ASSERT_FALSE(published.empty());
  // The analysis has already published once on its own, so the request with the chosen name is the
  // last one, not the first.
  EXPECT_EQ(bj::parse(published.back().body).at("name"), "Vendas");

  // The import into a data source without a dictionary succeeds, and the list shows both.
  auto imported = Call("POST", "/api/data-dictionary/backend/import", R"({"backend_dict_id":"b-1","target_datasource_id":"outra"})");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, 200) << imported->body;
  auto list = Call("GET", "/api/data-dictionary");
  ASSERT_TRUE(list);
  // One dictionary for pg and one for outra. No data source with the ID outra is configured, and
  // the import is accepted all the same.
  EXPECT_EQ(bj::parse(list->body).as_array().size(), 2u);
}

TEST_F(Dictionary, TwoAnalysesAtOnceShareTheRecordAndHoldOffReloadsUntilBothAIStagesEnd) {
  // Gives the refresh a version and a configuration to load. The absence of full-config requests
  // below then shows that reloads were held off, not that there was nothing to fetch.
  backend_.Reply("GET", "/api/connector/config-version", {200, R"({"version": 7})"});
  backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
  ai_.Hold();
  testing::LogCapture logs;
  const std::string id = Start();
  ASSERT_TRUE(ai_.WaitForCalls(1));
  // A second start while the first runs is not refused: it runs on the same record.
  EXPECT_EQ(Start(), id);
  EXPECT_EQ(bj::parse(Call("GET", "/api/data-dictionary")->body).as_array().size(), 1u);
  // Call 1 belongs to the first analysis and call 2 to the second; both now wait in their first
  // batch.
  ASSERT_TRUE(ai_.WaitForCalls(2));
  EXPECT_TRUE(core::isAIAnalysisRunning());

  // The periodic refresh and the manual sync skip their turns while an AI stage runs.
  core::startConfigRefreshLoop();
  auto sync = Call("POST", "/api/data-dictionary/sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->status, 200) << sync->body;
  // The loop and the manual sync write the same line, so asking for three shows that turns are
  // skipped repeatedly, not just once.
  ASSERT_TRUE(WaitFor([&] { return logs.Matching("⏸️  Config reload deferred — AI analysis in progress").size() >= 3; }));
  EXPECT_TRUE(backend_.Requests("GET", "/api/connector/full-config").empty());

  // The first analysis' first batch ends; the second still holds the AI, so reloads still wait.
  ai_.ReleaseCall(1);
  // Letting call 1 go moves the first analysis on to its second batch, which arrives as call 3.
  // Calls 2 and 3 are now both held.
  ASSERT_TRUE(ai_.WaitForCalls(3));
  EXPECT_TRUE(core::isAIAnalysisRunning());
  EXPECT_TRUE(backend_.Requests("GET", "/api/connector/full-config").empty());

  ai_.Release();
  ASSERT_TRUE(dictionary::waitForAnalysesForTests(10s));
  // The flag clears only when neither analysis is in its AI stage. The refresh loop, still
  // running, can then ask for the configuration version.
  EXPECT_FALSE(core::isAIAnalysisRunning());
  EXPECT_TRUE(backend_.WaitForRequests("GET", "/api/connector/config-version", 1));
  // Stopped here so that the loop does not go on calling a fake backend that is destroyed with the
  // fixture.
  core::stopConfigRefreshLoopsForTests();

  bj::value d = Dict(id);
  EXPECT_EQ(d.at("status"), "completed");
  // The second run updates the tables of the shared record; adding them again would give 46.
  EXPECT_EQ(d.at("tables").as_array().size(), static_cast<std::size_t>(kTables));
  EXPECT_EQ(logs.Matching("✅ Analysis complete: 23 tables analyzed (total in dictionary: 23)").size(), 2u);
}

}  // namespace
}  // namespace connector
