// Scripts from the backend's configuration, answered over the link by the agent's executable: a
// JavaScript function reading real PostgreSQL rows, group variables, and an endless loop that is
// stopped at its time limit while the agent goes on answering other calls; scripts calling other
// functions and API connectors.
#include <signal.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/datasources/driver.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/configured_agent.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::TempDir;

// A script entry as the backend's configuration carries it. The timeout is in seconds, and
// `parameters` is either the default empty array or a JSON schema object such as the one of
// pedidos_cliente.
bj::object Script(const char* id, const char* name, const char* code, int timeout, bj::value parameters = bj::array()) {
  return bj::object{{"id", id},
                    {"name", name},
                    {"description", "script de teste"},
                    {"script_code", code},
                    {"language", "javascript"},
                    {"active", true},
                    {"config_data", bj::object{{"timeout", timeout}, {"parameters", parameters}}}};
}

// Sends one function call and waits for the reply with the same id, so ids must differ within a
// test. On a timeout the result is a JSON null, which is why callers check is_object before they
// use at().
bj::value Call(FakeBackend& backend, const AgentProcess& agent, const std::string& id, const std::string& function,
               const std::string& arguments, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  // The doubled braces are literal braces to fmt. `arguments` is pasted in unquoted and must be
  // valid JSON itself. The group variables travel beside the arguments, and a script finds them
  // under GetParam('__vars').
  EXPECT_TRUE(backend.WsSend(
      fmt::format(R"({{"id":"{}","function":"{}","arguments":{},"variables":{{"REGIAO":"sul"}}}})", id, function, arguments)));
  auto reply = backend.WsAwaitResponse(id, wait);
  // Cannot be an ASSERT, since those need a function that returns void.
  EXPECT_TRUE(reply.has_value()) << agent.Log();
  return reply ? bj::parse(*reply) : bj::value();
}

// Covers the path from a configured script to its answer on the link, then checks that a script
// without an end costs neither the agent nor the other callers their answers.
TEST(ScriptOverLink, ConfiguredJavaScriptAnswersAndALoopingOneIsStopped) {
  auto svc = testing::PgService();
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");

  // The name "Loja" is the one the script passes to DBQuery.
  const core::DataSource ds = testing::DataSourceOn(*svc, "ds-pg", "Loja", "postgres");
  // Ana owns rows 1 and 3, whose totals give 10.50 + 4.60 = 15.10. Bruno's row is there to show
  // that the bound parameter filters.
  testing::ExecAll(ds, {"DROP TABLE IF EXISTS script_orders",
                        "CREATE TABLE script_orders (id INT, customer VARCHAR(40), total NUMERIC(10,2))",
                        "INSERT INTO script_orders VALUES (1, 'Ana', 10.50), (2, 'Bruno', 99.90), (3, 'Ana', 4.60)"});
  if (HasFatalFailure()) return;
  const bj::object datasource = testing::DataSourceJson(ds);
  // One property is declared, which the log line awaited below reports as "params: 1".
  bj::value params = bj::parse(R"({"type":"object","required":["cliente"],"properties":{
      "cliente":{"type":"string","description":"Nome do cliente"}}})");
  // The value of the last expression is the script's answer. The parentheses around it make the
  // braces an object literal; without them JavaScript would read a block.
  const char* orders_code =
      "const rows = DBQuery('Loja', 'SELECT id, total FROM script_orders WHERE customer = ? ORDER BY id',"
      " GetParam('cliente'));\n"
      "Log('pedidos de ' + GetParam('cliente') + ': ' + rows.length);\n"
      "({cliente: GetParam('cliente'), pedidos: pluck(rows, 'id'), total: round(sum(rows, 'total'), 2),"
      " regiao: GetParam('__vars').REGIAO})";
  // The limits differ on purpose: one second for the endless loop keeps the test short, while the
  // other two scripts have ample time to finish.
  bj::object config{{"datasources", bj::array{datasource}},
                    {"scripts", bj::array{Script("sc-1", "pedidos_cliente", orders_code, 10, params),
                                          Script("sc-2", "laco_infinito", "while (true) {}", 1),
                                          Script("sc-3", "eco", "({eco: GetParam('x')})", 5)}}};

  // Backend and directory are declared before the agent, so they are destroyed after it and stay
  // available for as long as its process may use them.
  FakeBackend backend;
  TempDir dir;
  AgentProcess agent(testing::ConfiguredAgentOptions(backend, dir, config));
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("✅ Script carregado: pedidos_cliente (params: 1)")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("✅ 3 Script Engines inicializados")) << agent.Log();

  bj::value orders = Call(backend, agent, "p1", "pedidos_cliente", R"({"cliente":"Ana"})");
  ASSERT_TRUE(orders.is_object());
  ASSERT_EQ(orders.at("success"), bj::value(true)) << orders;
  // The number 15.1 is the rounded sum, and "sul" comes from the variables that Call adds to every
  // request.
  EXPECT_EQ(orders.at("data"), bj::parse(R"({"cliente":"Ana","pedidos":[1,3],"total":15.1,"regiao":"sul"})"));
  EXPECT_TRUE(agent.WaitForLog("[JavaScript] pedidos de Ana: 2")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("🚀 Executing script 'pedidos_cliente' (language: javascript, timeout: 10s)"));

  // The loop holds one worker until its time limit; meanwhile other calls are answered.
  ASSERT_TRUE(backend.WsSend(R"({"id":"l1","function":"laco_infinito","arguments":{}})"));
  // Sent while l1 is still unanswered. Its reply is awaited first, and the loop's reply is
  // collected afterwards by its own id.
  bj::value echo = Call(backend, agent, "e1", "eco", R"({"x":"ainda aqui"})");
  ASSERT_TRUE(echo.is_object());
  EXPECT_EQ(echo.at("data"), bj::parse(R"({"eco":"ainda aqui"})"));
  // The wait is far longer than the script's limit of one second, so a missing reply means the
  // loop was not stopped, not that the machine was slow.
  auto loop = backend.WsAwaitResponse("l1", std::chrono::seconds(10));
  ASSERT_TRUE(loop.has_value()) << agent.Log();
  bj::value l = bj::parse(*loop);
  EXPECT_EQ(l.at("success"), bj::value(false)) << *loop;
  EXPECT_EQ(l.at("error"), bj::value("timeout: script JavaScript excedeu 1 segundos")) << *loop;
  // Another call once the loop has been cut off shows that scripts still run after a forced stop.
  bj::value after = Call(backend, agent, "e2", "eco", R"({"x":2})");
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after.at("data"), bj::parse(R"({"eco":2})"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  // Checked after the process has ended, so the log covers the shutdown as well. The password was
  // part of the configuration sent to the agent and must not appear in it.
  EXPECT_EQ(agent.Log().find(ds.Password), std::string::npos);
}

