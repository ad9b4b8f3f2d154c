/*
 * Drives API connector registration against a loopback backend and the process-wide function
 * registry, checking both halves of it: the local entry a caller can invoke, and the announcement
 * posted to /api/functions. The fixture sets the identity (token, connector ID, group ID) and the
 * backend URL before each test, since registration reads them from shared state and not from
 * arguments. Tests script a reply, register a connector, then look at the recorded requests, the
 * captured log lines and the registry. The last two tests cover replacing and removing entries by
 * name, and reaching the same operations through the core hooks.
 */
#include "connector/apiconnectors/api_connector_registration.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::apiconnectors {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using testing::FakeBackend;
using testing::FakeReply;
using namespace std::chrono_literals;

// The description and default stay empty strings when omitted, and the announcement still carries
// them as "" and does not drop the keys.
core::APIParameter Param(std::string name, std::string type, bool required, std::string description = "",
                         std::string def = "") {
  core::APIParameter p;
  p.Name = std::move(name);
  p.Type = std::move(type);
  p.Required = required;
  p.Description = std::move(description);
  p.DefaultValue = std::move(def);
  return p;
}

// Path, query and body parameters, "id" in all three; group-variable references in its texts.
core::APIConnector CreateOrder() {
  core::APIConnector c;
  c.ID = "api-7";
  c.Name = "create_order";
  c.Description = "Cria <pedido>";
  c.Category = "vendas";
  // The ${...} references must reach the backend unexpanded, here and in the headers and the
  // token.
  c.BaseURL = "https://api.shop.example/${TENANT}";
  c.Method = "POST";
  c.Path = "/orders/{id}";
  c.Headers = {{"X-Tenant", "${TENANT}"}};
  c.PathParams = {Param("id", "string", true, "Order id")};
  c.QueryParams = {Param("dry_run", "boolean", false, "", "false"), Param("id", "number", false, "dup in query")};
  c.BodyParams = {Param("id", "string", false, "body id", "x"), Param("amount", "number", true)};
  c.BodyType = "json";
  c.AuthType = "bearer";
  c.AuthConfig = {{"token", "${API_TOKEN}"}};
  c.Timeout = 15;
  c.Active = true;
  return c;
}

// Everything registration reads or writes here is process-wide, so the fixture puts it into a
// known state before each test and empties it afterwards. A test that needs another identity
// overrides these values in its own body.
class ApiConnectorRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t = Timings::ForTests();
    // Short enough that a backend answering after 2s counts as not answering, which the failure
    // cases rely on.
    t.function_registration_timeout = 300ms;
    SetTimings(t);
    log::SetStderrEnabled(false);
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    // The URL and the identity come after the resets, so that no reset can undo them.
    core::setBackendURL(backend_.BaseUrl());
    core::ConnectorConfig id;
    id.AuthToken = "tok-123";
    core::resetIdentityForTests(id);
    core::setCurrentConnectorID("conn-1");
    core::setCurrentGroupID("grp-1");
  }
  void TearDown() override {
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    core::resetIdentityForTests();
    core::setCurrentConnectorID("");
    core::setCurrentGroupID("");
  }

  FakeBackend backend_;
  // Supplies the host part of the announced endpoint. As a member it is in place before SetUp runs
  // and lasts until the fixture is destroyed.
  testing::ScopedEnv host_{"CALLBACK_HOST", "agent-host"};
};

