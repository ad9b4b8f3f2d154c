// Query functions in the registry and their registration with the (fake) backend.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>

#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using testing::FakeBackend;
using testing::FakeReply;
namespace json = boost::json;

// The shared sample whose values are picked to show up in the request body: text that needs
// escaping, one parameter that is required without a default and one with a default that is
// optional, and two role IDs. The expected strings in the tests below are spelled out from these
// values, so changing one here means changing them there too.
core::QueryFunction SalesFunction() {
  core::QueryFunction fn;
  fn.ID = "qf-1";
  fn.Name = "sales_by_day";
  fn.Description = "Vendas <por> dia & mais";
  fn.Category = "vendas";
  fn.DataSourceID = "ds-1";
  fn.Query = "SELECT * FROM sales WHERE day = :day";
  core::QueryParameter day;
  day.Name = "day";
  day.Type = "date";
  day.Description = "Dia";
  day.Required = true;
  // Description and Required stay at their defaults here, so the schema shows an empty description
  // for limit and lists only day under "required". For day it is the default value that is left
  // out and sent as an empty string.
  core::QueryParameter limit;
  limit.Name = "limit";
  limit.Type = "number";
  limit.DefaultValue = "10";
  fn.Parameters = {day, limit};
  fn.CacheMinutes = 5;
  fn.Active = true;
  fn.AllowedRoleIDs = {"r1", "r2"};
  return fn;
}

class QueryFunctionsTest : public ::testing::Test {
 protected:
  // Builds a complete identity (token, connector and group) and one data source, because a
  // registration reaches the backend only when all three identity parts are set. Tests that need a
  // part missing blank it themselves afterwards.
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    core::setBackendURL(backend_.BaseUrl());
    core::ConnectorConfig id;
    id.AuthToken = "tok-123";
    core::resetIdentityForTests(id);
    core::setCurrentConnectorID("conn-1");
    core::setCurrentGroupID("grp-1");
    core::DataSource ds;
    ds.ID = "ds-1";
    // The body carries this name in both datasource_id and datasource_name, so the ID "ds-1" is
    // not what the backend receives in config_json.
    ds.Name = "Loja";
    ds.Type = "postgres";
    // A fatal failure in SetUp makes the test framework skip the test's body, so no test runs
    // against a half-built configuration.
    ASSERT_TRUE(core::addDataSource(ds).ok());
  }
  // Configuration, function registry and identity belong to the process, not to the fixture. They
  // are emptied again so that the next test finds nothing of this one.
  void TearDown() override {
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    core::resetIdentityForTests();
    core::setCurrentConnectorID("");
    core::setCurrentGroupID("");
  }

  // The framework makes a new fixture object for each test, so the recorded requests start empty
  // and request counts can be compared exactly. The members exist before SetUp runs, which lets it
  // ask for the backend's URL.
  FakeBackend backend_;
  testing::ScopedEnv host_{"CALLBACK_HOST", "agent-host"};
};

// The body is compared as raw text rather than parsed, so key order and escaping count as well as
// values. The top level keeps a fixed order that is not alphabetical (name, description,
// endpoint), while the nested objects have their keys sorted.
TEST_F(QueryFunctionsTest, SendsTheRegistrationBodyKeyForKey) {
  backend_.Reply("POST", "/api/functions", FakeReply{201, "{}"});
  testing::LogCapture logs;
  auto r = registerQueryFunctionToBackend(SalesFunction());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto reqs = backend_.Requests("POST", "/api/functions");
  ASSERT_EQ(reqs.size(), 1u);
  // The same schema text is expected twice in the body, as the top-level "parameters" and again
  // within config_json.
  const std::string schema =
      R"({"properties":{"day":{"default":"","description":"Dia","type":"date"},)"
      R"("limit":{"default":"10","description":"","type":"number"}},"required":["day"],"type":"object"})";
  // The host comes from CALLBACK_HOST, set by the fixture, and the last path segment is the
  // function's ID, not its name.
  const std::string endpoint = "http://agent-host:8081/execute-query/qf-1";
  const std::string want =
      R"({"name":"sales_by_day","description":"Vendas \u003cpor\u003e dia \u0026 mais",)"
      R"("endpoint":")" + endpoint + R"(","connector_id":"conn-1","connector_function_id":"qf-1","group_id":"grp-1",)"
      R"("parameters":)" + schema + R"(,"active":true,"is_public":false,)"
      R"("config_json":{"cache_minutes":5,"category":"vendas","datasource_id":"Loja","datasource_name":"Loja",)"
      R"("datasource_type":"postgres","description":"Vendas \u003cpor\u003e dia \u0026 mais","endpoint":")" + endpoint +
      R"(","parameters":)" + schema + R"(,"query":"SELECT * FROM sales WHERE day = :day","type":"query_function"},)"
      R"("allowed_role_ids":["r1","r2"]})";
  EXPECT_EQ(reqs[0].body, want);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(logs.Contains("🔵 registerQueryFunctionToBackend CALLED - name=sales_by_day, id=qf-1"));
  // The logged length is the byte count of the whole body after escaping, so it is derived from
  // the expected text rather than typed as a number.
  EXPECT_TRUE(logs.Contains("📤 Enviando POST /api/functions - name=sales_by_day, connector_function_id=qf-1, json_body_len=" +
                            std::to_string(want.size())));
  EXPECT_TRUE(logs.Contains("✅ Query Function registrada no backend: sales_by_day (status: 201)"));
}