// A script can reach a connector by name or by ID, and another script by name. The test takes each
// route once, then provokes an inactive connector and a recursion without end.
TEST(ScriptOverLink, ScriptsReachOtherFunctionsAndApiConnectorsThroughCallFunction) {
  // The outside API behind the connector "clima".
  FakeBackend api;
  // The path holds the value the caller passes for {cidade}, so the reply is found only if the
  // path parameter was filled in.
  api.Reply("GET", "/tempo/recife", {200, R"({"cidade": "Recife", "graus": 29})"});

  bj::object clima{{"id", "api-clima"},
                   {"name", "clima"},
                   {"base_url", api.BaseUrl()},
                   {"auth_type", "none"},
                   {"config_data", bj::object{{"method", "GET"},
                                              {"path", "/tempo/{cidade}"},
                                              {"path_params", bj::array{bj::object{{"name", "cidade"},
                                                                                   {"type", "string"},
                                                                                   {"required", true}}}}}},
                   {"active", true}};
  // Needs no method or path, because the call is expected to be refused before any request is
  // built.
  bj::object off{{"id", "api-off"}, {"name", "desligado"}, {"base_url", api.BaseUrl()}, {"active", false}};
  // By name the connector is the registered function; by ID the script reaches the configured
  // connector itself; a script, an inactive connector and a script calling itself without end.
  const char* caller_code =
      "const byName = CallFunction('clima', {cidade: 'recife'});\n"
      "const byId = CallFunction('api-clima', {cidade: 'recife'});\n"
      "const inactive = (() => { try { CallFunction('desligado') } catch (e) { return e.message } })();\n"
      "({byName: byName.body.graus, byId: byId.body.cidade, status: byId.status_code,"
      " eco: CallFunction('eco', {x: GetParam('x')}).eco, inactive})";
  // chamador calls eco, so both have to be configured. recursivo gets ten seconds so that the
  // nesting limit ends it rather than the time limit.
  bj::object config{{"api_connectors", bj::array{clima, off}},
                    {"scripts", bj::array{Script("sc-1", "chamador", caller_code, 10),
                                          Script("sc-2", "eco", "({eco: GetParam('x')})", 5),
                                          Script("sc-3", "recursivo", "CallFunction('recursivo', {})", 10)}}};

  FakeBackend backend;
  TempDir dir;
  // Without the proxy variables the agent's requests go straight to the fake API, whatever the
  // environment of the test run sets.
  AgentProcess agent(testing::ConfiguredAgentOptions(backend, dir, config,
                                                     {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}}));
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  // Waiting for the connector and for the last script in the list keeps the first call from
  // arriving before the functions it needs are registered.
  ASSERT_TRUE(agent.WaitForLog("✅ API Connector registrado: clima")) << agent.Log();
  ASSERT_TRUE(agent.WaitForLog("✅ Script carregado: recursivo")) << agent.Log();

  bj::value got = Call(backend, agent, "c1", "chamador", R"({"x":"oi"})");
  ASSERT_TRUE(got.is_object());
  ASSERT_EQ(got.at("success"), bj::value(true)) << got;
  // 29 comes from the route by name and "Recife" from the route by ID, so each half of the answer
  // proves one route. The inactive connector raises an exception in the script, which catches it
  // and returns its message.
  EXPECT_EQ(got.at("data"), bj::parse(R"({"byName":29,"byId":"Recife","status":200,"eco":"oi",)"
                                      R"("inactive":"função 'desligado' está inativa"})"));
  // One request for each of the two routes; the inactive connector must not add a third.
  EXPECT_EQ(api.Requests("GET", "/tempo/recife").size(), 2u);
  EXPECT_TRUE(agent.WaitForLog("📡 [CallFunction] Executing function 'clima'")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("📡 [CallFunction] Executando API Connector 'api-clima'")) << agent.Log();

  // A script that calls itself ends at the nesting limit with an error, and the agent answers on.
  bj::value deep = Call(backend, agent, "r1", "recursivo", "{}");
  // Fatal, as the next lines read fields of the reply.
  ASSERT_TRUE(deep.is_object());
  EXPECT_EQ(deep.at("success"), bj::value(false)) << deep;
  // Searched as a part of the text, because the error may be wrapped on its way up through the
  // nested calls.
  EXPECT_NE(deep.at("error").as_string().find("limite de 16 chamadas aninhadas excedido ao chamar 'recursivo'"),
            bj::string::npos)
      << deep;
  // The same script answered as part of chamador before, so a failure here would point to the
  // aborted recursion.
  bj::value after = Call(backend, agent, "e1", "eco", R"({"x":2})");
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after.at("data"), bj::parse(R"({"eco":2})"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace connector
