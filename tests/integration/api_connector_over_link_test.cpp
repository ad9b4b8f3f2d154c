// An API connector from the backend's full configuration, called by the backend over the link and
// answered by the agent's executable with what a loopback API returned.
#include <signal.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/agent_process.hpp"
#include "tests/support/configured_agent.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::FakeReply;
using testing::TempDir;

TEST(ApiConnectorOverLink, ConfiguredConnectorAnswersTheBackend) {
  // The outside API.
  FakeBackend api;
  api.Reply("GET", "/ws/01001-000/json", {200, R"({"cep": "01001-000", "uf": "SP", "ibge": 3550308})"});
  api.Reply("GET", "/ws/99999-999/json", {404, R"({"erro": true})"});

  // The fixture's connector "cep" (bearer token, a path parameter, a query default from a group
  // variable), pointed at the loopback API.
  bj::value config = bj::parse(testing::ReadFile(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/config/full.json"));
  bj::object& cep = config.at("api_connectors").as_array().at(0).as_object();
  ASSERT_EQ(cep.at("name"), bj::value("cep"));
  cep["base_url"] = api.BaseUrl();

  FakeBackend backend;
  TempDir dir;
  AgentProcess agent(testing::ConfiguredAgentOptions(backend, dir, config,
                                                     {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}}));
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  ASSERT_TRUE(agent.WaitForLog("✅ API Connector registrado: cep")) << agent.Log();

  struct Call {
    const char* id;
    const char* message_tail;  // "arguments" and "variables" of the request message
    const char* target;        // as the API received it
    int status;
    const char* body;
  };
  const Call calls[] = {
      {"c1", R"("arguments":{"cep":"01001-000"},"variables":{"REGIAO":"regiao-sudeste-77"})",
       "/ws/01001-000/json?q=regiao-sudeste-77", 200, R"({"cep":"01001-000","uf":"SP","ibge":3550308})"},
      {"c2", R"("arguments":{"cep":"01001-000","q":"centro"})", "/ws/01001-000/json?q=centro", 200,
       R"({"cep":"01001-000","uf":"SP","ibge":3550308})"},
      {"c3", R"("arguments":{"cep":"99999-999"},"variables":{"REGIAO":"x"})", "/ws/99999-999/json?q=x", 404,
       R"({"erro":true})"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.id);
    api.ClearRequests();
    ASSERT_TRUE(backend.WsSend(fmt::format(R"({{"id":"{}","function":"cep",{}}})", call.id, call.message_tail)));
    auto reply = backend.WsAwaitResponse(call.id);
    ASSERT_TRUE(reply.has_value()) << agent.Log();
    const bj::value v = bj::parse(*reply);
    // A status outside 200-299 is still a result of the function.
    ASSERT_EQ(v.at("success"), bj::value(true)) << *reply;
    const bj::object& data = v.at("data").as_object();
    EXPECT_EQ(data.at("status_code").to_number<int>(), call.status) << *reply;
    EXPECT_EQ(data.at("success"), bj::value(call.status == 200)) << *reply;
    EXPECT_EQ(data.at("body"), bj::parse(call.body)) << *reply;
    if (call.status == 404) {
      EXPECT_EQ(data.at("error"), bj::value("HTTP 404: 404 Not Found"));
    }

    const auto got = api.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, call.target);
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer t0k");
    EXPECT_EQ(got[0].Header("X-Text"), "1");
    EXPECT_EQ(got[0].Header("User-Agent"), "AI-Assistant-Connector/1.0");
    EXPECT_EQ(got[0].Header("Accept"), "application/json");
  }

  // The inactive connector of the fixture was not registered.
  ASSERT_TRUE(backend.WsSend(R"({"id":"c4","function":"sem_config","arguments":{}})"));
  auto missing = backend.WsAwaitResponse("c4");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(bj::parse(*missing).at("error"), bj::value("Function not found: sem_config"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = agent.Log();
  EXPECT_NE(log.find("[API Connector cep] GET " + api.BaseUrl() + "/ws/01001-000/json"), std::string::npos) << log;
  for (const char* secret : {"t0k", "regiao-sudeste-77"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace connector