// A function whose data source is not configured is still registered: the three data source fields
// go out as empty strings instead of failing the call. A 200 with an empty body counts as success
// just as the 201 does in the test above. The body is parsed here, so key order plays no part.
TEST_F(QueryFunctionsTest, EmptyListsAndAMissingDataSource) {
  backend_.Reply("POST", "/api/functions", FakeReply{200, ""});
  core::QueryFunction fn;
  fn.ID = "qf-2";
  fn.Name = "bare";
  fn.DataSourceID = "gone";
  ASSERT_TRUE(registerQueryFunctionToBackend(fn).ok());
  auto reqs = backend_.Requests("POST", "/api/functions");
  ASSERT_EQ(reqs.size(), 1u);
  json::value body = json::parse(reqs[0].body);
  EXPECT_EQ(body.at("parameters"), json::parse(R"({"type":"object","properties":{},"required":[]})"));
  // A role list that was never set is sent as null, which is distinct from the empty list checked
  // further down.
  EXPECT_TRUE(body.at("allowed_role_ids").is_null());
  EXPECT_EQ(body.at("config_json").at("datasource_id"), json::value(""));
  EXPECT_EQ(body.at("config_json").at("datasource_name"), json::value(""));
  EXPECT_EQ(body.at("config_json").at("datasource_type"), json::value(""));

  // A role list the function holds empty (read as [] from the console or a file) is sent as such.
  fn.AllowedRoleIDs = core::NullableList<std::string>::Empty();
  ASSERT_TRUE(registerQueryFunctionToBackend(fn).ok());
  reqs = backend_.Requests("POST", "/api/functions");
  // The fake backend keeps earlier requests, so the second registration is found at index 1.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1].body).at("allowed_role_ids"), json::array{});
}

// Only a 409 whose code is function_name_taken turns into the error that callers can recognise
// with Is. Another 409 or a 500 gives a general error quoting the status and the raw body, for
// example "backend retornou status 500: boom".
TEST_F(QueryFunctionsTest, RefusalsBecomeErrors) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool name_taken;
    std::string want;
  };
  const Case cases[] = {
      {"NameTaken", {409, R"({"code":"function_name_taken"})"}, true, "function_name_taken"},
      {"OtherConflict", {409, R"({"code":"other"})"}, false, R"(backend retornou status 409: {"code":"other"})"},
      {"ServerError", {500, "boom"}, false, "backend retornou status 500: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route is given a new reply in each round, and the round's expectation relies on
    // that latest reply being served.
    backend_.Reply("POST", "/api/functions", c.reply);
    auto r = registerQueryFunctionToBackend(SalesFunction());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(r.error().Is(core::ErrFunctionNameTaken()), c.name_taken);
  }
}

// The backend's refusal reaches the caller only through the log; the function stays callable
// locally.
TEST_F(QueryFunctionsTest, RegisterKeepsTheLocalEntryWhenTheBackendRefuses) {
  backend_.Reply("POST", "/api/functions", FakeReply{409, R"({"code":"function_name_taken"})"});
  testing::LogCapture logs;
  registerDynamicFunction(SalesFunction());
  EXPECT_TRUE(core::buscarFuncao("sales_by_day"));
  EXPECT_TRUE(logs.Contains("🟢 registerDynamicFunction CALLED - name=sales_by_day, id=qf-1"));
  EXPECT_TRUE(logs.Contains("⚠️ Error registering Query Function in backend: function_name_taken"));
}