// Compares the body as raw text, so key order and escaping count as well as values. The outer
// object has a fixed order starting with name, while the keys inside the schema and config_json
// are in alphabetical order.
TEST_F(ApiConnectorRegistration, SendsTheAnnouncementKeyForKey) {
  backend_.Reply("POST", "/api/functions", FakeReply{201, "{}"});
  // Must exist before the call, because it is what receives the success line checked at the end.
  testing::LogCapture logs;
  apiconnectors::registerAPIConnector(CreateOrder());
  ASSERT_TRUE(core::buscarFuncao("create_order"));
  auto reqs = backend_.Requests("POST", "/api/functions");
  ASSERT_EQ(reqs.size(), 1u);
  // "id" keeps its body entry (the last); "required" names it once, from the path parameter.
  const std::string schema =
      R"({"properties":{"amount":{"default":"","description":"","type":"number"},)"
      R"("dry_run":{"default":"false","description":"","type":"boolean"},)"
      R"("id":{"default":"x","description":"body id","type":"string"}},"required":["id","amount"],"type":"object"})";
  // Built from CALLBACK_HOST, port 8081 and the connector's own ID. It appears twice in the body,
  // at the top level and inside config_json.
  const std::string endpoint = "http://agent-host:8081/execute-api-connector/api-7";
  const std::string want =
      R"({"name":"create_order","description":"Cria \u003cpedido\u003e","endpoint":")" + endpoint +
      R"(","connector_id":"conn-1","connector_function_id":"api-7","group_id":"grp-1","parameters":)" + schema +
      R"(,"active":true,"is_public":false,"config_json":{)"
      R"("auth_config":{"token":"${API_TOKEN}"},"auth_type":"bearer","base_url":"https://api.shop.example/${TENANT}",)"
      R"("body_format":"","body_params":[{"default_value":"x","description":"body id","name":"id","required":false,"type":"string"},)"
      R"({"default_value":"","description":"","name":"amount","required":true,"type":"number"}],)"
      R"("body_template":"","body_type":"json","category":"vendas","description":"Cria \u003cpedido\u003e",)"
      R"("endpoint":")" + endpoint + R"(","headers":{"X-Tenant":"${TENANT}"},"method":"POST","parameters":)" + schema +
      R"(,"path":"/orders/{id}","path_params":[{"default_value":"","description":"Order id","name":"id","required":true,"type":"string"}],)"
      R"("query_params":[{"default_value":"false","description":"","name":"dry_run","required":false,"type":"boolean"},)"
      R"({"default_value":"","description":"dup in query","name":"id","required":false,"type":"number"}],)"
      R"("timeout":15,"type":"api_connector"}})";
  EXPECT_EQ(reqs[0].body, want);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The key has to be left out altogether when there are no roles to send, not sent as null or an
  // empty list.
  EXPECT_FALSE(bj::parse(reqs[0].body).as_object().contains("allowed_role_ids"));
  EXPECT_TRUE(logs.Contains("✅ API Connector registrado no backend: create_order"));
}

// Tells null from empty. A default-constructed connector holds null maps and lists, and those go
// out as JSON null, while held but empty ones go out as {} or [].
TEST_F(ApiConnectorRegistration, AConnectorWithoutParametersOrMaps) {
  backend_.Reply("POST", "/api/functions", FakeReply{200, ""});
  core::APIConnector c;
  c.ID = "api-0";
  c.Name = "ping";
  ASSERT_TRUE(registerAPIConnectorToBackend(c).ok());
  auto reqs = backend_.Requests("POST", "/api/functions");
  ASSERT_EQ(reqs.size(), 1u);
  const bj::value body = bj::parse(reqs[0].body);
  // Parsed values are compared, so member order is irrelevant here. Even with no parameters at
  // all, "required" is an empty array and not null.
  EXPECT_EQ(body.at("parameters"), bj::parse(R"({"type":"object","properties":{},"required":[]})"));
  for (const char* key : {"headers", "auth_config", "path_params", "query_params", "body_params"}) {
    EXPECT_TRUE(body.at("config_json").at(key).is_null()) << key;
  }

  // The same connector holding its maps and lists empty announces them empty.
  c.Headers = core::NullableStringMap::Empty();
  c.AuthConfig = core::NullableStringMap::Empty();
  c.PathParams = core::NullableList<core::APIParameter>::Empty();
  c.QueryParams = core::NullableList<core::APIParameter>::Empty();
  c.BodyParams = core::NullableList<core::APIParameter>::Empty();
  ASSERT_TRUE(registerAPIConnectorToBackend(c).ok());
  reqs = backend_.Requests("POST", "/api/functions");
  // The recorded requests were not cleared, so the second announcement is the one at index 1.
  ASSERT_EQ(reqs.size(), 2u);
  const bj::value held = bj::parse(reqs[1].body);
  for (const char* key : {"headers", "auth_config"}) EXPECT_EQ(held.at("config_json").at(key), bj::object{}) << key;
  for (const char* key : {"path_params", "query_params", "body_params"}) {
    EXPECT_EQ(held.at("config_json").at(key), bj::array{}) << key;
  }
}

