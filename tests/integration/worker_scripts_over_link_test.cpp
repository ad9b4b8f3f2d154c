// Go and Starlark scripts from the backend's configuration, answered over the link by the agent's
// executable through its script worker processes: real PostgreSQL rows, group variables, a
// Starlark script calling a Go one, a compile error, and a Go loop killed at its time limit while
// other calls are answered.
#include <signal.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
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

// Builds one script entry of the configuration. The limit sits inside config_data and counts
// seconds: laco_go gets 1 and its error below reads "excedeu 1 segundos". No parameters are
// declared, so the agent logs "(params: 0)" for such a script even though callers pass arguments.
bj::object Script(const char* id, const char* name, const char* code, int timeout, const char* language) {
  return bj::object{{"id", id},
                    {"name", name},
                    {"description", "script de teste"},
                    {"script_code", code},
                    {"language", language},
                    {"active", true},
                    {"config_data", bj::object{{"timeout", timeout}, {"parameters", bj::array()}}}};
}

// Sends one call over the link and blocks until the reply with the same id arrives, for up to 20
// seconds. The id and function go into the JSON unescaped and arguments is pasted in as raw JSON
// text, so it must already be valid, "{}" at the least. A missing reply is a non-fatal failure
// here and gives a null value, so callers assert is_object() before they use at().
bj::value Call(FakeBackend& backend, const AgentProcess& agent, const std::string& id, const std::string& function,
               const std::string& arguments) {
  // Doubled braces are fmt's escape for literal ones. REGIAO travels with the call as a group
  // variable, and the Go script reads it back through "__vars".
  EXPECT_TRUE(backend.WsSend(
      fmt::format(R"({{"id":"{}","function":"{}","arguments":{},"variables":{{"REGIAO":"sul"}}}})", id, function, arguments)));
  auto reply = backend.WsAwaitResponse(id, std::chrono::seconds(20));
  EXPECT_TRUE(reply.has_value()) << agent.Log();
  return reply ? bj::parse(*reply) : bj::value();
}

TEST(WorkerScriptsOverLink, ConfiguredGoAndStarlarkScriptsAnswer) {
  auto svc = testing::PgService();
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");

  const core::DataSource ds = testing::DataSourceOn(*svc, "ds-pg", "Loja", "postgres");
  // Dropping first lets CREATE succeed when an earlier run left the table behind.
  testing::ExecAll(ds, {"DROP TABLE IF EXISTS worker_orders",
                        "CREATE TABLE worker_orders (id INT, customer VARCHAR(40), total NUMERIC(10,2))",
                        "INSERT INTO worker_orders VALUES (1, 'Ana', 10.50), (2, 'Bruno', 99.90), (3, 'Ana', 4.60)"});
  // A fatal assertion inside a helper ends the helper but not the test, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  // The text is a function body, and DBQuery finds the data source by its configured name, "Loja".
  // For Ana the rows are 1 and 3, so the total is 10.50 + 4.60 = 15.1.
  const char* go_code = R"go(rows, err := DBQuery("Loja", "SELECT id, total FROM worker_orders WHERE customer = ? ORDER BY id", GetParam("cliente"))
	if err != nil {
		return nil, err
	}
	Log(fmt.Sprintf("pedidos de %v: %d", GetParam("cliente"), len(rows)))
	vars, _ := GetParam("__vars").(map[string]string)
	return map[string]interface{}{"pedidos": Pluck(rows, "id"), "total": Round(Sum(rows, "total"), 2), "regiao": vars["REGIAO"]}, nil)go";
  // Calls the Go script by its configured name and passes on its list of ids, so this answer
  // depends on pedidos_go working too.
  const char* star_code =
      "go = CallFunction('pedidos_go', {'cliente': GetParam('cliente')})\n"
      "print('via go:', go['total'])\n"
      "result = {'cliente': upper(GetParam('cliente')), 'pedidos': go['pedidos'], 'ordem': {'z': 1, 'a': 2}}";
  // The language "python" selects Starlark, while the empty language of "quebrado" is treated as
  // Go, as its expected error shows.
  bj::object config{{"datasources", bj::array{testing::DataSourceJson(ds)}},
                    {"scripts", bj::array{Script("sc-go", "pedidos_go", go_code, 10, "go"),
                                          Script("sc-py", "pedidos_star", star_code, 10, "python"),
                                          Script("sc-loop", "laco_go", "for {\n\t}", 1, "go"),
                                          Script("sc-bad", "quebrado", "x := )", 5, "")}}};

  // The agent is declared last and so destroyed first: its process is gone before its folder and
  // backend are.
  FakeBackend backend;
  TempDir dir;
  AgentProcess agent(testing::ConfiguredAgentOptions(backend, dir, config));
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("✅ Script carregado: pedidos_star (params: 0)")) << agent.Log();

  bj::value go = Call(backend, agent, "g1", "pedidos_go", R"({"cliente":"Ana"})");
  ASSERT_TRUE(go.is_object());
  ASSERT_EQ(go.at("success"), bj::value(true)) << go;
  // Boost.JSON compares objects without regard to the order of their keys.
  EXPECT_EQ(go.at("data"), bj::parse(R"({"pedidos":[1,3],"total":15.1,"regiao":"sul"})"));
  EXPECT_TRUE(agent.WaitForLog("[Go Script] pedidos de Ana: 2")) << agent.Log();

  bj::value star = Call(backend, agent, "s1", "pedidos_star", R"({"cliente":"Ana"})");
  ASSERT_TRUE(star.is_object());
  ASSERT_EQ(star.at("success"), bj::value(true)) << star;
  EXPECT_EQ(star.at("data"), bj::parse(R"({"cliente":"ANA","pedidos":[1,3],"ordem":{"z":1,"a":2}})"));
  EXPECT_TRUE(agent.WaitForLog("[Python] via go: 15.1")) << agent.Log();

  bj::value bad = Call(backend, agent, "b1", "quebrado", "{}");
  ASSERT_TRUE(bad.is_object());
  EXPECT_EQ(bad.at("error"),
            bj::value("erro ao compilar script Go: _.go:104:7: expected operand, found ')' (and 1 more errors)"));

  // A Go loop holds its worker until the time limit, which kills it; other calls go on meanwhile.
  ASSERT_TRUE(backend.WsSend(R"({"id":"l1","function":"laco_go","arguments":{}})"));
  // Sent without waiting for l1, so it has to be answered while the loop may still be running.
  // Bruno has the single order 2.
  bj::value during = Call(backend, agent, "g2", "pedidos_go", R"({"cliente":"Bruno"})");
  ASSERT_TRUE(during.is_object());
  EXPECT_EQ(during.at("data").at("pedidos"), bj::parse("[2]"));
  auto loop = backend.WsAwaitResponse("l1", std::chrono::seconds(10));
  ASSERT_TRUE(loop.has_value()) << agent.Log();
  EXPECT_EQ(bj::parse(*loop).at("error"), bj::value("timeout: script Go excedeu 1 segundos")) << *loop;
  // Needs both languages again after the kill, which shows that the loss of a worker does not stop
  // later scripts.
  bj::value after = Call(backend, agent, "s2", "pedidos_star", R"({"cliente":"Bruno"})");
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after.at("data").at("pedidos"), bj::parse("[2]"));

  // The agent must handle SIGTERM and exit by itself: death by the signal would make Wait return
  // 128 + 15 = 143.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace connector