// One missing identity part is enough to skip the backend, so each case blanks exactly one of the
// three.
TEST_F(QueryFunctionsTest, WithoutAnIdentityOnlyTheLocalEntryIsMade) {
  struct Case {
    std::string name;
    std::string token, connector, group;
  };
  const Case cases[] = {
      {"NoToken", "", "conn-1", "grp-1"},
      {"NoConnector", "tok", "", "grp-1"},
      {"NoGroup", "tok", "conn-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the entry left by the previous round would satisfy the lookup even if the
    // current registration did nothing.
    core::clearFunctionsForTests();
    core::ConnectorConfig id;
    id.AuthToken = c.token;
    core::resetIdentityForTests(id);
    core::setCurrentConnectorID(c.connector);
    core::setCurrentGroupID(c.group);
    registerDynamicFunction(SalesFunction());
    EXPECT_TRUE(core::buscarFuncao("sales_by_day"));
  }
  // Checked once after the loop, as the recorded requests cover all three rounds.
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(QueryFunctionsTest, TransportFailureIsReported) {
  // Nothing is expected to listen on this loopback port, so the request fails before there is any
  // status. Only the message's prefix is compared, since the rest depends on the system.
  core::setBackendURL("http://127.0.0.1:1");
  auto r = registerQueryFunctionToBackend(SalesFunction());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("erro na requisição: ")) << r.error().Text();
}

TEST_F(QueryFunctionsTest, LocalRegistrationRenamingAndRemoval) {
  testing::LogCapture logs;
  core::QueryFunction fn = SalesFunction();
  ASSERT_TRUE(core::addQueryFunction(fn).ok());
  datasources::registerDynamicFunctionLocal(fn);
  EXPECT_TRUE(logs.Contains("🔵 registerDynamicFunctionLocal - name=sales_by_day, id=qf-1"));

  core::QueryFunction renamed = fn;
  renamed.Name = "sales_per_day";
  datasources::registerDynamicFunctionLocal(renamed);
  EXPECT_TRUE(core::buscarFuncao("sales_by_day"));  // the old name stays registered
  EXPECT_TRUE(core::buscarFuncao("sales_per_day"));

  unregisterDynamicFunction("unknown-id");  // nothing happens
  unregisterDynamicFunction("qf-1");        // the name is taken from the configuration
  // The configuration still holds the function under its first name, because the renamed copy was
  // registered but never stored. Unregistering by ID therefore removes sales_by_day and cannot
  // know about sales_per_day.
  EXPECT_FALSE(core::buscarFuncao("sales_by_day"));
  EXPECT_TRUE(core::buscarFuncao("sales_per_day"));

  // Shows why a caller must unregister before deleting from the configuration: once the ID is gone
  // there, its name can no longer be looked up.
  ASSERT_TRUE(core::deleteQueryFunction("qf-1").ok());
  datasources::registerDynamicFunctionLocal(fn);
  unregisterDynamicFunction("qf-1");  // no longer in the configuration: the entry stays
  EXPECT_TRUE(core::buscarFuncao("sales_by_day"));
  EXPECT_TRUE(backend_.Requests().empty());
}

// A script, API connector or tool of the same name registered later holds the name: deleting the
// query function (the console unregisters it by ID) leaves that entry, and removes only its own.
TEST_F(QueryFunctionsTest, RemovalLeavesAnotherItemsEntryOfTheSameName) {
  core::QueryFunction fn = SalesFunction();
  ASSERT_TRUE(core::addQueryFunction(fn).ok());
  datasources::registerDynamicFunctionLocal(fn);
  // The handler returns a marker, so the test can tell whose entry answers under the shared name
  // and not merely that one exists.
  core::registrarFuncao("sales_by_day", [](const json::object&) -> Result<json::object> {
    return json::object{{"from", "script"}};
  });
  unregisterDynamicFunction("qf-1");
  auto h = core::buscarFuncao("sales_by_day");
  ASSERT_TRUE(h) << "the other item's entry was removed with the query function";
  auto r = (*h)(json::object{});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->at("from"), "script");

  datasources::registerDynamicFunctionLocal(fn);  // its own entry goes
  unregisterDynamicFunction("qf-1");
  EXPECT_FALSE(core::buscarFuncao("sales_by_day"));
}

TEST_F(QueryFunctionsTest, TheHookRegistersThroughTheCorePasses) {
  // Hooks are shared by the whole process. They are cleared first so that the core call can reach
  // this code only through the hook installed next, and cleared again at the end for the tests
  // that follow.
  core::resetRegistrationHooksForTests();
  installQueryFunctionHooks();
  core::registerDynamicFunctionLocal(SalesFunction());
  EXPECT_TRUE(core::buscarFuncao("sales_by_day"));
  core::resetRegistrationHooksForTests();
}

// The registration passes call the local registration with the configuration's lock held: it
// finds the function's data source (for its lane) without taking the lock again. Held for writing
// here, so that a second take by the same thread shows instead of passing unnoticed (a second
// read lock is undefined and can deadlock behind a waiting writer).
TEST_F(QueryFunctionsTest, LocalRegistrationTakesNoConfigurationLockOfItsOwn) {
  core::resetRegistrationHooksForTests();
  installQueryFunctionHooks();
  {
    std::unique_lock held(core::inMemoryConfig.mu);
    EXPECT_NO_THROW(core::registerDynamicFunctionLocal(SalesFunction()));
  }
  // Looked up only after the scope above has released the configuration's lock.
  EXPECT_EQ(core::lookupFunction("sales_by_day").lane.key, "datasource:ds-1");
  core::resetRegistrationHooksForTests();
}

// Registering succeeds although the data source does not exist; the handler looks for it when
// called and returns the error then.
TEST_F(QueryFunctionsTest, HandlerReportsAnUnknownDataSource) {
  core::QueryFunction fn = SalesFunction();
  fn.DataSourceID = "nowhere";
  datasources::registerDynamicFunctionLocal(fn);
  auto h = core::buscarFuncao("sales_by_day");
  ASSERT_TRUE(h);
  auto r = (*h)(json::object{{"day", "2024-01-01"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "datasource não encontrado: nowhere");
}

}  // namespace
}  // namespace connector::datasources