// Runs each failure through both entry points: registerAPIConnectorToBackend hands the error to
// its caller, and registerAPIConnector turns it into one log line and keeps the local entry.
TEST_F(ApiConnectorRegistration, BackendFailuresAreReportedOrOnlyLogged) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* error;
    // Whether the error must match ErrFunctionNameTaken, which lets a caller tell a name conflict
    // from other failures without reading its text.
    bool name_taken;
  };
  // The last row delays its reply by 2s against the 300ms registration timeout. Its expected text
  // stops at "Post" because only the start of the message is pinned.
  const Case cases[] = {
      {"name taken", {409, R"({"code":"function_name_taken"})"}, "function_name_taken", true},
      {"other refusal", {500, "boom"}, "backend retornou status 500: boom", false},
      {"no answer in time", {200, "{}", {}, 2s}, "erro na requisição: Post", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the entry left by the previous row would satisfy the lookup below.
    core::clearFunctionsForTests();
    backend_.Reply("POST", "/api/functions", c.reply);
    const auto start = std::chrono::steady_clock::now();
    auto r = registerAPIConnectorToBackend(CreateOrder());
    // The bound lies between the 300ms timeout and the 2s delay, so in the delayed row it proves
    // that the timeout ended the wait and not the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(r.error().Is(core::ErrFunctionNameTaken()), c.name_taken);

    // registerAPIConnector only logs it; the connector stays callable.
    testing::LogCapture logs;
    apiconnectors::registerAPIConnector(CreateOrder());
    EXPECT_TRUE(core::buscarFuncao("create_order"));
    EXPECT_EQ(logs.Matching("⚠️ Erro ao registrar API Connector no backend: ").size(), 1u);
  }
}

// Each row blanks one of the three identity values. Any one missing is enough to skip the
// announcement, and the skip is silent.
TEST_F(ApiConnectorRegistration, WithoutAnIdentityOnlyTheLocalEntryIsMade) {
  struct Case {
    const char* name;
    const char* token;
    const char* connector;
    const char* group;
  };
  const Case cases[] = {{"no token", "", "conn-1", "grp-1"}, {"no connector", "tok", "", "grp-1"}, {"no group", "tok", "conn-1", ""}};
  // The backend would accept the announcement, so an empty request list means none was attempted.
  backend_.Reply("POST", "/api/functions", FakeReply{201, "{}"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::clearFunctionsForTests();
    backend_.ClearRequests();
    core::ConnectorConfig id;
    id.AuthToken = c.token;
    core::resetIdentityForTests(id);
    core::setCurrentConnectorID(c.connector);
    core::setCurrentGroupID(c.group);
    testing::LogCapture logs;
    apiconnectors::registerAPIConnector(CreateOrder());
    EXPECT_TRUE(core::buscarFuncao("create_order"));
    // Asks for requests of any method and path, so a call to some other route would fail the test
    // too.
    EXPECT_TRUE(backend_.Requests().empty());
    // Neither an error nor the line that registerAPIConnectorLocal writes may appear on this path.
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST_F(ApiConnectorRegistration, RegistryEntriesOwnTheirCopyAndGoByName) {
  FakeBackend api;  // the outside API
  api.Reply("GET", "/v1", {200, R"({"v": 1})"});
  api.Reply("GET", "/v2", {200, R"({"v": 2})"});
  core::APIConnector a;
  a.ID = "a";
  a.Name = "shared_name";
  a.BaseURL = api.BaseUrl();
  a.Method = "GET";
  a.Path = "/v1";
  a.Active = false;  // the activity check belongs to the callers
  // Same name, different ID and path: the number in the reply, 1 or 2, shows which registration is
  // behind the entry.
  core::APIConnector b = a;
  b.ID = "b";
  b.Path = "/v2";

  testing::LogCapture logs;
  apiconnectors::registerAPIConnectorLocal(a);
  EXPECT_TRUE(logs.Contains("🔵 registerAPIConnectorLocal - name=shared_name, id=a"));
  // Looks the name up afresh on each call, so it sees replacements and removals. It gives null for
  // a missing entry or a failed call. Expected values are doubles because Boost.JSON does not
  // treat an integer 1 as equal to 1.0.
  auto call = [] {
    auto h = core::buscarFuncao("shared_name");
    if (!h) return bj::value();
    bj::object args{{"__vars", bj::object{{"X", "y"}}}};
    auto r = (*h)(args);
    EXPECT_TRUE(args.contains("__vars"));  // the handler works on its own copy of the arguments
    return r.ok() ? r->at("body").at("v") : bj::value();
  };
  a.Path = "/v2";  // a later change does not reach the entry
  EXPECT_EQ(call(), bj::value(1.0));
  apiconnectors::registerAPIConnectorLocal(b);  // the same name: the later registration replaces the entry
  EXPECT_EQ(call(), bj::value(2.0));

  // Unregistering looks the name up in the configuration by ID.
  ASSERT_TRUE(core::addAPIConnector(a).ok());
  ASSERT_TRUE(core::addAPIConnector(b).ok());
  // An ID the configuration does not hold has no name to look up, so the registry is left as it
  // was.
  apiconnectors::unregisterAPIConnector("unknown");
  EXPECT_TRUE(core::buscarFuncao("shared_name"));
  apiconnectors::unregisterAPIConnector("a");  // the entry is b's: it stays
  EXPECT_EQ(call(), bj::value(2.0));
  apiconnectors::unregisterAPIConnector("b");
  EXPECT_FALSE(core::buscarFuncao("shared_name"));
  // Nor does it remove another kind's entry of the same name.
  apiconnectors::registerAPIConnectorLocal(a);
  // Overwrites the connector entry made just above with a plain function under the same name.
  core::registrarFuncao("shared_name", [](const bj::object&) -> Result<bj::object> {
    return bj::object{{"body", bj::object{{"v", 3.0}}}};
  });
  apiconnectors::unregisterAPIConnector("a");
  EXPECT_EQ(call(), bj::value(3.0));
}

// The core functions share their names with the ones here but work through installed hooks. Each
// call is checked by its effect: the local one sends nothing, the full one sends one request, and
// the removal empties the entry.
TEST_F(ApiConnectorRegistration, TheHooksReachTheseOperations) {
  core::resetRegistrationHooksForTests();
  installAPIConnectorHooks();
  backend_.Reply("POST", "/api/functions", FakeReply{201, "{}"});
  core::APIConnector c = CreateOrder();
  EXPECT_TRUE(core::registerAPIConnectorLocal(c));
  EXPECT_TRUE(core::buscarFuncao("create_order"));
  EXPECT_TRUE(backend_.Requests().empty());
  core::registerAPIConnector(c);
  EXPECT_EQ(backend_.Requests("POST", "/api/functions").size(), 1u);
  // Removal gets only an ID, so the connector must be in the configuration for its name to be
  // found.
  ASSERT_TRUE(core::addAPIConnector(c).ok());
  core::unregisterAPIConnector(c.ID);
  EXPECT_FALSE(core::buscarFuncao("create_order"));
  // Hooks are process-wide too, and the fixture's TearDown does not reset them.
  core::resetRegistrationHooksForTests();
}

}  // namespace
}  // namespace connector::apiconnectors
